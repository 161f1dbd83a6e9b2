// A change of several calls: what its own reads see before it ends, and what it costs the store
// as it grows (through the registry service, its pending state over the stored registry).
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/registry/RegistryPaths.h"
#include "platform/win32/registry/RegistryTestSupport.h"
#include "registry/Database.h"
#include "registry/Service.h"
#include "support/RegistryService.h"

namespace {

using regtest::Create;
using regtest::Key;
using regtest::Numbered;
using regtest::Open;
using regtest::Query;

// Returns code from the enclosing function when cond fails. Functions run in a child report
// through their exit status, so each check gets its own nonzero code.
#define CHILD_EXPECT(cond, code) \
    if (!(cond))                 \
    return code

// Narrows each UTF-16 unit to one char up to the terminator; it is meant only for the ASCII names
// these tests use.
std::string Ascii(const char16_t* text) {
    std::string out;
    for (; *text != 0; ++text) {
        out += static_cast<char>(*text);
    }
    return out;
}

// A key's DWORD values in their order ("name=value ..."), or the error that ended the listing.
std::string ValuesOf(HKEY key) {
    // Each value is read into a DWORD. Any error other than the end of the list, such as a value
    // over 4 bytes, is appended, so it shows up in the compared text.
    std::string out;
    for (DWORD i = 0;; ++i) {
        char16_t name[64] = {};
        DWORD length = 64;
        DWORD data = 0;
        DWORD size = sizeof data;
        const LSTATUS e = RegEnumValueW(key, i, name, &length, nullptr, nullptr,
                                        reinterpret_cast<BYTE*>(&data), &size);
        if (e != 0) {
            return e == ERROR_NO_MORE_ITEMS ? out : out + "error " + std::to_string(e);
        }
        // For example, values b=20 then c=3 give "b=20 c=3".
        out += (out.empty() ? "" : " ") + Ascii(name) + "=" + std::to_string(data);
    }
}

// A key's subkeys in their order, and the counts it answers.
std::string SubkeysOf(HKEY key) {
    std::string out;
    for (DWORD i = 0;; ++i) {
        char16_t name[64] = {};
        DWORD length = 64;
        const LSTATUS e = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (e != 0) {
            if (e != ERROR_NO_MORE_ITEMS) {
                out += " error " + std::to_string(e);
            }
            break;
        }
        // Each subkey name gets a trailing space, followed by the RegQueryInfoKeyW status and
        // counts. A single subkey New over four values reads "New (0: 1 subkeys, 4 values)".
        out += Ascii(name) + " ";
    }
    DWORD subkeys = 0;
    DWORD values = 0;
    const LSTATUS e = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                       &values, nullptr, nullptr, nullptr, nullptr);
    return out + "(" + std::to_string(e) + ": " + std::to_string(subkeys) + " subkeys, " +
           std::to_string(values) + " values)";
}

// A DWORD value as text, or its error.
std::string DwordOf(HKEY key, const char16_t* name) {
    const regtest::Read r = Query(key, name);
    if (r.error != 0) {
        return "error " + std::to_string(r.error);
    }
    DWORD value = 0;
    // A value of any other size is reported by its byte count instead of being misread as a DWORD.
    return r.data.size() == sizeof value
               ? std::to_string(*reinterpret_cast<const DWORD*>(r.data.data()))
               : "size " + std::to_string(r.data.size());
}

class ChangeReadsTest : public regtest::PathTest {};

TEST_P(ChangeReadsTest, ReadsInAChangeSeeItsOwnWritesAndDeletes) {
    Key top;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Seen", top), 0);
    const std::pair<const char16_t*, DWORD> initial[] = {
        {u"a", 1}, {u"b", 2}, {u"c", 3}, {u"gone", 7}};
    for (const auto& [name, value] : initial) {
        ASSERT_EQ(regtest::SetDword(top.get(), name, value), 0);
    }
    Key old;
    ASSERT_EQ(Create(top.get(), u"Old1", old), 0);
    Key below;
    ASSERT_EQ(Create(top.get(), u"Old2\\Below", below), 0);
    ASSERT_EQ(regtest::SetDword(below.get(), u"v", 1), 0);

    // made is declared before checks because their lambdas read it by reference, and it is filled
    // only by a write inside the change.
    Key made;
    // What the change's reads answer, and what the registry answers once it is committed.
    struct Check {
        const char* what;
        std::function<std::string()> read;
        std::string expected;
    };
    // The expected text follows the writes below. b, written as B, keeps its name and place with
    // 20. a, deleted and set again, goes after d. gone stays deleted (error 2 is
    // ERROR_FILE_NOT_FOUND). The rolled-back nested level leaves c=3 and New in place. The handle
    // below Old2 answers 1018, ERROR_KEY_DELETED.
    const std::vector<Check> checks = {
        {"values: a replaced one keeps its place and first spelling, one deleted and set again "
         "goes last",
         [&] { return ValuesOf(top.get()); }, "b=20 c=3 d=4 a=5"},
        {"a deleted value", [&] { return DwordOf(top.get(), u"gone"); }, "error 2"},
        {"subkeys: the made one, not the deleted ones", [&] { return SubkeysOf(top.get()); },
         "New (0: 1 subkeys, 4 values)"},
        {"a value of a key made below a made key", [&] { return DwordOf(made.get(), u"x"); }, "9"},
        {"a made key opened by its path",
         [&] {
             Key k;
             // The case differs from how New\Deep and x were made, so lookups inside the change
             // also ignore case.
             const LSTATUS e = Open(top.get(), u"new\\DEEP", k, KEY_READ);
             return e != 0 ? "error " + std::to_string(e) : DwordOf(k.get(), u"X");
         },
         "9"},
        {"a deleted key opened by its path",
         [&] {
             Key k;
             return std::to_string(Open(top.get(), u"Old1", k, KEY_READ));
         },
         "2"},
        {"a handle to a key below a deleted tree", [&] { return DwordOf(below.get(), u"v"); },
         "error 1018"},
    };

    const DWORD e = win32::registry::RunInOneTransaction([&]() -> DWORD {
        const std::vector<std::function<LSTATUS()>> writes = {
            [&] { return regtest::SetDword(top.get(), u"B", 20); },
            [&] { return RegDeleteValueW(top.get(), u"a"); },
            [&] { return regtest::SetDword(top.get(), u"d", 4); },
            [&] { return regtest::SetDword(top.get(), u"a", 5); },
            [&] { return RegDeleteValueW(top.get(), u"gone"); },
            [&] { return Create(top.get(), u"New\\Deep", made); },
            [&] { return regtest::SetDword(made.get(), u"x", 9); },
            [&] { return RegDeleteKeyW(top.get(), u"Old1"); },
            [&] { return RegDeleteTreeW(top.get(), u"Old2"); },
            // A nested level's deletes rolled back: what they deleted is there again.
            [&]() -> LSTATUS {
                // The inner level returns ERROR_INVALID_DATA only after both deletes succeeded, so
                // it ends as a failure and is undone. The outer write maps that expected code to
                // success and passes any other code through.
                const DWORD inner = win32::registry::RunInOneTransaction([&]() -> DWORD {
                    const LSTATUS value = RegDeleteValueW(top.get(), u"c");
                    const LSTATUS tree = RegDeleteTreeW(top.get(), u"New");
                    return value == 0 && tree == 0 ? ERROR_INVALID_DATA : ERROR_INTERNAL_ERROR;
                });
                return inner == ERROR_INVALID_DATA ? 0 : static_cast<LSTATUS>(inner);
            },
        };
        // The first failing write ends the change with its status, and the ASSERT after the change
        // then fails.
        for (size_t i = 0; i < writes.size(); ++i) {
            if (const LSTATUS w = writes[i]()) {
                ADD_FAILURE() << "write " << i << " answered " << w;
                return static_cast<DWORD>(w);
            }
        }
        // The same checks run here before commit and again after it, and must give the same text
        // both times.
        for (const Check& c : checks) {
            EXPECT_EQ(c.read(), c.expected) << "in the change: " << c.what;
        }
        return ERROR_SUCCESS;
    });
    ASSERT_EQ(e, 0u);
    for (const Check& c : checks) {
        EXPECT_EQ(c.read(), c.expected) << "committed: " << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ChangeReadsTest,
                         ::testing::Values(regtest::Path::Direct, regtest::Path::Service),
                         regtest::PathName);

// The machine's registry service run in this process, so that the store's work it does can be
// counted here; its clients are child processes of another user.
class ServiceChangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run a child as another user";
        }
    }
    void TearDown() override {
        // Joinable only once Start made the thread. The byte wakes ServeRegistry through the read
        // end it was given, then the thread is joined and both pipe ends are closed; (void)!
        // discards write's result.
        if (thread_.joinable()) {
            (void)!::write(stop_[1], "x", 1);
            thread_.join();
            ::close(stop_[0]);
            ::close(stop_[1]);
        }
    }

    // Starts the service with these settings; false when it did not start.
    bool Start(const std::string& settings) {
        zeltest::RegistryService::WriteSettings(root(), {settings});
        if (::pipe(stop_) != 0) {
            return false;
        }
        std::promise<DWORD> listening;
        std::future<DWORD> ready = listening.get_future();
        // The promise moves into the thread and is set once. It is set either when ServeRegistry
        // reports it is listening or, if ServeRegistry returns without that, with its error. A
        // success returned without listening becomes ERROR_INTERNAL_ERROR, so Start still fails.
        thread_ = std::thread([this, promise = std::move(listening)]() mutable {
            bool told = false;
            const DWORD e = win32::registry::ServeRegistry(stop_[0], [&] {
                told = true;
                promise.set_value(ERROR_SUCCESS);
            });
            if (!told) {
                promise.set_value(e == ERROR_SUCCESS ? ERROR_INTERNAL_ERROR : e);
            }
        });
        return ready.get() == ERROR_SUCCESS;
    }

    const std::string& root() const { return machine_.path(); }

private:
    zeltest::MachineRoot machine_;
    std::thread thread_;
    int stop_[2] = {-1, -1};
};

// As nobody: one change that makes a key and sets `count` values in it; 0 when it committed
// whole.
int ImportValues(int count) {
    const std::u16string path = Numbered(u"Software\\Import", count);
    // The key and all count values are made in one change. result stops the loop at the first
    // failing call and becomes the change's status.
    const DWORD e = win32::registry::RunInOneTransaction([&]() -> DWORD {
        Key key;
        DWORD result = Create(HKEY_CURRENT_USER, path.c_str(), key);
        for (int i = 0; i < count && result == 0; ++i) {
            result = regtest::SetDword(key.get(), Numbered(u"v", i).c_str(), i);
        }
        return result;
    });
    // After commit, the child reopens the key and checks the value count and the last value; codes
    // 1 to 5 tell which check failed.
    CHILD_EXPECT(e == 0, 1);
    Key key;
    CHILD_EXPECT(Open(HKEY_CURRENT_USER, path.c_str(), key, KEY_READ) == 0, 2);
    DWORD values = 0;
    CHILD_EXPECT(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  &values, nullptr, nullptr, nullptr, nullptr) == 0,
                 3);
    CHILD_EXPECT(values == static_cast<DWORD>(count), 4);
    // For count 50, the last value has index 49 and must read "49".
    CHILD_EXPECT(DwordOf(key.get(), Numbered(u"v", count - 1).c_str()) == std::to_string(count - 1),
                 5);
    return 0;
}

TEST_F(ServiceChangeTest, AChangesStoreWorkGrowsLinearlyWithItsCalls) {
    // What is counted is statements, not time: limits far above what a loaded machine's slowest
    // run of the sanitizer build takes keep the change from being undone by its clock.
    ASSERT_TRUE(Start("user-quota = 67108864\nchange-limit = 600000\nwrite-hold-limit = 600000\n"));
    // StatementsRun is sampled around each child, so the difference is the statements the
    // in-process service ran for that one import.
    auto statementsFor = [&](int count) {
        const uint64_t before = win32::registry::StatementsRun();
        EXPECT_EQ(zeltest::RunAsNobody(root(), [count] { return ImportValues(count); }), 0)
            << count << " values";
        return win32::registry::StatementsRun() - before;
    };
    const uint64_t small = statementsFor(50);
    const uint64_t large = statementsFor(500);
    // Ten times the calls: about ten times the statements (a change that applied its earlier
    // calls again for each call would run about a hundred times as many).
    EXPECT_LT(large, 20 * small) << "50 values: " << small << " statements, 500 values: " << large;
    EXPECT_GT(large, 5 * small) << "50 values: " << small << " statements, 500 values: " << large;
}

TEST_F(ServiceChangeTest, AChangesCallsCountItsOwnPendingWritesAgainstTheQuota) {
    // The quota is 256 KiB and each full write is 100 KiB, so two pending full values fit and a
    // third brings the total to 300 KiB, over the limit.
    ASSERT_TRUE(Start("user-quota = 262144\n"));
    const int status = zeltest::RunAsNobody(root(), [] {
        Key key;
        CHILD_EXPECT(Create(HKEY_CURRENT_USER, u"Software\\Big", key) == 0, 1);
        const std::vector<BYTE> data(100 << 10, 1);
        auto set = [&](const char16_t* name, size_t size) {
            return static_cast<DWORD>(RegSetValueExW(key.get(), name, 0, REG_BINARY, data.data(),
                                                     static_cast<DWORD>(size)));
        };
        struct Step {
            std::function<DWORD()> call;
            DWORD expected;
        };
        // Pending data bytes through the steps: a and b reach 200 KiB; c is refused. Deleting a
        // leaves 100; c brings it to 200; d is refused. Shrinking b gives 110; d brings it to 210;
        // e is refused.
        const std::vector<Step> steps = {
            {[&] { return set(u"a", 100 << 10); }, 0},
            {[&] { return set(u"b", 100 << 10); }, 0},
            {[&] { return set(u"c", 100 << 10); }, ERROR_NOT_ENOUGH_QUOTA},
            // A value deleted, or made smaller, in the change makes room in it.
            {[&] { return static_cast<DWORD>(RegDeleteValueW(key.get(), u"a")); }, 0},
            {[&] { return set(u"c", 100 << 10); }, 0},
            {[&] { return set(u"d", 100 << 10); }, ERROR_NOT_ENOUGH_QUOTA},
            {[&] { return set(u"b", 10 << 10); }, 0},
            {[&] { return set(u"d", 100 << 10); }, 0},
            {[&] { return set(u"e", 100 << 10); }, ERROR_NOT_ENOUGH_QUOTA},
        };
        // Refused calls do not end the change, which commits if every answer matched. A mismatch
        // returns 10 plus the step index instead.
        const DWORD e = win32::registry::RunInOneTransaction([&]() -> DWORD {
            for (size_t i = 0; i < steps.size(); ++i) {
                if (steps[i].call() != steps[i].expected) {
                    return static_cast<DWORD>(10 + i);
                }
            }
            return ERROR_SUCCESS;
        });
        // e % 200 keeps the exit code below 256 and leaves the step codes 10 to 18 unchanged.
        CHILD_EXPECT(e == 0, static_cast<int>(e % 200));
        // The committed state matches the pending one: a is gone, b is at 10 KiB, d is at full
        // size, and the refused e is absent.
        CHILD_EXPECT(Query(key.get(), u"a").error == ERROR_FILE_NOT_FOUND, 30);
        CHILD_EXPECT(Query(key.get(), u"b").data.size() == 10 << 10, 31);
        CHILD_EXPECT(Query(key.get(), u"d").data.size() == 100 << 10, 32);
        CHILD_EXPECT(Query(key.get(), u"e").error == ERROR_FILE_NOT_FOUND, 33);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
