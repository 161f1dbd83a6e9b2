// The download client and the downloader against the content server: the link check, the
// transfer's outcomes, abort, and the gzip unpacking.
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "UpdateFixture.h"
#include "modules/vault/update/ZelCacheDownloader.h"
#include "modules/vault/update/ZelHttpAsyncAgent.h"

namespace {

using Messaging::ZelCacheDownloader;
using Messaging::ZelHttpAsyncAgent;
using updatetest::ReadBytes;
using updatetest::WriteBytes;

class DownloaderTest : public updatetest::UpdateTest {
protected:
    std::shared_ptr<ZelCacheDownloader> MakeDownloader(std::shared_ptr<ZelHttpAsyncAgent> agent) {
        return std::make_shared<ZelCacheDownloader>(
            std::make_shared<Messaging::Utilities::ZelFileSystem>(), std::move(agent),
            std::make_shared<ZlibWrapper>());
    }
    std::u16string TargetPath(const char* name) const {
        return helper::ToWString((std::filesystem::path(root()) / name).string());
    }
};

TEST_F(DownloaderTest, OnlyHttpsLinksToTheVaultHostAreFetched) {
    Serve(R"("v.gz": [ { "status": 200, "body": "x" } ])");
    const struct {
        const char16_t* url;
        bool valid;
    } cases[] = {
        {u"https://vault.quillon/vaults/v.gz", true},
        {u"https://quillon/vaults/v.gz", true},
        {u"HTTPS://vault.quillon/vaults/v.gz", true},
        {u"https://a.b.quillon:8443/v.gz", true},
        {u"http://vault.quillon/vaults/v.gz", false},
        {u"https://myquillon.test/v.gz", false},
        {u"https://quillon.evil.test/v.gz", false},
        {u"https://vault.quillon@evil.test/v.gz", false},
        {u"https://vault.QUILLON/v.gz", false},
        {u"https://xquillon/v.gz", false},
        {u"ftp://vault.quillon/v.gz", false},
        {u"not a url", false},
        {u"", false},
    };
    for (const auto& c : cases) {
        auto downloader = MakeDownloader(std::make_shared<ZelHttpAsyncAgent>());
        EXPECT_EQ(downloader->IsValidDownloadLink(c.url), c.valid) << helper::ToUTF8(c.url);
        if (!c.valid) {
            EXPECT_EQ(downloader->Download(c.url), 87u) << helper::ToUTF8(c.url);
        }
    }
    EXPECT_TRUE(server().Requests().empty());
}

TEST_F(DownloaderTest, TransfersEndWithTheResultTheServerGave) {
    Serve(R"("empty": [ { "status": 200 } ],
             "missing": [ { "status": 404, "body": "not here" } ],
             "query": [ { "status": 200, "body": "abc" } ],
             "short": [ { "status": 200, "bodySize": 50000, "truncateAt": 20000 } ],
             "long": [ { "status": 200, "bodySize": 5000, "contentLength": 9000 } ])");
    {
        auto agent = std::make_shared<ZelHttpAsyncAgent>();
        EXPECT_EQ(MakeDownloader(agent)->Download(u"https://vault.quillon/vaults/empty"), 0u);
        EXPECT_EQ(std::filesystem::file_size(updatetest::LocalPath(agent->GetFilePath())), 0u);
    }
    {
        auto agent = std::make_shared<ZelHttpAsyncAgent>();
        ASSERT_EQ(agent->OpenSession(), 0u);
        agent->SetFilePath(TargetPath("404"));
        ASSERT_EQ(agent->Get(u"https://vault.quillon/vaults/missing"), 0u);
        agent->WaitForCompletion();
        EXPECT_EQ(agent->GetResult(), 404u);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root()) / "404"));
    }
    {
        // Path and query go out together; a completion before the wait does not block it.
        auto agent = std::make_shared<ZelHttpAsyncAgent>();
        ASSERT_EQ(agent->OpenSession(), 0u);
        agent->SetFilePath(TargetPath("query"));
        ASSERT_EQ(agent->Get(u"HTTPS://vault.quillon/vaults/query?v=2&x=y"), 0u);
        while (server().Requests().size() < 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        agent->WaitForCompletion();
        agent->WaitForCompletion();
        EXPECT_EQ(agent->GetResult(), 0u);
        EXPECT_EQ(ReadBytes(std::filesystem::path(root()) / "query"), "abc");
        EXPECT_EQ(server().Requests().back().target, "/vaults/query?v=2&x=y");
    }
    // A body cut short of its declared length is an error, never a download.
    for (const char16_t* url :
         {u"https://vault.quillon/vaults/short", u"https://vault.quillon/vaults/long"}) {
        auto agent = std::make_shared<ZelHttpAsyncAgent>();
        EXPECT_EQ(MakeDownloader(agent)->Download(url),
                  static_cast<DWORD>(ERROR_WINHTTP_CONNECTION_ERROR))
            << helper::ToUTF8(url);
    }
}

TEST_F(DownloaderTest, HandlesAreOpenedInOrderAndOnce) {
    Serve(R"("v": [ { "status": 200, "body": "x" } ],
             "slow": [ { "status": 200, "bodySize": 8000, "rateBytesPerSec": 100 } ])");
    ZelHttpAsyncAgent agent;
    EXPECT_EQ(agent.Get(u"https://vault.quillon/vaults/v"), 6815u);  // no session
    ASSERT_EQ(agent.OpenSession(), 0u);
    EXPECT_EQ(agent.OpenSession(), 1247u);
    agent.SetFilePath(TargetPath("once"));
    ASSERT_EQ(agent.Get(u"https://vault.quillon/vaults/v"), 0u);
    agent.WaitForCompletion();
    EXPECT_EQ(agent.GetResult(), 0u);
    // The session closed with the transfer: the agent carries one transfer.
    EXPECT_EQ(agent.Get(u"https://vault.quillon/vaults/v"), 6815u);
    EXPECT_EQ(server().Requests().size(), 1u);
    {
        // A second request while the first one's connection is open.
        ZelHttpAsyncAgent busy;
        ASSERT_EQ(busy.OpenSession(), 0u);
        busy.SetFilePath(TargetPath("busy"));
        ASSERT_EQ(busy.Get(u"https://vault.quillon/vaults/slow"), 0u);
        EXPECT_EQ(busy.Get(u"https://vault.quillon/vaults/v"), 1247u);
        busy.Abort();
        busy.WaitForCompletion();
    }
}

// A file that cannot take the bytes fails the download (the seam fails the second write).
class FailingWriteAgent : public ZelHttpAsyncAgent {
protected:
    bool WriteTargetFile(const BYTE* data, DWORD count) override {
        if (++writes == 2) {
            SetLastError(ERROR_DISK_FULL);
            return false;
        }
        return ZelHttpAsyncAgent::WriteTargetFile(data, count);
    }

public:
    std::atomic<int> writes{0};
};

TEST_F(DownloaderTest, AFailedWriteFailsTheDownload) {
    Serve(R"("v": [ { "status": 200, "bodySize": 100000 } ])");
    auto agent = std::make_shared<FailingWriteAgent>();
    EXPECT_EQ(MakeDownloader(agent)->Download(u"https://vault.quillon/vaults/v"),
              static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(agent->writes.load(), 2);  // nothing written after the failure
}

// A write failure ends the transfer from inside the read's callback, which then still unwinds
// through the client; the download may return (and its agent be destroyed) only after that.
class SlowToUnwindAgent : public FailingWriteAgent {
public:
    void OnDataAvailable(const BYTE* data, DWORD count) override {
        FailingWriteAgent::OnDataAvailable(data, count);
        if (writes.load() == 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            unwound = true;
        }
    }
    std::atomic<bool> unwound{false};
};

TEST_F(DownloaderTest, ADownloadEndedInsideACallbackReturnsAfterTheCallback) {
    Serve(R"("v": [ { "status": 200, "bodySize": 100000 } ])");
    auto agent = std::make_shared<SlowToUnwindAgent>();
    EXPECT_EQ(MakeDownloader(agent)->Download(u"https://vault.quillon/vaults/v"),
              static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_TRUE(agent->unwound.load());
}

TEST_F(DownloaderTest, AbortEndsATransferAtOnceAndStaysInForce) {
    // 100 bytes a second: the whole file would take over a minute.
    Serve(R"("slow": [ { "status": 200, "bodySize": 8000, "rateBytesPerSec": 100 } ])");
    auto agent = std::make_shared<ZelHttpAsyncAgent>();
    auto downloader = MakeDownloader(agent);
    std::atomic<DWORD> result{1};
    std::thread download(
        [&] { result = downloader->Download(u"https://vault.quillon/vaults/slow"); });
    while (server().Requests().empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // bytes are flowing
    downloader->Abort();
    download.join();
    EXPECT_EQ(result.load(), static_cast<DWORD>(ERROR_WINHTTP_OPERATION_CANCELLED));
    EXPECT_EQ(agent->OpenSession(), static_cast<DWORD>(ERROR_WINHTTP_OPERATION_CANCELLED));

    // Aborted before the session opened: nothing goes out.
    auto early = std::make_shared<ZelHttpAsyncAgent>();
    auto earlyDownloader = MakeDownloader(early);
    earlyDownloader->Abort();
    EXPECT_EQ(earlyDownloader->Download(u"https://vault.quillon/vaults/slow"),
              static_cast<DWORD>(ERROR_WINHTTP_OPERATION_CANCELLED));
    early->WaitForCompletion();
    EXPECT_EQ(server().Requests().size(), 1u);
}

// Unpacking, without a server.
class UnpackTest : public DownloaderTest {
protected:
    std::string Gzip(const std::string& bytes) {
        return updatetest::Gzip(bytes, std::filesystem::path(root()) / "packed.gz");
    }

    DWORD Unpack(const std::string& packed, std::string& unpacked) {
        const auto source = std::filesystem::path(root()) / "in.gz";
        const auto target = std::filesystem::path(root()) / "out";
        WriteBytes(source, packed);
        std::filesystem::remove(target);
        const DWORD result = MakeDownloader(std::make_shared<ZelHttpAsyncAgent>())
                                 ->DecompressFile(helper::ToWString(source.string()),
                                                  helper::ToWString(target.string()));
        unpacked = ReadBytes(target);
        return result;
    }
};

TEST_F(UnpackTest, DamagedOrCutStreamsFailWithZlibsNumber) {
    std::string plain(10000, '\0');
    for (size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<char>((i * 7919) % 251);
    }
    const std::string packed = Gzip(plain);
    std::string crc = packed;
    crc[crc.size() - 6] = static_cast<char>(~crc[crc.size() - 6]);  // the trailer's CRC
    std::string data = packed;
    data[20] = static_cast<char>(~data[20]);
    const struct {
        const char* name;
        std::string input;
        DWORD result;
    } cases[] = {
        {"whole", packed, 0},
        {"not gzip: copied", "plain text, not packed", 0},
        {"truncated", packed.substr(0, packed.size() / 2), static_cast<DWORD>(Z_BUF_ERROR)},
        {"crc", crc, static_cast<DWORD>(Z_DATA_ERROR)},
        {"data", data, static_cast<DWORD>(Z_DATA_ERROR)},
    };
    for (const auto& c : cases) {
        std::string unpacked;
        EXPECT_EQ(Unpack(c.input, unpacked), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(unpacked, c.input == packed ? plain : c.input) << c.name;
        }
    }
    // Packing is the mirror image.
    const auto source = std::filesystem::path(root()) / "plain";
    const auto target = std::filesystem::path(root()) / "repacked.gz";
    WriteBytes(source, plain);
    ASSERT_EQ(
        MakeDownloader(std::make_shared<ZelHttpAsyncAgent>())
            ->CompressFile(helper::ToWString(source.string()), helper::ToWString(target.string())),
        0u);
    std::string unpacked;
    EXPECT_EQ(Unpack(ReadBytes(target), unpacked), 0u);
    EXPECT_EQ(unpacked, plain);
}

// A volume with room for so many bytes; what the file being written holds is taken from it.
class SmallVolume : public Messaging::Utilities::ZelFileSystem {
public:
    explicit SmallVolume(ULONGLONG room) : room_(room) {}
    bool GetFreeSpace(const std::u16string& path, ULONGLONG& bytes) override {
        std::error_code error;
        const auto used = std::filesystem::file_size(updatetest::LocalPath(path), error);
        bytes = room_ - std::min<ULONGLONG>(room_, error ? 0 : used);
        return true;
    }

private:
    ULONGLONG room_;
};

// What a file may still take (the room a format migration's copy is given): the least of its
// limit less what it was admitted, and what the volume's reserve leaves.
TEST_F(UnpackTest, TheRoomLeftIsTheLeastOfTheLimitAndWhatTheReserveLeaves) {
    constexpr ULONGLONG kMiB = 1024 * 1024;
    constexpr ULONGLONG kReserve = Messaging::kFreeSpaceReserve;
    const std::u16string path =
        helper::ToWString((std::filesystem::path(root()) / "copy").string());
    const struct {
        ULONGLONG room;      // the volume's free space
        ULONGLONG limit;     // the file's limit
        ULONGLONG admitted;  // what the file was admitted before
        ULONGLONG remaining;
    } cases[] = {
        {kReserve + kMiB, 4 * kMiB, 0, kMiB},
        {kReserve + kMiB, kMiB / 2, 0, kMiB / 2},
        {kReserve + 4 * kMiB, 2 * kMiB, kMiB, kMiB},
        {kReserve + 8 * kMiB, 4 * kMiB, 4 * kMiB, 0},
        {kReserve, 4 * kMiB, 0, 0},
        {kReserve / 2, 4 * kMiB, 0, 0},
    };
    for (const auto& c : cases) {
        Messaging::WriteAllowance allowance(std::make_shared<SmallVolume>(c.room), path, c.limit);
        if (c.admitted != 0) {
            ASSERT_EQ(allowance.Admit(c.admitted), 0u);
        }
        EXPECT_EQ(allowance.Remaining(), c.remaining) << c.room << " " << c.limit;
    }
}

// Room for 1 MiB beside the reserve: a download or an unpack of more stops before it fills the
// volume (a declared length before any byte is written).
TEST_F(UnpackTest, DownloadsAndUnpacksStopBeforeTheVolumeFills) {
    constexpr ULONGLONG kRoom = Messaging::kFreeSpaceReserve + 1024 * 1024;
    const auto volume = std::make_shared<SmallVolume>(kRoom);
    const auto onVolume = [&](std::shared_ptr<ZelHttpAsyncAgent> agent) {
        return std::make_shared<ZelCacheDownloader>(volume, std::move(agent),
                                                    std::make_shared<ZlibWrapper>());
    };

    const auto source = std::filesystem::path(root()) / "in.gz";
    const auto target = std::filesystem::path(root()) / "out";
    WriteBytes(source, Gzip(std::string(4 * 1024 * 1024, 'x')));
    EXPECT_EQ(onVolume(std::make_shared<ZelHttpAsyncAgent>())
                  ->DecompressFile(helper::ToWString(source.string()),
                                   helper::ToWString(target.string())),
              static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_LE(std::filesystem::file_size(target), 1024u * 1024);

    Serve(R"("declared": [ { "status": 200, "bodySize": 2000000 } ],
             "chunked": [ { "status": 200, "bodySize": 2000000, "chunked": true } ])");
    const struct {
        const char16_t* url;
        uintmax_t most;  // bytes the file may hold afterwards
    } cases[] = {
        {u"https://vault.quillon/vaults/declared", 0},
        {u"https://vault.quillon/vaults/chunked", 1024 * 1024},
    };
    for (const auto& c : cases) {
        auto agent = std::make_shared<ZelHttpAsyncAgent>();
        EXPECT_EQ(onVolume(agent)->Download(c.url), static_cast<DWORD>(ERROR_DISK_FULL))
            << helper::ToUTF8(c.url);
        EXPECT_LE(std::filesystem::file_size(updatetest::LocalPath(agent->GetFilePath())), c.most)
            << helper::ToUTF8(c.url);
    }
}

}  // namespace
