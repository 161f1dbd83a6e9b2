/*
 * Tests GetMarlLocalCacheData and GetLastCadenceCallStatus against ScriptedCache, a cache client
 * whose HRESULTs and returned item are set by each test. The cache records every call and the app
 * id and key it was asked for, so tests can check what was requested and whether the cache was
 * reached at all. Both functions initialise the cache object and then read the item. A failure in
 * InitObject gives 12 and a failure in GetData gives 1359.
 */
#include "messaging/utilities/MarlLocalCache.h"

#include <gtest/gtest.h>

#include <optional>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"

namespace {

using ETWLogging::LevelError;

// A cache client that answers from a script instead of COM.
class ScriptedCache : public Ostrand::MarlGenericCacheObjectAPI {
public:
    HRESULT initResult = S_OK;
    HRESULT dataResult = S_OK;
    std::optional<std::u16string> item;  // nullopt: no text returned
    // Counts InitObject and GetData calls together.
    int calls = 0;
    std::u16string askedApp;
    std::u16string askedKey;

    HRESULT InitObject() override {
        ++calls;
        return initResult;
    }
    HRESULT GetData(BSTR appId, BSTR serviceKey, BSTR* data) override {
        ++calls;
        askedApp = std::u16string(appId, SysStringLen(appId));
        askedKey = std::u16string(serviceKey, SysStringLen(serviceKey));
        *data = item ? SysAllocStringLen(item->data(), static_cast<UINT>(item->size())) : nullptr;
        return dataResult;
    }
};

TEST(MarlLocalCacheTest, ReadsOneItem) {
    auto cache = std::make_shared<ScriptedCache>();
    cache->item = u"{\"x\":1}";
    std::u16string data;
    EXPECT_EQ(0u, Messaging::Utilities::GetMarlLocalCacheData(u"app", u"key", data, cache));
    EXPECT_EQ(u"{\"x\":1}", data);
    EXPECT_EQ(u"app", cache->askedApp);
    EXPECT_EQ(u"key", cache->askedKey);

    // A null result overwrites the old text with an empty one and still counts as success.
    cache->item.reset();  // no text counts as empty
    data = u"old";
    EXPECT_EQ(0u, Messaging::Utilities::GetMarlLocalCacheData(u"app", u"key", data, cache));
    EXPECT_EQ(u"", data);
}

TEST(MarlLocalCacheTest, FailuresOfTheCacheObject) {
    ETWLogging::testing::LogCapture log;
    auto cache = std::make_shared<ScriptedCache>();
    cache->initResult = E_UNEXPECTED;
    std::u16string data = u"old";
    // An InitObject failure is logged with its HRESULT in hex, and GetData is never called, so
    // calls stays at 1.
    EXPECT_EQ(12u, Messaging::Utilities::GetMarlLocalCacheData(u"app", u"key", data, cache));
    EXPECT_TRUE(
        log.Contains(LevelError, u"MarlGenericCacheObjectAPI::InitObject() failed 8000ffff"));
    EXPECT_EQ(1, cache->calls);

    cache->initResult = S_OK;
    cache->dataResult = E_FAIL;
    // A GetData failure leaves the caller's text unchanged.
    EXPECT_EQ(1359u, Messaging::Utilities::GetMarlLocalCacheData(u"app", u"key", data, cache));
    EXPECT_TRUE(log.Contains(LevelError, u"MarlGenericCacheObjectAPI::GetData failed 80004005"));
    EXPECT_EQ(u"old", data);
}

struct CadenceCase {
    const char* name;
    HRESULT initResult;
    HRESULT dataResult;
    std::optional<std::u16string> item;
    DWORD expected;
    bool expectedStatus;  // the caller starts from false
    const char16_t* errorLog;
};

class CadenceStatusTest : public ::testing::TestWithParam<CadenceCase> {};

TEST_P(CadenceStatusTest, ReadsTheLastCadenceStatus) {
    const CadenceCase& c = GetParam();
    ETWLogging::testing::LogCapture log;
    auto cache = std::make_shared<ScriptedCache>();
    cache->initResult = c.initResult;
    cache->dataResult = c.dataResult;
    cache->item = c.item;
    bool status = false;
    EXPECT_EQ(c.expected, Messaging::Utilities::GetLastCadenceCallStatus(u"app-7", status, cache));
    EXPECT_EQ(c.expectedStatus, status);
    if (c.errorLog != nullptr) {
        EXPECT_TRUE(log.Contains(LevelError, c.errorLog));
    }
    // The key and app are checked only when InitObject succeeds, because a failed init asks for
    // nothing.
    if (c.initResult == S_OK) {
        EXPECT_EQ(u"local.hobrin", cache->askedKey);
        EXPECT_EQ(u"app-7", cache->askedApp);
    }
}

// The status becomes true only when the item is a JSON object whose last_cadencecall_status is the
// boolean true. A missing, non-object or unparsable item gives 13, and a member of another type,
// or no member at all, gives 30.
INSTANTIATE_TEST_SUITE_P(
    Items, CadenceStatusTest,
    ::testing::Values(
        CadenceCase{"True", S_OK, S_OK, u"{\"last_cadencecall_status\":true}", 0, true, nullptr},
        CadenceCase{"False", S_OK, S_OK, u"{\"last_cadencecall_status\":false}", 0, false, nullptr},
        CadenceCase{"NoCacheObject", E_FAIL, S_OK, std::nullopt, 12, false, nullptr},
        CadenceCase{"NotReadable", S_OK, E_FAIL, std::nullopt, 1359, false, nullptr},
        CadenceCase{"NoItem", S_OK, S_OK, std::nullopt, 13, false, u"Json parse failed"},
        CadenceCase{"NotJson", S_OK, S_OK, u"true", 13, false, u"Json parse failed"},
        CadenceCase{"Array", S_OK, S_OK, u"[true]", 13, false, u"Json parse failed"},
        CadenceCase{"TextTrue", S_OK, S_OK, u"{\"last_cadencecall_status\":\"true\"}", 30, false,
                    u"Unable to get the value of LAST_CADENCE_STATUS_REG_VALUE"},
        CadenceCase{"Number", S_OK, S_OK, u"{\"last_cadencecall_status\":1}", 30, false,
                    u"Unable to get the value of LAST_CADENCE_STATUS_REG_VALUE"},
        CadenceCase{"Missing", S_OK, S_OK, u"{\"other\":true}", 30, false,
                    u"Unable to get the value of LAST_CADENCE_STATUS_REG_VALUE"}),
    [](const auto& info) { return info.param.name; });

TEST(CadenceStatusEmptyIdTest, RefusedWithoutAskingTheCache) {
    ETWLogging::testing::LogCapture log;
    auto cache = std::make_shared<ScriptedCache>();
    bool status = true;
    // An empty app id is refused with 87 before the cache is touched, and the status keeps its
    // earlier value of true.
    EXPECT_EQ(87u, Messaging::Utilities::GetLastCadenceCallStatus(u"", status, cache));
    EXPECT_TRUE(status);
    EXPECT_EQ(0, cache->calls);
    EXPECT_TRUE(log.Contains(LevelError, u"GetLastCadenceCallStatus appID is empty"));
}

}  // namespace
