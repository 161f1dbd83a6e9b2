/*
 * Checks the analytics COM server and its command-line tool on a fresh machine with the server
 * registered. Each fixture test starts COM, obtains one server object through the secure class
 * factory and sends events whose outcome is read back from the outbox file. Further tests call the
 * library's DllGetClassObject directly, and drive the tool's outbox, register and unregister verbs
 * as a child process.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>

#include <oleauto.h>

#include "AnalyticsOutbox.h"
#include "AnalyticsTestSupport.h"
#include "analytics_server.h"

namespace {

using analyticstest::AnalyticsMachineTest;
using analyticstest::RunTool;

// COM on the test thread and one server object made through the secure class factory.
class AnalyticsServerTest : public AnalyticsMachineTest {
protected:
    void SetUp() override {
        // A multithreaded apartment is started before Serve() registers the server, so every later
        // COM call on this thread runs inside it.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        Serve();
    }
    // The server object is released before CoUninitialize, because COM must still be running when
    // the object's last reference goes.
    void TearDown() override {
        if (server_ != nullptr) {
            server_->Release();
        }
        CoUninitialize();
    }

    // Creates the server once, on first use, through IQnClassFactory. Plain CoCreateInstance does
    // not work for this class, as PlainCreationFindsNoClassFactory shows.
    IAnalyticsServer* Server() {
        if (server_ == nullptr) {
            IQnClassFactory* factory = nullptr;
            EXPECT_EQ(CoGetClassObject(CLSID_AnalyticsServer, CLSCTX_INPROC_SERVER, nullptr,
                                       IID_IQnClassFactory, reinterpret_cast<void**>(&factory)),
                      S_OK);
            if (factory != nullptr) {
                EXPECT_EQ(factory->CreateInstance(IID_IAnalyticsServer,
                                                  reinterpret_cast<void**>(&server_)),
                          S_OK);
                factory->Release();
            }
        }
        return server_;
    }

    // The event is copied with its explicit length rather than up to a terminator, so any
    // char16_t, such as a lone surrogate, reaches the server unchanged. Empty strings fill the
    // other two arguments.
    HRESULT Track(const std::u16string& json) {
        BSTR empty = SysAllocString(u"");
        BSTR event = SysAllocStringLen(json.data(), static_cast<UINT>(json.size()));
        const HRESULT hr = Server()->TrackEvent(empty, event, empty);
        SysFreeString(event);
        SysFreeString(empty);
        return hr;
    }

private:
    IAnalyticsServer* server_ = nullptr;
};

TEST_F(AnalyticsServerTest, EachEventIsAppendedAsOneLineExactlyAsGiven) {
    ASSERT_EQ(Track(u"{\"a\":\"x\\/y\",\"b\":\"\\u007F\"}"), S_OK);
    // Each line-break character becomes a space, which keeps one event on one line. The "\n" and
    // two spaces give three spaces, and "\r\n" gives two.
    ASSERT_EQ(Track(u"{\n  \"c\": \"2\"\r\n}"), S_OK);
    EXPECT_EQ(OutboxLines(), (std::vector<std::string>{"{\"a\":\"x\\/y\",\"b\":\"\\u007F\"}",
                                                       "{   \"c\": \"2\"  }"}));
}

TEST_F(AnalyticsServerTest, TextIsStoredAsUtf8AndAnUnpairedSurrogateAsReplacement) {
    ASSERT_EQ(Track(u"{\"k\":\"\u00E9\U0001F600\"}"), S_OK);
    // 0xD800 has no low surrogate after it, so it cannot be paired; it is stored as the
    // replacement character.
    ASSERT_EQ(Track(std::u16string(u"{\"k\":\"") + char16_t(0xD800) + u"\"}"), S_OK);
    EXPECT_EQ(OutboxLines(), (std::vector<std::string>{"{\"k\":\"\xC3\xA9\xF0\x9F\x98\x80\"}",
                                                       "{\"k\":\"\xEF\xBF\xBD\"}"}));
}

TEST_F(AnalyticsServerTest, EventThatIsNotAJsonObjectIsRefusedAndNothingIsWritten) {
    // These cover an empty string, an unclosed object, an array, a string, an object with trailing
    // text, and null.
    for (const char16_t* bad : {u"", u"{", u"[1,2]", u"\"text\"", u"{\"a\":1} {}", u"null"}) {
        EXPECT_EQ(Track(bad), E_INVALIDARG)
            << std::string(bad, bad + std::char_traits<char16_t>::length(bad));
    }
    EXPECT_EQ(Server()->TrackEvent(nullptr, nullptr, nullptr), E_INVALIDARG);
    // A refused event does not even create the outbox file.
    EXPECT_FALSE(OutboxExists());
}

TEST_F(AnalyticsServerTest, PlainCreationFindsNoClassFactory) {
    IUnknown* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_AnalyticsServer, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
}

TEST_F(AnalyticsServerTest, OlderSecureFactoryInterfaceIsOfferedToo) {
    IQnClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_AnalyticsServer, CLSCTX_INPROC_SERVER, nullptr,
                               IID_IQnClassFactory_PreComponentization,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    // This factory also refuses to hand out the ordinary IClassFactory interface.
    IUnknown* object = nullptr;
    EXPECT_EQ(factory->CreateInstance(IID_IClassFactory, reinterpret_cast<void**>(&object)),
              E_NOINTERFACE);
    factory->Release();
}

TEST(AnalyticsServerLibraryTest, ServesOnlyItsOwnClass) {
    // The library is loaded on its own, outside COM, so its export can be called with any class
    // ID.
    void* library = ::dlopen(ZEL_PATH_AnalyticsServer, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto getClassObject =
        reinterpret_cast<LPFNGETCLASSOBJECT>(::dlsym(library, "DllGetClassObject"));
    ASSERT_NE(getClassObject, nullptr);
    // {0BADC0DE-0000-4000-8000-000000000001}
    const CLSID other = {0x0BADC0DE, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
    static int stale = 0;  // the out pointer is cleared on failure
    // Starts out non-null so the test can see the call reset it to null.
    IUnknown* factory = reinterpret_cast<IUnknown*>(&stale);
    EXPECT_EQ(getClassObject(other, IID_IQnClassFactory, reinterpret_cast<void**>(&factory)),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(factory, nullptr);
    // Even for its own class, the library offers only the secure factory interface.
    EXPECT_EQ(getClassObject(CLSID_AnalyticsServer, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
              E_NOINTERFACE);
    // A null out pointer is refused before any object is made.
    EXPECT_EQ(getClassObject(CLSID_AnalyticsServer, IID_IQnClassFactory, nullptr), E_POINTER);
    ::dlclose(library);
}

class AnalyticsToolTest : public AnalyticsMachineTest {};

TEST_F(AnalyticsToolTest, PrintsAndClearsTheOutbox) {
    // Starts as "x" so the test proves the tool overwrites it with the empty output.
    std::string output = "x";
    EXPECT_EQ(RunTool({"outbox"}, &output), 0);
    EXPECT_EQ(output, "");
    ASSERT_EQ(analytics::AppendEvent("{\"a\":\"1\"}"), S_OK);
    ASSERT_EQ(analytics::AppendEvent("{\"b\":\"2\"}"), S_OK);
    EXPECT_EQ(RunTool({"outbox"}, &output), 0);
    // Each stored event is printed on its own line, in the order appended.
    EXPECT_EQ(output, "{\"a\":\"1\"}\n{\"b\":\"2\"}\n");
    EXPECT_EQ(RunTool({"outbox", "clear"}), 0);
    EXPECT_EQ(RunTool({"outbox"}, &output), 0);
    EXPECT_EQ(output, "");
}

TEST_F(AnalyticsToolTest, UsageErrorsExitWith2) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"outbox", "wipe"}, {"register"}, {"frobnicate"}}) {
        EXPECT_EQ(RunTool(args), 2);
    }
    // A usage error gives 2, while a library that cannot be registered gives 1.
    EXPECT_EQ(RunTool({"register", root() + "/missing.so"}), 1);
}

TEST_F(AnalyticsToolTest, RegistrationWritesAndRemovesTheClassKey) {
    ASSERT_EQ(RunTool({"register", ZEL_PATH_AnalyticsServer}), 0);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT,
                            u"CLSID\\{E782BE15-9936-4A7F-8DF9-9AB95D229DF1}\\InprocServer32", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    char16_t path[1024] = {};
    // The size is in bytes (2048 here), and the zero-filled buffer keeps a terminator after the
    // value.
    DWORD size = sizeof path;
    EXPECT_EQ(
        RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(path), &size),
        ERROR_SUCCESS);
    RegCloseKey(key);
    const std::string expected = ZEL_PATH_AnalyticsServer;
    // The ASCII path is widened character by character to compare with the stored value.
    EXPECT_EQ(std::u16string(path), std::u16string(expected.begin(), expected.end()));

    // Unregistering removes the whole CLSID key, not just InprocServer32. A second unregister
    // still exits 0.
    ASSERT_EQ(RunTool({"unregister", ZEL_PATH_AnalyticsServer}), 0);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{E782BE15-9936-4A7F-8DF9-9AB95D229DF1}", 0,
                            KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RunTool({"unregister", ZEL_PATH_AnalyticsServer}), 0);
}

}  // namespace
