/*
 * Exercises CETWLogging on a simulated machine set up for each test: settings lookup in
 * InitializeEx, the severity threshold, session control requests and the binary layout of written
 * events. The usual path is InitializeEx, then PrepareLog, which registers the provider; a session
 * started with StartSession is then taken up by the provider's watcher thread, which sets
 * SessionHandle. After that, WriteEx sends events that ReadEvents returns for Decode. Results 87
 * and 6 are the Win32 invalid-parameter and invalid-handle codes.
 */
#include "diagnostics/etw/CETWLogging.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <zelmachine.h>

#include "diagnostics/ModuleImage.h"
#include "diagnostics/etw/ModuleInfo.h"
#include "etw/sessions.h"
#include "foundation/HelperFunctions.h"
#include "foundation/registry/CObfuscatedRegKey.h"
#include "support/MachineRootFixture.h"

namespace {

using ETWLogging::CETWLogging;

constexpr GUID kBrenmoorProvider = {
    0xE16CA450, 0x55CC, 0x11E0, {0xB8, 0xAF, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};
constexpr GUID kEventClass = {
    0xCD1DAAD0, 0x54CC, 0x11E0, {0xB8, 0xAF, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};
constexpr GUID kOwnProvider = {
    0x11112222, 0x3333, 0x4444, {0x55, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88}};

// Waits for something the provider's watcher thread does; fails after ten seconds.
bool WaitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// One event as the logger sends it, decoded.
struct Decoded {
    EVENT_TRACE_HEADER header{};
    uint32_t pid = 0, tid = 0;
    std::u16string image, file, function, folder, version, log;
    int32_t line = 0;
    // The record's own count of message bytes.
    uint64_t length = 0;
    std::string message;
};

bool Decode(const win32::etw::StoredEvent& e, Decoded& d) {
    // An event is accepted only with a header of exactly EVENT_TRACE_HEADER's size and exactly two
    // fields: the fixed record, then the message bytes.
    if (e.header.size() != sizeof d.header || e.fields.size() != 2) {
        return false;
    }
    std::memcpy(&d.header, e.header.data(), sizeof d.header);
    const auto& r = e.fields[0];
    size_t at = 0;
    // Copies n bytes at the cursor and advances it, failing instead of reading past the end of the
    // record.
    const auto raw = [&](void* out, size_t n) {
        if (at + n > r.size()) {
            return false;
        }
        std::memcpy(out, r.data() + at, n);
        at += n;
        return true;
    };
    // A text is a 16-bit count of UTF-16 units followed by those units, so "Log" takes 2 + 6
    // bytes.
    const auto text = [&](std::u16string& out) {
        uint16_t count = 0;
        if (!raw(&count, 2)) {
            return false;
        }
        out.resize(count);
        return raw(out.data(), count * 2u);
    };
    // The message is copied before the record is parsed, so it is filled even when parsing fails.
    d.message.assign(e.fields[1].begin(), e.fields[1].end());
    // Fields are read in the logger's order: pid, tid, image, file, function, line, folder,
    // version, log name and message length. && stops at the first short read, and at == r.size()
    // rejects trailing bytes.
    return raw(&d.pid, 4) && raw(&d.tid, 4) && text(d.image) && text(d.file) && text(d.function) &&
           raw(&d.line, 4) && text(d.folder) && text(d.version) && text(d.log) &&
           raw(&d.length, 8) && at == r.size();
}

class ETWLoggerTest : public zeltest::MachineTest {
protected:
    // A nonzero setup result stops the test before any logger runs.
    void SetUp() override { ASSERT_EQ(ZelSetUpMachine(), 0u); }

    // A scrambled 32-bit value under HKLM.
    void SetDword(const std::u16string& path, const char16_t* name, DWORD value) {
        Ambertide::CObfuscatedRegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, path.c_str()), 0);
        ASSERT_EQ(key.SetDWORDValue(name, value), 0);
    }

    // Registry settings for an app code, with its own provider GUID.
    void WriteAppSettings(const std::u16string& app, bool complete = true) {
        const std::u16string base = u"SOFTWARE\\Quillon.logging\\" + app;
        Ambertide::CObfuscatedRegKey controller, session, provider;
        ASSERT_EQ(controller.Create(HKEY_LOCAL_MACHINE, (base + u"\\Controller").c_str()), 0);
        ASSERT_EQ(session.Create(HKEY_LOCAL_MACHINE, (base + u"\\Session").c_str()), 0);
        ASSERT_EQ(provider.Create(HKEY_LOCAL_MACHINE, (base + u"\\Provider").c_str()), 0);
        ASSERT_EQ(controller.SetStringValue(u"Controller Path", u"/opt/controller"), 0);
        ASSERT_EQ(controller.SetStringValue(u"Owner Mutex Name", u"Global\\Own"), 0);
        ASSERT_EQ(session.SetGUIDValue(u"Session ID Guid", kOwnProvider), 0);
        ASSERT_EQ(session.SetStringValue(u"Session Name", u"Own session"), 0);
        if (complete) {
            ASSERT_EQ(provider.SetGUIDValue(u"Provider Guid", kOwnProvider), 0);
        }
    }

    // Starts a session for the provider and waits until the logger holds it.
    uint32_t Enable(CETWLogging& logger, const GUID& provider, uint8_t level) {
        // The session starts first and PrepareLog then registers the provider; the wait covers the
        // watcher thread taking the session. The returned id is what Events reads from.
        auto started = win32::etw::StartSession(provider, level, 0);
        EXPECT_TRUE(started.ok());
        EXPECT_EQ(logger.PrepareLog(3, nullptr, nullptr), 0u);
        EXPECT_TRUE(WaitFor([&] { return logger.SessionHandle() != 0; }));
        return started.value;
    }

    std::vector<Decoded> Events(uint32_t session) {
        std::vector<Decoded> out;
        // Every stored event must decode; one that fails is still appended, partly filled.
        auto events = win32::etw::ReadEvents(session);
        EXPECT_TRUE(events.ok());
        for (const auto& e : events.value) {
            Decoded d;
            EXPECT_TRUE(Decode(e, d));
            out.push_back(d);
        }
        return out;
    }

    HMODULE Self() const { return ETWLogging::internal::ThisImageModule(); }

    // A request buffer for a session, once the provider side knows the session is running.
    WNODE_HEADER RequestFor(uint32_t session) {
        // HistoricalContext carries the session handle; GetTraceLoggerHandle returns
        // TRACEHANDLE(-1) until the provider side sees the session, hence the wait.
        WNODE_HEADER node{};
        node.HistoricalContext = win32::etw::SessionHandle(session);
        EXPECT_TRUE(WaitFor([&] { return GetTraceLoggerHandle(&node) != TRACEHANDLE(-1); }));
        return node;
    }
};

TEST_F(ETWLoggerTest, BrenmoorHasDefaultsInAnyCaseOtherCodesNeedTheirKey) {
    const struct {
        const char16_t* code;
        DWORD result;
    } cases[] = {{nullptr, 0}, {u"", 0}, {u"brenmoor", 0}, {u"BRENMOOR", 0}, {u"Elsewhere", 87}};
    for (const auto& c : cases) {
        // A fresh logger for each case, since an initialized one refuses a second InitializeEx.
        CETWLogging logger;
        EXPECT_EQ(logger.InitializeEx(c.code, u"Log", Self(), nullptr, nullptr), c.result);
        if (c.result == 0) {
            const auto& s = logger.Settings();
            EXPECT_EQ(std::memcmp(&s.providerGuid, &kBrenmoorProvider, sizeof(GUID)), 0);
            EXPECT_EQ(s.providerKeyPath, u"SOFTWARE\\Quillon\\Logging\\Provider");
            EXPECT_EQ(s.sessionName, u"Quillon.{E4367DA7-2B80-47f3-86D2-7626A18FC6F4}");
            EXPECT_EQ(s.etlFilePath, s.programData + u"\\Quillon\\QNLOGS\\ETW\\qnlogs.etl");
        }
    }
}

TEST_F(ETWLoggerTest, SettingsComeFromTheAppCodesKey) {
    WriteAppSettings(u"Retail");
    // Broken gets every key except the Provider Guid.
    WriteAppSettings(u"Broken", false);
    CETWLogging logger;
    ASSERT_EQ(logger.InitializeEx(u"Retail", u"Log", Self(), nullptr, nullptr), 0u);
    const auto& s = logger.Settings();
    EXPECT_EQ(std::memcmp(&s.providerGuid, &kOwnProvider, sizeof(GUID)), 0);
    EXPECT_EQ(s.providerKeyPath, u"SOFTWARE\\Quillon.logging\\Retail\\Provider");
    EXPECT_EQ(s.controllerPath, u"/opt/controller");
    // No log folder is written for Retail, yet it resolves to a folder under programData.
    EXPECT_EQ(s.logFolder, s.programData + u"\\Quillon\\QNLOGS");
    CETWLogging broken;
    EXPECT_EQ(broken.InitializeEx(u"Broken", u"Log", Self(), nullptr, nullptr), 87u);
    // A logger that is already loaded refuses InitializeEx with 87, even for the same code; once
    // PrepareLog has registered it, the refusal is 20001 instead.
    EXPECT_EQ(logger.InitializeEx(u"Retail", u"Log", Self(), nullptr, nullptr), 87u);  // loaded
}

TEST_F(ETWLoggerTest, BadIdentitiesAreRefused) {
    CETWLogging a;
    // An empty log name is refused, and so is an empty string in the fourth argument, where null
    // is accepted.
    EXPECT_EQ(a.InitializeEx(nullptr, u"", Self(), nullptr, nullptr), 87u);
    CETWLogging b;
    EXPECT_EQ(b.InitializeEx(nullptr, u"Log", Self(), u"", nullptr), 87u);
}

TEST_F(ETWLoggerTest, ThresholdAndTheAlwaysAcceptedLevelThree) {
    // The threshold works without InitializeEx.
    CETWLogging logger;
    const struct {
        DWORD threshold;
        std::vector<DWORD> accepted;
    } cases[] = {{4, {3, 4, 5, 6}}, {6, {3, 6}}, {1, {1, 2, 3, 4, 5, 6}}};
    for (const auto& c : cases) {
        logger.SetSeverity(c.threshold);
        for (DWORD level = 1; level <= 6; ++level) {
            const bool expected =
                std::find(c.accepted.begin(), c.accepted.end(), level) != c.accepted.end();
            EXPECT_EQ(logger.IsLevelEnabled(level), expected) << c.threshold << " " << level;
        }
    }
    // Thresholds out of range are clamped into 1..6: 0 becomes 1 and 9 becomes 6.
    logger.SetSeverity(0);
    EXPECT_EQ(logger.GetSeverity(), 1u);
    logger.SetSeverity(9);
    EXPECT_EQ(logger.GetSeverity(), 6u);
}

TEST_F(ETWLoggerTest, SendsTheHeaderRecordAndUtf8Text) {
    CETWLogging logger;
    ASSERT_EQ(logger.InitializeEx(nullptr, u"VessoryModule", Self(), nullptr, nullptr), 0u);
    // InitializeEx alone does not register the provider.
    EXPECT_FALSE(logger.IsRegistered());
    const uint32_t session = Enable(logger, kBrenmoorProvider, 4);
    // The session's level 4 becomes the logger's threshold.
    EXPECT_EQ(logger.GetSeverity(), 4u);
    const std::u16string long3000(3000, u'y');
    // é is two bytes in UTF-8, so these nine characters send ten bytes.
    logger.WriteEx(4, u"C:\\src\\full\\path.cpp", u"Ns::Fn", 42, u"h\u00e9llo wor");
    logger.WriteEx(4, u"f", u"g", 1, long3000.c_str());
    // Level 2 is below the threshold and sends nothing, while level 3 passes even with an empty
    // text, so three events arrive.
    logger.WriteEx(2, u"f", u"g", 1, u"below the threshold");
    logger.WriteEx(3, u"f", u"g", 1, u"");
    const auto events = Events(session);
    ASSERT_EQ(events.size(), 3u);

    const Decoded& e = events[0];
    // For this event the header holds type 1, version 2, the level as written and the event class
    // GUID.
    EXPECT_EQ(e.header.Size, 80u);
    EXPECT_EQ(e.header.Class.Type, 1u);
    EXPECT_EQ(e.header.Class.Level, 4u);
    EXPECT_EQ(e.header.Class.Version, 2u);
    EXPECT_EQ(std::memcmp(&e.header.Guid, &kEventClass, sizeof(GUID)), 0);
    EXPECT_EQ(e.header.Context.Flags, 0x120000u);
    EXPECT_EQ(e.pid, GetCurrentProcessId());
    EXPECT_EQ(e.tid, GetCurrentThreadId());
    // The module name of the test executable.
    EXPECT_EQ(e.image, u"diagnostics_tests");
    EXPECT_EQ(e.file, u"C:\\src\\full\\path.cpp");  // as the caller gave it
    EXPECT_EQ(e.function, u"Ns::Fn");
    EXPECT_EQ(e.line, 42);
    EXPECT_EQ(e.folder, ETWLogging::internal::ThisModuleInfo().folder);
    EXPECT_FALSE(e.folder.empty());
    EXPECT_EQ(e.log, u"VessoryModule");
    EXPECT_EQ(e.message, "h\xC3\xA9llo wor");
    EXPECT_EQ(e.length, 10u);

    EXPECT_EQ(events[1].message.size(), 2080u);  // 2079 characters and the zero
    // A message longer than 2079 characters is cut to 2079 and sent with a terminating zero that
    // length also counts, unlike the short message above.
    EXPECT_EQ(events[1].message, std::string(2079, 'y') + '\0');
    EXPECT_EQ(events[1].length, 2080u);
    EXPECT_EQ(events[2].message, "");
    // An empty text gives no message bytes and a length of 0.
    EXPECT_EQ(events[2].length, 0u);
}

TEST_F(ETWLoggerTest, LevelSixGoesOutAsThree) {
    CETWLogging logger;
    ASSERT_EQ(logger.InitializeEx(nullptr, u"Log", Self(), nullptr, nullptr), 0u);
    const uint32_t session = Enable(logger, kBrenmoorProvider, 6);
    // At threshold 6 a level-6 event goes out with header level 3, level 5 is dropped, and level 3
    // passes as always.
    logger.WriteEx(6, u"f", u"g", 1, u"six");
    logger.WriteEx(5, u"f", u"g", 1, u"five");
    logger.WriteEx(3, u"f", u"g", 1, u"three");
    const auto events = Events(session);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "six");
    EXPECT_EQ(events[0].header.Class.Level, 3u);
    EXPECT_EQ(events[1].message, "three");
}

TEST_F(ETWLoggerTest, RegistryOverridesFollowTheSessionLaterKeysWin) {
    const std::u16string provider = u"SOFTWARE\\Quillon\\Logging\\Provider";
    // Severity under the provider key is applied during InitializeEx and outranks the level of a
    // later session.
    SetDword(provider, u"Severity", 2);
    {
        CETWLogging logger;
        ASSERT_EQ(logger.InitializeEx(nullptr, u"Log", Self(), nullptr, nullptr), 0u);
        EXPECT_EQ(logger.GetSeverity(), 2u);  // applied at once, before any session
        Enable(logger, kBrenmoorProvider, 5);
        EXPECT_EQ(logger.GetSeverity(), 2u);
    }
    // Keys below the provider key, named after the log name and then the image name, override it;
    // the deepest value, 5, wins over 4 and 2.
    SetDword(provider + u"\\Log", u"Severity", 4);
    SetDword(provider + u"\\Log\\diagnostics_tests", u"Severity", 5);
    // A new logger, since the first was destroyed at the end of the block and the settings are
    // applied in InitializeEx.
    CETWLogging logger;
    ASSERT_EQ(logger.InitializeEx(nullptr, u"Log", Self(), nullptr, nullptr), 0u);
    EXPECT_EQ(logger.GetSeverity(), 5u);
}

TEST_F(ETWLoggerTest, DisableClearsTheFlagUnlessTheRegistryTurnsItBackOn) {
    CETWLogging logger;
    ASSERT_EQ(logger.InitializeEx(nullptr, u"Log", Self(), nullptr, nullptr), 0u);
    const uint32_t session = Enable(logger, kBrenmoorProvider, 5);
    // Stopping the session makes the watcher thread drop the handle and clear the enabled flag.
    ASSERT_EQ(win32::etw::StopSession(session), 0u);
    ASSERT_TRUE(WaitFor([&] { return logger.SessionHandle() == 0; }));
    EXPECT_FALSE(logger.IsEnabled());

    // With Enable set to 1 in the provider key, the flag stays on after the second session stops.
    SetDword(u"SOFTWARE\\Quillon\\Logging\\Provider", u"Enable", 1);
    const uint32_t second = Enable(logger, kBrenmoorProvider, 5);
    ASSERT_EQ(win32::etw::StopSession(second), 0u);
    ASSERT_TRUE(WaitFor([&] { return logger.SessionHandle() == 0; }));
    EXPECT_TRUE(logger.IsEnabled());
}

TEST_F(ETWLoggerTest, OnlyTheHeldSessionCounts) {
    CETWLogging logger;
    ASSERT_EQ(logger.InitializeEx(nullptr, u"Log", Self(), nullptr, nullptr), 0u);
    const uint32_t first = Enable(logger, kBrenmoorProvider, 5);
    const ULONG64 held = logger.SessionHandle();
    // A second session for the same provider, at level 1, while the first is held.
    auto second = win32::etw::StartSession(kBrenmoorProvider, 1, 0);
    ASSERT_TRUE(second.ok());
    // The request for the second session arrives and is ignored; then its disable is too.
    WNODE_HEADER node = RequestFor(second.value);
    // The request is answered with 0 but changes neither the held handle nor the severity of 5.
    EXPECT_EQ(logger.ControlCallback(WMI_ENABLE_EVENTS, &node), 0u);
    EXPECT_EQ(logger.SessionHandle(), held);
    EXPECT_EQ(logger.GetSeverity(), 5u);
    EXPECT_EQ(logger.ControlCallback(WMI_DISABLE_EVENTS, &node), 0u);
    EXPECT_EQ(logger.SessionHandle(), held);
    EXPECT_TRUE(logger.IsEnabled());
    logger.WriteEx(5, u"f", u"g", 1, u"to the first");
    // Level 5 passes at threshold 5 and reaches only the held session.
    EXPECT_EQ(Events(first).size(), 1u);
    EXPECT_EQ(Events(second.value).size(), 0u);
}

TEST_F(ETWLoggerTest, ControlRequestsThatCannotBeServed) {
    CETWLogging logger;
    ASSERT_EQ(logger.InitializeEx(nullptr, u"Log", Self(), nullptr, nullptr), 0u);
    ASSERT_EQ(logger.PrepareLog(3, nullptr, nullptr), 0u);
    WNODE_HEADER node{};
    node.HistoricalContext = 12345;  // no such session
    // An enable request for an unknown session fails with 6 and leaves no session held.
    EXPECT_EQ(logger.ControlCallback(WMI_ENABLE_EVENTS, &node), 6u);
    EXPECT_EQ(logger.SessionHandle(), 0u);
    auto quiet = win32::etw::StartSession(kBrenmoorProvider, 0, 0);  // level 0
    ASSERT_TRUE(quiet.ok());
    node = RequestFor(quiet.value);
    // A session at level 0 is acknowledged with 0 but not taken.
    EXPECT_EQ(logger.ControlCallback(WMI_ENABLE_EVENTS, &node), 0u);
    EXPECT_EQ(logger.SessionHandle(), 0u);  // nothing changed
    // Request codes other than enable and disable are refused with 87.
    EXPECT_EQ(logger.ControlCallback(WMI_EXECUTE_METHOD, &node), 87u);
    ULONG size = 0;
    // The static entry point refuses a null request context with 87.
    EXPECT_EQ(CETWLogging::ControlCallbackEntry(WMI_ENABLE_EVENTS, nullptr, &size, &node), 87u);
}

TEST_F(ETWLoggerTest, NothingIsRegisteredBeforeTheFirstLogCall) {
    CETWLogging logger;
    ASSERT_EQ(logger.InitializeEx(nullptr, u"Log", Self(), nullptr, nullptr), 0u);
    EXPECT_FALSE(logger.IsRegistered());
    // The first PrepareLog registers the provider.
    EXPECT_EQ(logger.PrepareLog(3, nullptr, nullptr), 0u);
    EXPECT_TRUE(logger.IsRegistered());
    // After registration a second InitializeEx fails with 20001.
    EXPECT_EQ(logger.InitializeEx(nullptr, u"Log", Self(), nullptr, nullptr), 20001u);
    // Uninitialize unregisters the provider and clears the enabled flag.
    EXPECT_EQ(logger.Uninitialize(), 0u);
    EXPECT_FALSE(logger.IsRegistered());
    EXPECT_FALSE(logger.IsEnabled());
}

TEST(ModuleInfoTest, CommaVersionsBecomeDotted) {
    using ETWLogging::internal::DottedVersion;
    // Exactly four comma-separated parts become dotted, with spaces after the commas dropped;
    // dotted input, three parts and the empty string come back unchanged.
    EXPECT_EQ(DottedVersion(u"2,1,0,17"), u"2.1.0.17");
    EXPECT_EQ(DottedVersion(u"2, 1, 0, 17"), u"2.1.0.17");
    EXPECT_EQ(DottedVersion(u"2.1.0.17"), u"2.1.0.17");
    EXPECT_EQ(DottedVersion(u"2,1,0"), u"2,1,0");
    EXPECT_EQ(DottedVersion(u""), u"");
}

}  // namespace
