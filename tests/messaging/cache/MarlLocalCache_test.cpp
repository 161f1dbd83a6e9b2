/*
 * Tests the helpers that read and write one item of the Marl local cache, through a scripted
 * FakeMarlCache that answers with set HRESULTs and records the app and key asked, the text written
 * and the number of calls. GetMarlLocalCacheData and SetMarlLocalCacheData map init, read and
 * write failures to DWORD codes and log the HRESULT in hex. GetLastCadenceCallStatus reads the
 * JSON record under key local.hobrin, takes its boolean last_cadencecall_status and repairs a
 * damaged record by writing true; UpdateLastCadenceCallStatus rewrites that record and keeps its
 * other members. Each record written is read back so the reader and writer must agree.
 */
#include "messaging/cache/MarlLocalCache.h"

#include <gtest/gtest.h>

#include <optional>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "platformclient/testing/FakeMarlCache.h"

namespace {

using ETWLogging::LevelError;

using ScriptedCache = Ostrand::testing::FakeMarlCache;

TEST(MarlLocalCacheTest, ReadsOneItem) {
    auto cache = std::make_shared<ScriptedCache>();
    cache->item = u"{\"x\":1}";
    std::u16string data;
    // The app and key reach the cache unchanged, and success returns 0.
    EXPECT_EQ(0u, Messaging::Utilities::GetMarlLocalCacheData(u"app", u"key", data, cache));
    EXPECT_EQ(u"{\"x\":1}", data);
    EXPECT_EQ(u"app", cache->askedApp);
    EXPECT_EQ(u"key", cache->askedKey);

    // With no text and S_OK the result is an empty string, not the old contents of data.
    cache->item.reset();  // no text counts as empty
    data = u"old";
    EXPECT_EQ(0u, Messaging::Utilities::GetMarlLocalCacheData(u"app", u"key", data, cache));
    EXPECT_EQ(u"", data);
}

// A failed init returns 12; a failed GetData returns 1359 and leaves data as it was. The logged
// hex is the HRESULT itself: E_UNEXPECTED 8000ffff, E_FAIL 80004005.
TEST(MarlLocalCacheTest, FailuresOfTheCacheObject) {
    ETWLogging::testing::LogCapture log;
    auto cache = std::make_shared<ScriptedCache>();
    cache->initResult = E_UNEXPECTED;
    std::u16string data = u"old";
    EXPECT_EQ(12u, Messaging::Utilities::GetMarlLocalCacheData(u"app", u"key", data, cache));
    EXPECT_TRUE(
        log.Contains(LevelError, u"MarlGenericCacheObjectAPI::InitObject() failed 8000ffff"));
    // The failed init ends the attempt after a single recorded call.
    EXPECT_EQ(1, cache->calls);

    cache->initResult = S_OK;
    cache->dataResult = E_FAIL;
    EXPECT_EQ(1359u, Messaging::Utilities::GetMarlLocalCacheData(u"app", u"key", data, cache));
    EXPECT_TRUE(log.Contains(LevelError, u"MarlGenericCacheObjectAPI::GetData failed 80004005"));
    EXPECT_EQ(u"old", data);

    // Nothing stored under the key is told from a failed read, and is no error: the cache's
    // answer is a detail, and what happened is said at information.
    log.Clear();
    // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) is 0x80070490, and the return 1168 is its Win32 code
    // 0x490; data again stays as it was.
    cache->dataResult = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    EXPECT_EQ(1168u, Messaging::Utilities::GetMarlLocalCacheData(u"app", u"key", data, cache));
    EXPECT_EQ(u"old", data);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelNormal,
                             u"MarlGenericCacheObjectAPI::GetData failed 80070490"));
    // The GetData message appears only at LevelNormal, never at information or error.
    for (const DWORD level : {ETWLogging::LevelInformation, LevelError}) {
        EXPECT_FALSE(log.Contains(level, u"GetData failed"));
    }
    // The information line names the key and app that were passed, here 'key' and 'app'.
    EXPECT_TRUE(log.Contains(ETWLogging::LevelInformation,
                             u"Nothing is stored yet under key for app: a first run"));
}

// A null errorLog skips the error-log check.
struct CadenceCase {
    const char* name;
    HRESULT initResult;
    HRESULT dataResult;
    std::optional<std::u16string> item;
    DWORD expected;
    bool expectedStatus;  // the caller starts from false
    const char16_t* errorLog;
    // A damaged record is repaired as an update repairs it, with the status an unreadable one
    // counts as (true); a missing one is not written.
    std::optional<std::u16string> repaired = std::nullopt;
};

class CadenceStatusTest : public ::testing::TestWithParam<CadenceCase> {};

TEST_P(CadenceStatusTest, ReadsTheLastCadenceStatus) {
    const CadenceCase& c = GetParam();
    ETWLogging::testing::LogCapture log;
    auto cache = std::make_shared<ScriptedCache>();
    cache->initResult = c.initResult;
    cache->dataResult = c.dataResult;
    cache->item = c.item;
    // Every failure case expects false, so failures must leave the status alone.
    bool status = false;
    EXPECT_EQ(c.expected, Messaging::Utilities::GetLastCadenceCallStatus(u"app-7", status, cache));
    EXPECT_EQ(c.expectedStatus, status);
    if (c.errorLog != nullptr) {
        EXPECT_TRUE(log.Contains(LevelError, c.errorLog));
    }
    // Key and app are checked only when init succeeded.
    if (c.initResult == S_OK) {
        EXPECT_EQ(u"local.hobrin", cache->askedKey);
        EXPECT_EQ(u"app-7", cache->askedApp);
    }
    // written must match exactly: nullopt means no write happened.
    EXPECT_EQ(c.repaired, cache->written);
    // The repair line carries the return code, 13 for a parse failure and 30 for a missing or
    // non-boolean member, and must appear exactly when a repair is expected.
    EXPECT_EQ(c.repaired.has_value(),
              log.Contains(LevelError, u"The stored last cadence record is unreadable (error " +
                                           std::u16string(c.expected == 13 ? u"13" : u"30") +
                                           u"): counted as success and repaired"));
    // Reading the repaired text back gives 0 and true.
    if (c.repaired) {
        // Read again, the repaired record says true.
        cache->item = c.repaired;
        status = false;
        EXPECT_EQ(0u, Messaging::Utilities::GetLastCadenceCallStatus(u"app-7", status, cache));
        EXPECT_TRUE(status);
    }
}

// No text, non-JSON, an array root and control-character garbage return 13; an object whose member
// is a string, a number or absent returns 30. Every repair writes true, 'Missing' keeping the
// other member with the status appended after it, while 'NoItem' fails to parse yet writes
// nothing. Init, read and not-found failures return 12, 1359 and 1168 with no repair.
INSTANTIATE_TEST_SUITE_P(
    Items, CadenceStatusTest,
    ::testing::Values(
        CadenceCase{"True", S_OK, S_OK, u"{\"last_cadencecall_status\":true}", 0, true, nullptr},
        CadenceCase{"False", S_OK, S_OK, u"{\"last_cadencecall_status\":false}", 0, false, nullptr},
        CadenceCase{"NoCacheObject", E_FAIL, S_OK, std::nullopt, 12, false, nullptr},
        CadenceCase{"NotReadable", S_OK, E_FAIL, std::nullopt, 1359, false, nullptr},
        CadenceCase{"NothingStored", S_OK, HRESULT_FROM_WIN32(ERROR_NOT_FOUND), std::nullopt, 1168,
                    false, nullptr},
        CadenceCase{"NoItem", S_OK, S_OK, std::nullopt, 13, false, u"Json parse failed"},
        CadenceCase{"NotJson", S_OK, S_OK, u"true", 13, false, u"Json parse failed",
                    u"{\"last_cadencecall_status\":true}"},
        CadenceCase{"Array", S_OK, S_OK, u"[true]", 13, false, u"Json parse failed",
                    u"{\"last_cadencecall_status\":true}"},
        CadenceCase{"Garbage", S_OK, S_OK, u"\u0001{\"last_cadence", 13, false,
                    u"Json parse failed", u"{\"last_cadencecall_status\":true}"},
        CadenceCase{"TextTrue", S_OK, S_OK, u"{\"last_cadencecall_status\":\"true\"}", 30, false,
                    u"Unable to get the value of LAST_CADENCE_STATUS_REG_VALUE",
                    u"{\"last_cadencecall_status\":true}"},
        CadenceCase{"Number", S_OK, S_OK, u"{\"last_cadencecall_status\":1}", 30, false,
                    u"Unable to get the value of LAST_CADENCE_STATUS_REG_VALUE",
                    u"{\"last_cadencecall_status\":true}"},
        CadenceCase{"Missing", S_OK, S_OK, u"{\"other\":true}", 30, false,
                    u"Unable to get the value of LAST_CADENCE_STATUS_REG_VALUE",
                    u"{\"other\":true,\"last_cadencecall_status\":true}"}),
    [](const auto& info) { return info.param.name; });

// An empty app id returns 87, leaves status true, never calls the cache and logs an error.
TEST(CadenceStatusEmptyIdTest, RefusedWithoutAskingTheCache) {
    ETWLogging::testing::LogCapture log;
    auto cache = std::make_shared<ScriptedCache>();
    bool status = true;
    EXPECT_EQ(87u, Messaging::Utilities::GetLastCadenceCallStatus(u"", status, cache));
    EXPECT_TRUE(status);
    EXPECT_EQ(0, cache->calls);
    EXPECT_TRUE(log.Contains(LevelError, u"GetLastCadenceCallStatus appID is empty"));
}

// The text is written unchanged under the key; E_ACCESSDENIED gives 1359 with 80070005 logged, and
// a failed init gives 12.
TEST(MarlLocalCacheTest, WritesOneItem) {
    ETWLogging::testing::LogCapture log;
    auto cache = std::make_shared<ScriptedCache>();
    EXPECT_EQ(0u, Messaging::Utilities::SetMarlLocalCacheData(u"app", u"key", u"{}", cache));
    EXPECT_EQ(u"{}", cache->written);
    EXPECT_EQ(u"key", cache->askedKey);

    cache->setResult = E_ACCESSDENIED;
    EXPECT_EQ(1359u, Messaging::Utilities::SetMarlLocalCacheData(u"app", u"key", u"{}", cache));
    EXPECT_TRUE(log.Contains(LevelError,
                             u"MarlGenericCacheObjectAPI::SetDataForLocalService failed 80070005"));
    cache->initResult = E_FAIL;
    EXPECT_EQ(12u, Messaging::Utilities::SetMarlLocalCacheData(u"app", u"key", u"{}", cache));
}

// Each case gives the read answer, the stored text and the status to write, with the record
// written and code expected; a null errorLog skips the log check.
struct UpdateCase {
    const char* name;
    HRESULT dataResult;
    std::optional<std::u16string> stored;
    bool status;
    DWORD expected;
    std::optional<std::u16string> written;
    const char16_t* errorLog = nullptr;
};

class CadenceUpdateTest : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(CadenceUpdateTest, WritesTheLastCadenceStatus) {
    const UpdateCase& c = GetParam();
    ETWLogging::testing::LogCapture log;
    auto cache = std::make_shared<ScriptedCache>();
    cache->dataResult = c.dataResult;
    cache->item = c.stored;
    EXPECT_EQ(c.expected,
              Messaging::Utilities::UpdateLastCadenceCallStatus(u"app-7", c.status, cache));
    EXPECT_EQ(c.written, cache->written);
    if (c.errorLog != nullptr) {
        EXPECT_TRUE(log.Contains(LevelError, c.errorLog));
    }
    // Only when a record was written: key and app are checked, an information line reports the
    // status as 1 or 0, and the record is read back.
    if (c.written) {
        EXPECT_EQ(u"local.hobrin", cache->askedKey);
        EXPECT_EQ(u"app-7", cache->askedApp);
        EXPECT_TRUE(log.Contains(ETWLogging::LevelInformation,
                                 c.status ? u"UpdateLastCadenceCallStatus updated as 1"
                                          : u"UpdateLastCadenceCallStatus updated as 0"));
        // What was written reads back as the status.
        cache->item = c.written;
        cache->dataResult = S_OK;
        // read starts opposite to c.status so the read-back must change it.
        bool read = !c.status;
        EXPECT_EQ(0u, Messaging::Utilities::GetLastCadenceCallStatus(u"app-7", read, cache));
        EXPECT_EQ(c.status, read);
    }
}

// A read failure or no record starts from a record holding only the status. An existing object
// keeps its other members, the status member being removed and appended, so 'x' comes first;
// output is compact, without the stored text's spaces. Damaged text is logged and replaced by the
// default record, and every case returns 0.
INSTANTIATE_TEST_SUITE_P(
    Items, CadenceUpdateTest,
    ::testing::Values(
        UpdateCase{"NoRecordFalse", S_OK, std::nullopt, false, 0,
                   u"{\"last_cadencecall_status\":false}"},
        UpdateCase{"UnreadableTrue", E_FAIL, std::nullopt, true, 0,
                   u"{\"last_cadencecall_status\":true}"},
        UpdateCase{"ExtraMemberKept", S_OK, u"{\"last_cadencecall_status\":true,\"x\":[1]}", false,
                   0, u"{\"x\":[1],\"last_cadencecall_status\":false}"},
        UpdateCase{"NonBooleanReplaced", S_OK, u"{ \"last_cadencecall_status\" : \"yes\" }", true,
                   0, u"{\"last_cadencecall_status\":true}"},
        // A damaged record is repaired: the update starts from the default one.
        UpdateCase{"NotAnObject", S_OK, u"[true]", false, 0, u"{\"last_cadencecall_status\":false}",
                   u"Json parse failed"},
        UpdateCase{"NotJson", S_OK, u"{", true, 0, u"{\"last_cadencecall_status\":true}",
                   u"Json parse failed"},
        UpdateCase{"DamagedText", S_OK, u"\u0001garbage\"", false, 0,
                   u"{\"last_cadencecall_status\":false}", u"replaced by the default record"}),
    [](const auto& info) { return info.param.name; });

// A failed write returns 1359; the read failure before it is logged at error and ignored, and no
// 'updated' information line follows.
TEST(CadenceUpdateTest, ReadFailureIsLoggedAndAWriteFailureReturned) {
    ETWLogging::testing::LogCapture log;
    auto cache = std::make_shared<ScriptedCache>();
    cache->setResult = E_FAIL;
    EXPECT_EQ(1359u, Messaging::Utilities::UpdateLastCadenceCallStatus(u"app-7", true, cache));
    EXPECT_TRUE(log.Contains(
        LevelError, u"Ignoring read failure as in case if it does not exist in the marl cache"));
    EXPECT_FALSE(
        log.Contains(ETWLogging::LevelInformation, u"UpdateLastCadenceCallStatus updated"));
}

// An empty id returns 87 before any call to the cache.
TEST(CadenceUpdateTest, EmptyIdRefusedWithoutAskingTheCache) {
    ETWLogging::testing::LogCapture log;
    auto cache = std::make_shared<ScriptedCache>();
    EXPECT_EQ(87u, Messaging::Utilities::UpdateLastCadenceCallStatus(u"", false, cache));
    EXPECT_EQ(0, cache->calls);
    EXPECT_TRUE(log.Contains(LevelError, u"UpdateLastCadenceCallStatus appID is empty"));
}

}  // namespace
