// The machine's registry on a volume another user filled (a tmpfs keeps no blocks for root): a
// registry made while there was room, every connection to it closed, is still read there, and a
// write fails with the disk's error, changing nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/registry/RegistryTestSupport.h"
#include "support/MachineRootFixture.h"
#include "support/ProgramRunner.h"
#include "support/SmallDisk.h"

namespace regtest {
// (Its own namespace: the test files of this folder may be compiled as one.)
namespace fullvolume {
namespace {

class RegistryFullVolumeTest : public zeltest::MachineTest {};

constexpr char kKey[] = "HKLM\\Software\\Quillon";

int Reg(const std::vector<std::string>& args, std::string* output = nullptr) {
    return zeltest::RunProgram(ZEL_PATH_reg, args, output);
}

// What `reg query` answers for the value "Version": its data, or the tool's exit code.
std::string QueriedVersion() {
    std::string output;
    const int code = Reg({"query", kKey, "/v", "Version"}, &output);
    if (code != 0) {
        return "exit " + std::to_string(code);
    }
    const size_t at = output.find("REG_DWORD");
    return at == std::string::npos ? output : output.substr(at, output.find('\n', at) - at);
}

// Runs `work` on a thread of its own, so the connection it opens is closed when it returns.
LSTATUS OnItsOwnConnection(LSTATUS (*work)()) {
    LSTATUS result = ERROR_INTERNAL_ERROR;
    std::thread([&] { result = work(); }).join();
    return result;
}

LSTATUS ReadVersion() {
    Key key;
    if (LSTATUS e = Open(HKEY_LOCAL_MACHINE, u"Software\\Quillon", key, KEY_READ)) {
        return e;
    }
    const Read read = Query(key.get(), u"Version");
    return read.error != ERROR_SUCCESS         ? read.error
           : read.data == Bytes("\3\0\0\0", 4) ? ERROR_SUCCESS
                                               : ERROR_INVALID_DATA;
}

LSTATUS ChangeVersion() {
    Key key;
    if (LSTATUS e = Open(HKEY_LOCAL_MACHINE, u"Software\\Quillon", key)) {
        return e;
    }
    return SetDword(key.get(), u"Version", 4);
}

LSTATUS AddKey() {
    Key key;
    return Create(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\New", key);
}

// The registry written while the volume had room (by a build that removed its write-ahead files
// when the last connection closed, or by this one), the volume then filled: reads answer, and
// each write fails with ERROR_DISK_FULL and leaves the value as it was. Nothing dies of a signal.
TEST_F(RegistryFullVolumeTest, AClosedRegistryIsReadOnAFullVolumeAndAWriteChangesNothing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a small disk";
    }
    const struct {
        const char* what;
        bool madeBefore;  // the write-ahead files removed, as a build that kept none left them
    } machines[] = {{"a registry made here", false}, {"a registry made before", true}};
    for (const auto& machine : machines) {
        SCOPED_TRACE(machine.what);
        const std::string disk = root() + "/disk-" + std::to_string(machine.madeBefore);
        const int status = zeltest::OnASmallDisk(disk, "4m", [&] {
            if (Reg({"add", kKey, "/v", "Version", "/t", "REG_DWORD", "/d", "3", "/f"}) != 0) {
                return 1;
            }
            if (machine.madeBefore) {
                const std::string db = disk + "/registry/registry.db";
                for (const std::string& file : {db + "-wal", db + "-shm"}) {
                    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
                        return 2;
                    }
                }
                // Root's first open since, with room, takes what the registry keeps.
                if (QueriedVersion() != "REG_DWORD    0x3") {
                    return 3;
                }
            }
            zeltest::FillVolume(disk);
            int failed = 0;
            const std::string before = QueriedVersion();
            if (before != "REG_DWORD    0x3") {
                std::fprintf(stderr, "reg query on the full volume: %s\n", before.c_str());
                failed |= 4;
            }
            if (LSTATUS e = OnItsOwnConnection(ReadVersion)) {
                std::fprintf(stderr, "a read on the full volume: error %d\n", int(e));
                failed |= 8;
            }
            const struct {
                const char* what;
                LSTATUS (*write)();
            } writes[] = {{"a changed value", ChangeVersion}, {"a new key", AddKey}};
            for (const auto& write : writes) {
                const LSTATUS e = OnItsOwnConnection(write.write);
                if (e != ERROR_DISK_FULL) {
                    std::fprintf(stderr, "%s on the full volume: error %d\n", write.what, int(e));
                    failed |= 16;
                }
            }
            std::string output;
            const int added =
                Reg({"add", kKey, "/v", "Version", "/t", "REG_DWORD", "/d", "5", "/f"}, &output);
            if (added != 1) {
                std::fprintf(stderr, "reg add on the full volume: exit %d\n", added);
                failed |= 32;
            }
            const std::string after = QueriedVersion();
            if (after != "REG_DWORD    0x3") {
                std::fprintf(stderr, "reg query after the writes: %s\n", after.c_str());
                failed |= 64;
            }
            return failed;
        });
        if (status == zeltest::kCannotMount) {
            GTEST_SKIP() << "cannot mount a small disk here";
        }
        EXPECT_EQ(status, 0) << "128 + N: signal N ended the child";
    }
}

}  // namespace
}  // namespace fullvolume
}  // namespace regtest
