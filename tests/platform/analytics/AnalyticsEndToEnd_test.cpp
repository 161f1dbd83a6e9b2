// Events sent through the analytics wrapper reach the analytics server and its outbox, and only
// a server whose code is trusted gets them.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <set>
#include <utility>

#include <rapidjson/document.h>

#include "AnalyticsTestSupport.h"
#include "analytics_server.h"
#include "diagnostics/analytics/AnalyticsWrapper.h"
#include "diagnostics/analytics/SDKConnector.h"
#include "diagnostics/testing/LogCapture.h"
#include "support/SignedCopy.h"

namespace {

using analyticstest::AnalyticsMachineTest;
using zeltest::CopyKind;

// The properties of one outbox line.
std::map<std::string, std::string> Members(const std::string& line) {
    rapidjson::Document document;
    document.Parse(line.c_str());
    std::map<std::string, std::string> members;
    EXPECT_FALSE(document.HasParseError()) << line;
    if (document.HasParseError() || !document.IsObject()) {
        return members;
    }
    // std::as_const selects the const GetObject overload. Every value is expected to be a string;
    // any other kind of value is reported with its member's name and stored as the empty string,
    // so the member still appears in the map.
    for (const auto& member : std::as_const(document).GetObject()) {
        EXPECT_TRUE(member.value.IsString()) << member.name.GetString();
        members[member.name.GetString()] = member.value.IsString() ? member.value.GetString() : "";
    }
    return members;
}

// Members the transport adds to every line on its own account, not from the event. OwnMembers
// strips them so that tests compare only what the wrapper sent.
const std::set<std::string> kBookkeeping = {"__track.api.version",      "Tracker.Type",
                                            "__record.created",         "__caller.name",
                                            "__record.created.seconds", "__transport.name"};

// The line's members without the bookkeeping ones, which must all be there.
std::map<std::string, std::string> OwnMembers(const std::string& line) {
    // erase returns the number of entries removed, so 1 shows that each bookkeeping member was
    // present; a missing one fails under its own name. A line with the six bookkeeping keys plus
    // UniqueIdentifier leaves a map with one entry.
    auto members = Members(line);
    for (const auto& name : kBookkeeping) {
        EXPECT_EQ(members.erase(name), 1u) << name;
    }
    return members;
}

class AnalyticsEndToEndTest : public AnalyticsMachineTest {
protected:
    std::shared_ptr<AnalyticsWrapper> wrapper = std::make_shared<AnalyticsWrapper>();
};

TEST_F(AnalyticsEndToEndTest, ContentEmptyEventLandsWithExactlyItsProperties) {
    Serve();
    wrapper->LogMessageContentEmpty(u"X");
    const auto lines = OutboxLines();
    ASSERT_EQ(lines.size(), 1u);
    // Comparing whole maps proves that the wrapper added no property beyond these six, not merely
    // that these are present.
    EXPECT_EQ(OwnMembers(lines[0]),
              (std::map<std::string, std::string>{
                  {"UniqueIdentifier", "zel_message_content_empty"},
                  {"Event.Category", "Messaging"},
                  {"Sub.Category", "Messaging"},
                  {"Event.Action", "The message received from server is empty"},
                  {"Event.Label", "X"},
                  {"Hit.Result", "fail"}}));
    // Members rather than OwnMembers here, because these assertions read the bookkeeping values
    // that OwnMembers removes.
    const auto members = Members(lines[0]);
    EXPECT_EQ(members.at("__transport.name"), "Legacy v1");
    EXPECT_EQ(members.at("Tracker.Type"), "event");
    EXPECT_EQ(members.at("__track.api.version"), "1.2.0");
}

TEST_F(AnalyticsEndToEndTest, RetrievedEventLandsWithItsPropertiesAndTheWireEscaping) {
    Serve();
    // The labels mix a slash, a backslash, C0 control characters, DEL, U+0085 and JSON-special
    // characters, so that both the stored values and their escaping are exercised.
    wrapper->LogMessageRetrieved(u"{guid}", u"7", u"a/b", u"C:\\dir", u"ctl\x01\x1F",
                                 u"del\x7F\x85", u"q\"\t\n");
    const auto lines = OutboxLines();
    ASSERT_EQ(lines.size(), 1u);
    // Once parsed, each label comes back as its raw text. U+0085 arrives as the two UTF-8 bytes C2
    // 85, which shows that the UTF-16 argument was converted to UTF-8.
    EXPECT_EQ(OwnMembers(lines[0]),
              (std::map<std::string, std::string>{{"UniqueIdentifier", "zel_message_retrieved"},
                                                  {"Event.Category", "Messaging"},
                                                  {"Sub.Category", "Messaging"},
                                                  {"Event.Action", "Message Retrieved"},
                                                  {"Event.Label", "2001"},
                                                  {"Hit.Result", "success"},
                                                  {"Hit.GUID", "{guid}"},
                                                  {"Hit.Session.Id", "7"},
                                                  {"Hit.Label.1", "a/b"},
                                                  {"Hit.Label.2", "C:\\dir"},
                                                  {"Hit.Label.3", "ctl\x01\x1F"},
                                                  {"Hit.Label.4", "del\x7F\xC2\x85"},
                                                  {"Hit.Label.5", "q\"\t\n"}}));
    // The text on the wire, as the formatter escapes it.
    const std::string& line = lines[0];
    for (const char* escaped :
         {"\"Hit.Label.1\":\"a\\/b\"", "\"Hit.Label.2\":\"C:\\\\dir\"",
          "\"Hit.Label.3\":\"ctl\\u0001\\u001F\"", "\"Hit.Label.4\":\"del\\u007F\\u0085\"",
          "\"Hit.Label.5\":\"q\\\"\\t\\n\""}) {
        EXPECT_NE(line.find(escaped), std::string::npos) << escaped << " in " << line;
    }
}

TEST_F(AnalyticsEndToEndTest, EveryEventOfSeveralIsOneLine) {
    Serve();
    wrapper->LogMarlFailed(u"l", u"1", u"r");
    wrapper->LogVessoryUpdated(u"l", u"3", u"4096");
    const auto lines = OutboxLines();
    // The two calls give two lines in call order. The second line's Size.InBytes is the third
    // argument passed to LogVessoryUpdated.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Members(lines[0]).at("UniqueIdentifier"), "ZEL.Messaging.MarlFailed");
    EXPECT_EQ(Members(lines[1]).at("Size.InBytes"), "4096");
}

TEST_F(AnalyticsEndToEndTest, UnregisteredServerLeavesTheEventToTheNullTransport) {
    // The capture exists before the connector does, so the message logged when creation through
    // the trusted path fails is recorded.
    ETWLogging::testing::LogCapture log;
    // Serve is not called here, so the connector's transport is the one named NULL-Pattern and the
    // event never creates an outbox.
    EXPECT_EQ(Ostrand::Analytics::CSDKConnector().GetTransport()->GetName(), u"NULL-Pattern");
    wrapper->LogMessageContentEmpty(u"X");
    EXPECT_FALSE(OutboxExists());
    EXPECT_TRUE(log.Contains(3, u"could not be created through the trusted path"));
}

// Registered, but the registered file is not the signed server: nothing of it is loaded.
TEST_F(AnalyticsEndToEndTest, UntrustedServerCopiesLeaveTheEventToTheNullTransport) {
    for (const auto& c : zeltest::kUntrustedCopies) {
        SCOPED_TRACE(c.what);
        // The registration tool refuses the untrusted copy; a copy registered while it was
        // trusted and replaced afterwards meets the same check at activation.
        const std::string server = root() + "/Analytics/" + c.what + ".so";
        // The registration tool must exit with 1 without loading the copy. The signed bytes are
        // then put in place so that registration through Serve succeeds, and the untrusted bytes
        // are written back, leaving only the activation check to stop them.
        zeltest::CopyBinary(ZEL_PATH_AnalyticsServer, server, c.kind);
        EXPECT_EQ(analyticstest::RunTool({"register", server}), 1);
        EXPECT_FALSE(zeltest::IsMappedInProcess(server));
        zeltest::CopyBinary(ZEL_PATH_AnalyticsServer, server, CopyKind::Signed);
        Serve(server);
        zeltest::CopyBinary(ZEL_PATH_AnalyticsServer, server, c.kind);
        EXPECT_EQ(Ostrand::Analytics::CSDKConnector().GetTransport()->GetName(), u"NULL-Pattern");
        wrapper->LogMessageContentEmpty(u"X");
        EXPECT_FALSE(OutboxExists());
        // Checked after the event as well: the refusal must come before the file is mapped, not
        // just keep its transport unused.
        EXPECT_FALSE(zeltest::IsMappedInProcess(server));
    }
}

// The server's class object registered in this process, from the built library or from an
// unsigned copy of it: only a class factory whose code is trusted may create the object.
TEST_F(AnalyticsEndToEndTest, AClassFactoryFromAnUntrustedLibraryCreatesNothing) {
    const struct {
        const char* what;
        std::string library;
        bool lands;
    } cases[] = {
        {"signed library", ZEL_PATH_AnalyticsServer, true},
        {"unsigned copy",
         zeltest::CopyBinary(ZEL_PATH_AnalyticsServer, root() + "/Unsigned.so", CopyKind::Unsigned),
         false},
    };
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Loaded directly, past the trust check of COM's own server loading; it stays loaded
        // (the server keeps no count of its objects).
        void* library = dlopen(c.library.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        // DllGetClassObject gives the class object directly, so it can be put in the process's
        // class table, where activation finds it without any loading of COM's own.
        const auto getClassObject =
            reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(library, "DllGetClassObject"));
        ASSERT_NE(getClassObject, nullptr);
        IUnknown* classObject = nullptr;
        ASSERT_EQ(getClassObject(CLSID_AnalyticsServer, IID_IUnknown,
                                 reinterpret_cast<void**>(&classObject)),
                  S_OK);
        // REGCLS_MULTIPLEUSE lets every activation in the process use this one object; the cookie
        // is kept so that it can be revoked.
        DWORD cookie = 0;
        ASSERT_EQ(CoRegisterClassObject(CLSID_AnalyticsServer, classObject, CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie),
                  S_OK);

        // The signed factory yields the Legacy transport and one outbox line. The unsigned one's
        // object is refused, leaving NULL-Pattern and no line.
        EXPECT_EQ(Ostrand::Analytics::CSDKConnector().GetTransport()->GetName(),
                  c.lands ? u"Legacy" : u"NULL-Pattern");
        wrapper->LogMessageContentEmpty(u"X");
        EXPECT_EQ(OutboxLines().size(), c.lands ? 1u : 0u);

        // Revoking drops the class table's reference and Release drops the one from
        // DllGetClassObject. Clearing the outbox then starts the next case from no registered
        // factory and no lines, so its count is its own.
        CoRevokeClassObject(cookie);
        classObject->Release();
        ASSERT_EQ(analyticstest::RunTool({"outbox", "clear"}), 0);
    }
    CoUninitialize();
}

}  // namespace
