// Contract tests of the Marl COM server loaded from Marl.so.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "MarlTestSupport.h"

namespace {

using marltest::Bstr;
using marltest::ErrorDescription;
using marltest::RunTool;

// The application id used by most tests. Tests that hand it to the tool spell out the same text as
// a narrow string.
constexpr char16_t kAppId[] = u"5b0f3c2e-8a47-4d61-9c3e-2f7a1b6d4e90";

// Extends MarlTest's fresh machine and COM setup with the creation of the service and cache
// objects, so each test body starts with both interface pointers.
class MarlServerTest : public marltest::MarlTest {
protected:
    void SetUp() override {
        MarlTest::SetUp();
        // The objects are created only after the base SetUp, because CoCreateInstance needs COM
        // initialized and the resolver already pointing at Marl.so.
        CreateObjects();
    }
    // The stream is a temporary, so the file is flushed and closed before the call returns. This
    // matters because the tool reads the file right afterwards.
    void WriteFile(const std::string& name, const std::string& text) {
        std::ofstream(root() + "/" + name) << text;
    }
};

// GetPolicyItem walks dot-separated keys. Strings come back without their quotes, numbers and
// booleans as their JSON text, and objects and arrays as compact JSON. A path that misses, runs
// through a scalar, has an empty segment or is empty still gives S_OK with an empty string.
TEST_F(MarlServerTest, PolicyItemsWalkTheDottedPath) {
    WriteFile("policy.json",
              R"({"policy_general_settings":{"track":"alertmanager","retries":3,"on":true,)"
              R"("cat":{"enabled":"1","list":[1,2]},"quote":"a\"b"}})");
    // The policy goes into the store through the tool, keyed by the application id, before the
    // server reads it.
    ASSERT_EQ(0, RunTool({"policy", "set", "5b0f3c2e-8a47-4d61-9c3e-2f7a1b6d4e90",
                          root() + "/policy.json"}));
    // Each case pairs a dotted path with its expected text. For example,
    // "policy_general_settings.cat.list" descends into cat, then list, and yields the array as
    // "[1,2]".
    struct Case {
        const char16_t* path;
        const char16_t* expected;
    } cases[] = {
        {u"policy_general_settings.track", u"alertmanager"},
        {u"policy_general_settings.retries", u"3"},
        {u"policy_general_settings.on", u"true"},
        {u"policy_general_settings.cat", u"{\"enabled\":\"1\",\"list\":[1,2]}"},
        {u"policy_general_settings.cat.list", u"[1,2]"},
        {u"policy_general_settings.quote", u"a\"b"},
        {u"policy_general_settings.missing", u""},
        {u"policy_general_settings.track.deeper", u""},
        {u"policy_general_settings..track", u""},
        {u"", u""},
    };
    Bstr app(kAppId);
    for (const Case& c : cases) {
        Bstr path(c.path);
        Bstr value;
        // The path is streamed into the failure message so a failing case names itself.
        EXPECT_EQ(S_OK, service->GetPolicyItem(app.value, path.value, &value.value))
            << marltest::Narrow(c.path);
        // Even an empty answer must be an allocated BSTR, not null.
        EXPECT_NE(nullptr, value.value);
        EXPECT_EQ(std::u16string(c.expected), value.Text()) << marltest::Narrow(c.path);
    }
    Bstr policy;
    ASSERT_EQ(S_OK, service->GetPolicy(app.value, &policy.value));
    // A find result of 0 means the whole policy begins with the top-level key and its first
    // member, so the member order of the file is kept.
    EXPECT_EQ(0u, policy.Text().find(u"{\"policy_general_settings\":{\"track\""));
}

// With nothing stored for the id, both reads succeed with empty text rather than failing.
TEST_F(MarlServerTest, MissingPolicyAndContextGiveEmptyReplies) {
    Bstr app(kAppId);
    Bstr path(u"a.b");
    Bstr value;
    EXPECT_EQ(S_OK, service->GetPolicyItem(app.value, path.value, &value.value));
    EXPECT_EQ(u"", value.Text());
    Bstr context;
    EXPECT_EQ(S_OK, service->GetAppContext(app.value, &context.value));
    EXPECT_EQ(u"", context.Text());
}

TEST_F(MarlServerTest, ContextStoredByTheToolIsReturned) {
    // The stored context comes back compacted: the space after the comma in the tool's argument is
    // gone.
    ASSERT_EQ(0, RunTool({"context", "set", "product-1", R"({"client_id":"c1", "lang_id":"en"})"}));
    Bstr app(u"product-1");
    Bstr context;
    ASSERT_EQ(S_OK, service->GetAppContext(app.value, &context.value));
    EXPECT_EQ(u"{\"client_id\":\"c1\",\"lang_id\":\"en\"}", context.Text());
    // Text that is not a JSON object is refused and changes nothing.
    EXPECT_NE(0, RunTool({"context", "set", "product-1", "[1]"}));
    EXPECT_NE(0, RunTool({"context", "set", "product-1", "{broken"}));
    // A number beyond the double range reads as infinity, which could not be written back.
    EXPECT_NE(0, RunTool({"context", "set", "product-1", R"({"n":1941110001e300})"}));
    // Reading again after the three refused writes must give the same text, so a failed set leaves
    // the stored context untouched.
    Bstr again;
    ASSERT_EQ(S_OK, service->GetAppContext(app.value, &again.value));
    EXPECT_EQ(context.Text(), again.Text());
}

// Two policies are stored, zeta first. "policy list" must still print alpha before zeta, one id
// per line.
TEST_F(MarlServerTest, TheToolFailsOnWhatIsMissingAndListsWhatIsStored) {
    WriteFile("policy.json", R"({"settings":{"track":"alertmanager","empty":""}})");
    ASSERT_EQ(0, RunTool({"policy", "set", "zeta", root() + "/policy.json"}));
    ASSERT_EQ(0, RunTool({"policy", "set", "alpha", root() + "/policy.json"}));
    // Each case gives the arguments, the exit code, the exact standard output and a fragment of
    // standard error. An empty fragment means standard error must be empty.
    const struct {
        std::vector<std::string> args;
        int exit;
        std::string out;
        std::string err;  // expected part of standard error
    } cases[] = {
        {{"policy", "list"}, 0, "alpha\nzeta\n", ""},
        {{"policy", "get", "alpha", "settings.track"}, 0, "alertmanager\n", ""},
        {{"policy", "get", "alpha", "settings.empty"}, 0, "\n", ""},  // present, and empty
        {{"policy", "get", "alpha", "settings.missing"},
         1,
         "",
         "marl: the policy of alpha has nothing at settings.missing"},
        {{"policy", "show", "product-app"},
         1,
         "",
         "marl: no policy is stored for product-app (policies are kept under the messaging id; "
         "marl policy list names them)"},
        {{"policy", "get", "product-app", "settings.track"},
         1,
         "",
         "no policy is stored for product-app"},
        {{"context", "show", "product-app"},
         1,
         "",
         "no application context is stored for product-app"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // RunProgramCaptured keeps standard output and standard error apart, unlike RunTool, which
        // answers only the output.
        const auto run = zeltest::RunProgramCaptured(ZEL_PATH_marl, c.args);
        EXPECT_EQ(run.exitCode, c.exit);
        EXPECT_EQ(run.out, c.out);
        if (c.err.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        }
    }
}

// Raw bytes that are not UTF-8 and unpaired surrogate escapes are both refused, by "policy set"
// and "context set" alike, with exit code 1. Afterwards no policy and no context exists for
// product-1.
TEST_F(MarlServerTest, TextThatIsNotUtf8IsNeverStored) {
    WriteFile("latin1.json", "{\"greeting\":\"gr\xFC\xDF\"}");
    // An escaped surrogate without its pair reads as bytes that are not UTF-8 either.
    WriteFile("surrogate.json", R"({"greeting":"\ude00"})");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Raw bytes fail in the JSON parser, while surrogate escapes get a message of their own, so
    // the two kinds expect different fragments.
    const std::string encoding = "is not valid JSON: Invalid encoding in string.";
    const std::string surrogate = "holds text that is not UTF-8 (an unpaired surrogate escape)";
    for (const Case& c : std::vector<Case>{
             {{"policy", "set", "product-1", root() + "/latin1.json"}, encoding},
             {{"context", "set", "product-1", "{\"name\":\"\xFF\"}"}, encoding},
             {{"policy", "set", "product-1", root() + "/surrogate.json"}, surrogate},
             {{"context", "set", "product-1", R"({"name":"a\udc00b"})"}, surrogate},
         }) {
        // The trace names the verb and the last argument, which is the file or the text.
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const auto run = zeltest::RunProgramCaptured(ZEL_PATH_marl, c.args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
    std::string listed;
    // An empty list proves that none of the refused policy writes left a file behind.
    EXPECT_EQ(0, RunTool({"policy", "list"}, &listed));
    EXPECT_EQ(listed, "");
    Bstr app(u"product-1");
    Bstr context;
    ASSERT_EQ(S_OK, service->GetAppContext(app.value, &context.value));
    EXPECT_EQ(u"", context.Text());
}

TEST_F(MarlServerTest, ContextIsReadableOnlyByItsOwnerAndPolicyByEveryone) {
    std::ofstream(root() + "/policy.json") << R"({"a":"b"})";
    ASSERT_EQ(0, RunTool({"policy", "set", "product-1", root() + "/policy.json"}));
    ASSERT_EQ(0, RunTool({"context", "set", "product-1", R"({"account_id":"a1"})"}));
    // Masking with 0777 drops the file-type bits, so only the permission bits are compared: 0600
    // for the context, 0644 for the policy.
    for (const auto& [file, mode] : {std::pair{"/marl/context/product-1.json", 0600u},
                                     std::pair{"/marl/policy/product-1.json", 0644u}}) {
        struct stat info {};
        ASSERT_EQ(0, ::stat((root() + file).c_str(), &info)) << file;
        EXPECT_EQ(mode, info.st_mode & 0777) << file;
    }
}

// Text nested deeper than the parser's limit is refused (the tool and the server fail, neither
// crashes); text at the limit is kept.
TEST_F(MarlServerTest, DocumentsNestedTooDeeplyAreRefusedWithoutCrashing) {
    // nested(n) is an object whose value is n-1 nested arrays, n levels deep in all. For example,
    // nested(3) is {"a":[[]]}, and nested(100000) is 5 + 199998 + 1 = 200004 bytes.
    const auto nested = [](size_t levels) {
        return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    std::ofstream(root() + "/deep.json") << nested(100000);
    // 256 levels is the depth that must still be accepted.
    std::ofstream(root() + "/limit.json") << nested(256);
    EXPECT_EQ(1, RunTool({"policy", "set", "deep", root() + "/deep.json"}));
    // nested(60000) is 5 + 119998 + 1 = 120004 bytes, passed as a single command-line argument.
    EXPECT_EQ(1, RunTool({"context", "set", "deep", nested(60000)}));  // one argument's most
    EXPECT_EQ(0, RunTool({"policy", "set", "limit", root() + "/limit.json"}));

    // A deep document placed in the store by other means fails on reading.
    std::filesystem::create_directories(root() + "/marl/policy");
    // Copying the file straight into the store skips the tool's checks. The reading paths must
    // therefore reject the depth themselves: the tool exits with 1 and the server answers
    // E_INVALIDARG.
    std::filesystem::copy_file(root() + "/deep.json", root() + "/marl/policy/deep.json");
    EXPECT_EQ(1, RunTool({"policy", "get", "deep", "a"}));
    Bstr app(u"deep");
    Bstr path(u"a");
    Bstr value;
    EXPECT_EQ(E_INVALIDARG, service->GetPolicyItem(app.value, path.value, &value.value));
}

// Ids with a path separator, a leading dot or a space are refused by the tool's cache set and get
// and by SetDataForLocalService. The empty list afterwards shows that no entry was created.
TEST_F(MarlServerTest, CacheRefusesTheIdsTheOtherVerbsRefuse) {
    for (const char* bad : {"../../x", "a/b", ".hidden", "x y"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(1, RunTool({"cache", "set", bad, "k", "v"}));
        EXPECT_EQ(1, RunTool({"cache", "get", bad, "k"}));
        // Widening each byte gives the right UTF-16 text because every id here is ASCII.
        const std::u16string wide(bad, bad + std::strlen(bad));
        Bstr app(wide.c_str());
        Bstr key(u"k");
        Bstr data(u"v");
        EXPECT_EQ(E_INVALIDARG, cache->SetDataForLocalService(app.value, key.value, data.value));
    }
    std::string listed;
    ASSERT_EQ(0, RunTool({"cache", "list"}, &listed));
    EXPECT_EQ("", listed);
}

TEST_F(MarlServerTest, ApplicationIdsThatAreNoFileNamesAreRefusedWithErrorInfo) {
    // The empty id is among the refused ones here.
    for (const char16_t* bad : {u"../etc", u"a/b", u"", u".hidden", u"x y"}) {
        Bstr app(bad);
        Bstr path(u"a");
        Bstr value;
        // Clearing the thread's error object ensures any description found afterwards comes from
        // this call.
        SetErrorInfo(0, nullptr);
        EXPECT_EQ(E_INVALIDARG, service->GetPolicyItem(app.value, path.value, &value.value));
        // A refused call leaves the out parameter null.
        EXPECT_EQ(nullptr, value.value);
        EXPECT_NE(std::u16string::npos, ErrorDescription().find(u"application id"));
    }
}

// Each of the three methods answers E_POINTER for a null out parameter instead of writing through
// it.
TEST_F(MarlServerTest, NullOutParametersGiveEPointer) {
    Bstr app(kAppId);
    EXPECT_EQ(E_POINTER, service->GetPolicy(app.value, nullptr));
    EXPECT_EQ(E_POINTER, service->GetClientId(app.value, nullptr));
    EXPECT_EQ(E_POINTER, cache->GetData(app.value, app.value, nullptr));
}

// The reserved entries answer E_NOTIMPL. The shared out parameter stays null across every call, so
// none of them writes it.
TEST_F(MarlServerTest, UnusedSlotsAnswerNotImplemented) {
    Bstr a(u"a");
    Bstr out;
    EXPECT_EQ(E_NOTIMPL, service->Reserved5());
    EXPECT_EQ(E_NOTIMPL, service->Reserved9());
    EXPECT_EQ(E_NOTIMPL, service->Reserved11());
    EXPECT_EQ(E_NOTIMPL, service->Reserved12(a.value, a.value, a.value, &out.value));
    EXPECT_EQ(E_NOTIMPL, service->Reserved14(a.value, a.value, &out.value));
    EXPECT_EQ(E_NOTIMPL, service->Reserved15(a.value, &out.value));
    EXPECT_EQ(E_NOTIMPL, service->Reserved17());
    EXPECT_EQ(E_NOTIMPL, cache->Reserved3());
    EXPECT_EQ(E_NOTIMPL, cache->Reserved7(a.value, a.value, &out.value));
    EXPECT_EQ(E_NOTIMPL, cache->Reserved9());
    EXPECT_EQ(nullptr, out.value);
}

// Only the service object is queried. It reports error-info support for IMarlService (S_OK) but
// not for the cache interface (S_FALSE).
TEST_F(MarlServerTest, ObjectsSupportErrorInfoForTheirInterface) {
    ISupportErrorInfo* support = nullptr;
    ASSERT_EQ(S_OK,
              service->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)));
    EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(IID_IMarlService));
    EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(IID_IMarlGenericCacheObject));
    support->Release();
}

// A second write under the same application and key replaces the first. An absent key gives
// ERROR_NOT_FOUND together with an error description.
TEST_F(MarlServerTest, CacheKeepsTheLastTextPerApplicationAndKey) {
    Bstr app(kAppId);
    Bstr key(u"local.hobrin");
    Bstr other(u"Marl_Cohort_V1");
    Bstr first(u"{\"last_cadencecall_status\":false}");
    Bstr second(u"{\"last_cadencecall_status\":true}");
    Bstr data;
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND),
              cache->GetData(app.value, key.value, &data.value));
    EXPECT_NE(u"", ErrorDescription());
    ASSERT_EQ(S_OK, cache->SetDataForLocalService(app.value, key.value, first.value));
    ASSERT_EQ(S_OK, cache->SetDataForLocalService(app.value, key.value, second.value));
    ASSERT_EQ(S_OK, cache->GetData(app.value, key.value, &data.value));
    EXPECT_EQ(second.Text(), data.Text());
    Bstr missing;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND),
              cache->GetData(app.value, other.value, &missing.value));
    // A key with SQL in it is only a key.
    Bstr tricky(u"x' OR '1'='1");
    // The key containing quotes behaves like any other absent key.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND),
              cache->GetData(app.value, tricky.value, &missing.value));
    std::string listed;
    // The tool reads the same store the server wrote to, and prints the value with a trailing
    // newline.
    ASSERT_EQ(0, RunTool({"cache", "get", "5b0f3c2e-8a47-4d61-9c3e-2f7a1b6d4e90", "local.hobrin"},
                         &listed));
    EXPECT_EQ("{\"last_cadencecall_status\":true}\n", listed);
}

// Each accepted event becomes one compact line. Whitespace and the raw line break between members
// are removed, while the escaped \n inside the string value stays as backslash and n.
TEST_F(MarlServerTest, ReportEventAppendsOneCompactLinePerEvent) {
    Bstr first(u"{\"event\": {\"EventType\": \"Exception\",\n \"x\": \"a\\nb\"}}");
    Bstr second(u"{\"event\":{\"EventType\":\"Log\"}}");
    ASSERT_EQ(S_OK, service->ReportEvent(first.value));
    ASSERT_EQ(S_OK, service->ReportEvent(second.value));
    Bstr broken(u"{\"event\":");
    SetErrorInfo(0, nullptr);
    // Incomplete JSON is refused with E_INVALIDARG and a description that mentions "not valid
    // JSON".
    EXPECT_EQ(E_INVALIDARG, service->ReportEvent(broken.value));
    EXPECT_NE(std::u16string::npos, ErrorDescription().find(u"not valid JSON"));
    // An event the outbox could not hold as JSON (infinity) is refused, not cut short.
    Bstr huge(u"{\"event\":{\"n\":1941110001e300}}");
    EXPECT_EQ(E_INVALIDARG, service->ReportEvent(huge.value));
    std::string outbox;
    // The outbox holds only the two accepted events, in the order they were reported.
    ASSERT_EQ(0, RunTool({"outbox"}, &outbox));
    EXPECT_EQ(
        "{\"event\":{\"EventType\":\"Exception\",\"x\":\"a\\nb\"}}\n"
        "{\"event\":{\"EventType\":\"Log\"}}\n",
        outbox);
}

// Before any appinfo is stored, the client id is empty and GetAppInfo answers ERROR_NOT_FOUND.
TEST_F(MarlServerTest, AppInfoAndClientIdComeFromTheStoredInformation) {
    Bstr app(kAppId);
    Bstr clientId;
    ASSERT_EQ(S_OK, service->GetClientId(app.value, &clientId.value));
    EXPECT_EQ(u"", clientId.Text());
    Bstr request(u"{\"application_id\":\"5b0f3c2e-8a47-4d61-9c3e-2f7a1b6d4e90\", \"op\":\"get\"}");
    Bstr reply;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND),
              service->GetAppInfo(request.value, &reply.value));

    // The tool stores a device id and one service=url pair. GetAppInfo then answers a one-element
    // array holding deviceid and urls, and GetClientId answers the device id.
    ASSERT_EQ(0, RunTool({"appinfo", "set", "device-7",
                          "Marl_Farrow_Messaging_V3=https://127.0.0.1:8443/api/"}));
    ASSERT_EQ(S_OK, service->GetAppInfo(request.value, &reply.value));
    EXPECT_EQ(
        u"[{\"deviceid\":\"device-7\",\"urls\":[{\"service_name\":\"Marl_Farrow_Messaging_V3\","
        u"\"primary_url\":\"https://127.0.0.1:8443/api/\"}]}]",
        reply.Text());
    Bstr id;
    ASSERT_EQ(S_OK, service->GetClientId(app.value, &id.value));
    EXPECT_EQ(u"device-7", id.Text());

    // A request whose op is not "get" is refused with E_INVALIDARG.
    Bstr wrongOp(u"{\"op\":\"set\"}");
    Bstr none;
    EXPECT_EQ(E_INVALIDARG, service->GetAppInfo(wrongOp.value, &none.value));
}

TEST_F(MarlServerTest, ClientIdSitsInSlotSixteen) {
    // Only a device id is stored, without any service urls.
    ASSERT_EQ(0, RunTool({"appinfo", "set", "device-16"}));
    using Method = HRESULT (*)(IMarlService*, BSTR, BSTR*);
    // A COM interface pointer points to a pointer to its table of functions. Entry 16 is counted
    // from IUnknown's three entries at 0 to 2, so this calls the method by position and expects
    // GetClientId's behaviour.
    Method slot16 = (*reinterpret_cast<Method**>(service))[16];
    Bstr app(kAppId);
    Bstr id;
    ASSERT_EQ(S_OK, slot16(service, app.value, &id.value));
    EXPECT_EQ(u"device-16", id.Text());
}

// Before each test, stores a token table holding an app key, a shared key and two name/value rows.
class MarlTokenTest : public MarlServerTest {
protected:
    void SetUp() override {
        MarlServerTest::SetUp();
        WriteFile("tokens-in.json",
                  R"({"appkey":"0123456789ABCDEF0123456789ABCDEFZEL","sharedkey":"c2hhcmVk",)"
                  R"("tokens":[["token-a","value-a"],["token-b","value-b"]]})");
        ASSERT_EQ(0, RunTool({"tokens", "set", root() + "/tokens-in.json"}));
    }
    // Splices the two keys into the request text as they are, with fixed method, security_version
    // and security_type.
    HRESULT Get(const char16_t* appKey, const char16_t* sharedKey, SAFEARRAY** tokens) {
        std::u16string text = u"{\"method\": \"get\",\"appkey\":\"" + std::u16string(appKey) +
                              u"\",\"sharedkey\":\"" + sharedKey +
                              u"\",\"security_version\":\"V1\",\"security_type\":\"1\"}";
        Bstr request(text.c_str());
        return service->GetTokens(request.value, tokens);
    }
};

TEST_F(MarlTokenTest, TheTableIsReadableOnlyByItsOwner) {
    struct stat info {};
    ASSERT_EQ(0, ::stat((root() + "/marl/tokens.json").c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
}

// The answer is a two-dimensional SAFEARRAY with bounds 0..1 in both dimensions. As the checks
// show, index[0] picks the name (0) or the value (1), and index[1] picks the row, so {1,1} is
// value-b and {0,1} is token-b.
TEST_F(MarlTokenTest, TheRightKeysGetRowsOfNameAndValue) {
    SAFEARRAY* tokens = nullptr;
    ASSERT_EQ(S_OK, Get(u"0123456789ABCDEF0123456789ABCDEFZEL", u"c2hhcmVk", &tokens));
    ASSERT_NE(nullptr, tokens);
    EXPECT_EQ(2u, SafeArrayGetDim(tokens));
    LONG lower = -1;
    LONG upper = -1;
    SafeArrayGetLBound(tokens, 1, &lower);
    SafeArrayGetUBound(tokens, 1, &upper);
    EXPECT_EQ(0, lower);
    EXPECT_EQ(1, upper);
    SafeArrayGetLBound(tokens, 2, &lower);
    SafeArrayGetUBound(tokens, 2, &upper);
    EXPECT_EQ(0, lower);
    EXPECT_EQ(1, upper);
    LONG index[2] = {1, 1};
    Bstr value;
    ASSERT_EQ(S_OK, SafeArrayGetElement(tokens, index, &value.value));
    EXPECT_EQ(u"value-b", value.Text());
    index[0] = 0;
    Bstr name;
    ASSERT_EQ(S_OK, SafeArrayGetElement(tokens, index, &name.value));
    EXPECT_EQ(u"token-b", name.Text());
    // The caller owns the array and must destroy it. The fetched BSTRs are copies that Bstr frees.
    SafeArrayDestroy(tokens);
}

TEST_F(MarlTokenTest, WrongKeysAreRefused) {
    SAFEARRAY* tokens = nullptr;
    SetErrorInfo(0, nullptr);
    // The app key differs only in its last character here. An empty shared key or a truncated app
    // key is refused the same way, and the out parameter stays null.
    EXPECT_EQ(E_ACCESSDENIED, Get(u"0123456789ABCDEF0123456789ABCDEFZEX", u"c2hhcmVk", &tokens));
    EXPECT_EQ(nullptr, tokens);
    EXPECT_NE(u"", ErrorDescription());
    EXPECT_EQ(E_ACCESSDENIED, Get(u"0123456789ABCDEF0123456789ABCDEFZEL", u"", &tokens));
    EXPECT_EQ(E_ACCESSDENIED, Get(u"0123456789ABCDEF0123456789ABCDEFZE", u"c2hhcmVk", &tokens));
}

// The second process: reads the cache item that the parent wrote, through COM.
TEST_F(MarlServerTest, ChildReadsTheCacheItem) {
    // EnterChild answers null unless the process was started by RunChildTest, so an ordinary run
    // skips this test.
    const char* expected = marltest::EnterChild();
    if (expected == nullptr) {
        GTEST_SKIP() << "runs only as the second process of CacheItemsCrossProcesses";
    }
    Bstr app(kAppId);
    Bstr key(u"Marl_Cohort_V1");
    Bstr data;
    ASSERT_EQ(S_OK, cache->GetData(app.value, key.value, &data.value));
    // The value read in this process must equal the text the parent handed over through the
    // environment.
    EXPECT_EQ(std::string(expected), marltest::Narrow(data.Text()));
}

TEST_F(MarlServerTest, CacheItemsCrossProcesses) {
    Bstr app(kAppId);
    Bstr key(u"Marl_Cohort_V1");
    // RunChildTest wraps this text in single quotes for the shell, so the text must contain none,
    // and this one does not.
    Bstr data(u"{\"old\":\"{id:17,name:seventeen}\"}");
    ASSERT_EQ(S_OK, cache->SetDataForLocalService(app.value, key.value, data.value));
    // std::system answers the wait status, which is 0 only when the child exits with 0, meaning
    // its one filtered test passed.
    EXPECT_EQ(0, marltest::RunChildTest("MarlServerTest.ChildReadsTheCacheItem", root(),
                                        marltest::Narrow(data.Text())));
}

}  // namespace
