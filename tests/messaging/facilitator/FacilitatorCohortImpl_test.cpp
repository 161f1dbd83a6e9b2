/*
 * Tests FacilitatorCohortImpl::GetCohortId, which reads the record under key Marl_Cohort_V1 from a
 * Marl cache and returns the cohort id as int32, or -1. The record is a JSON object whose 'old'
 * member, or else 'new', holds cohort text such as {id:5,name:x} with or without quotes. A found
 * id leaves the status untouched; 1001 marks a missing or unreadable record and 1002 an id that is
 * not a number within int32. The cache is initialised once per object and reused for later
 * lookups.
 */
#include "messaging/facilitator/FacilitatorCohortImpl.h"

#include <gtest/gtest.h>

#include <optional>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "platformclient/testing/FakeMarlCache.h"

namespace {

// The cache as the real client behaves: initialised once; GetData finds the item or answers
// "not found" without a text.
std::shared_ptr<Ostrand::testing::FakeMarlCache> Cache(std::optional<std::u16string> item) {
    auto cache = std::make_shared<Ostrand::testing::FakeMarlCache>();
    // The fake remembers a successful init, as the real client does, so the once-only test can
    // count init calls.
    cache->keepsInitialization = true;
    cache->item = std::move(item);
    // No item means 'not found' rather than S_OK with no text.
    cache->dataResult = cache->item ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    return cache;
}

struct CohortCase {
    const char* name;
    std::optional<std::u16string> item;
    int32_t expectedId;
    // -7 is a sentinel no lookup writes, so it shows the status was left alone.
    int32_t expectedStatus;  // -7: not written
    std::vector<std::u16string> expectedErrors;
};

class CohortTest : public ::testing::TestWithParam<CohortCase> {};

TEST_P(CohortTest, ReadsTheCohortId) {
    const CohortCase& c = GetParam();
    auto cache = Cache(c.item);
    ETWLogging::testing::LogCapture log;
    Messaging::FacilitatorCohortImpl cohort(cache);
    int32_t status = -7;
    EXPECT_EQ(c.expectedId, cohort.GetCohortId(status));
    EXPECT_EQ(c.expectedStatus, status);
    for (const auto& text : c.expectedErrors) {
        EXPECT_TRUE(log.Contains(ETWLogging::LevelError, text))
            << std::string(text.begin(), text.end());
    }
    EXPECT_EQ(u"Marl_Cohort_V1", cache->askedKey);
    // The app id passed to the cache is 36 code units long.
    EXPECT_EQ(36u, cache->askedApp.size());
}

// 'old' wins with no error logged; 'new' alone is used with a format error logged. An id with a
// letter, or above 2147483647 (the int32 maximum), gives 1002, while 2147483647 itself fits.
// Non-JSON, an array root, empty or non-string cohort data, numbers beyond int64, 0, and no member
// give 1001.
INSTANTIATE_TEST_SUITE_P(
    Items, CohortTest,
    ::testing::Values(
        CohortCase{"Missing", std::nullopt, -1, 1001, {u"GetData failed with result 0x80070490"}},
        CohortCase{
            "Old", u"{\"old\":\"{\\\"id\\\":\\\"17\\\",\\\"name\\\":\\\"a\\\"}\"}", 17, -7, {}},
        CohortCase{"OnlyNew",
                   u"{\"new\":\"{id:23, name:b}\"}",
                   23,
                   -7,
                   {u"JSON Message improperly formatted: No \"old\" field detected. "}},
        CohortCase{"Letter", u"{\"old\":\"{id:1x7,name:a}\"}", -1, 1002, {}},
        CohortCase{"TooLarge", u"{\"old\":\"{id:4294967296,name:a}\"}", -1, 1002, {}},
        CohortCase{"LargestThatFits", u"{\"old\":\"{id:2147483647,name:a}\"}", 2147483647, -7, {}},
        CohortCase{"JustTooLarge", u"{\"old\":\"{id:2147483648,name:a}\"}", -1, 1002, {}},
        CohortCase{
            "NotJson",
            u"not json",
            -1,
            1001,
            {u"Unable to parse JSON message", u"Failed to parse svc data responce for cohort."}},
        CohortCase{
            "Neither",
            u"{\"other\":1}",
            -1,
            1001,
            {u"No \"new\" field detected", u"Failed to parse svc data responce for cohort."}},
        CohortCase{"EmptyValue",
                   u"{\"old\":\"\"}",
                   -1,
                   1001,
                   {u"Cohort data is empty, nothing to parse, returning."}},
        CohortCase{"NotAString",
                   u"{\"old\":{\"id\":\"5\"}}",
                   -1,
                   1001,
                   {u"Failed to parse out cohort data."}},
        CohortCase{"UnsignedBeyondInt64",
                   u"{\"old\":18446744073709551615}",
                   -1,
                   1001,
                   {u"Failed to parse out cohort data."}},
        CohortCase{"NegativeBeyondInt64",
                   u"{\"new\":-9223372036854775809}",
                   -1,
                   1001,
                   {u"Failed to parse out cohort data."}},
        CohortCase{"ZeroNumber", u"{\"old\":0}", -1, 1001, {u"Cohort data is empty"}},
        CohortCase{"NothingToRead", u"{}", -1, 1001, {}},
        CohortCase{
            "ArrayRoot",
            u"[1]",
            -1,
            1001,
            {u"JSON Message improperly formatted: Unable to Parse JSON String to document."}}),
    [](const ::testing::TestParamInfo<CohortCase>& info) { return info.param.name; });

// A failed init gives -1, logs CO_E_NOTINITIALIZED as 0x800401F0 and leaves the status unset.
TEST(CohortLookupTest, AFailedInitObjectLeavesTheStatusAlone) {
    auto cache = Cache(std::nullopt);
    cache->initResult = CO_E_NOTINITIALIZED;
    ETWLogging::testing::LogCapture log;
    int32_t status = -7;
    EXPECT_EQ(-1, Messaging::FacilitatorCohortImpl(cache).GetCohortId(status));
    EXPECT_EQ(-7, status);
    EXPECT_TRUE(
        log.Contains(ETWLogging::LevelError,
                     u"Failed to initialize MarlGenericCacheObjectAPI, error code: 0x800401F0"));
}

TEST(CohortLookupTest, WithoutACacheTheIdIsMinusOne) {
    int32_t status = -7;
    // Without a cache the lookup gives -1 and leaves the status alone.
    EXPECT_EQ(-1, Messaging::FacilitatorCohortImpl(nullptr).GetCohortId(status));
    EXPECT_EQ(-7, status);
}

// Two lookups give the same id while init runs only once.
TEST(CohortLookupTest, ASecondLookupUsesTheInitialisedCache) {
    auto cache = Cache(u"{\"old\":\"{id:5,name:x}\"}");
    Messaging::FacilitatorCohortImpl cohort(cache);
    int32_t status = 0;
    EXPECT_EQ(5, cohort.GetCohortId(status));
    EXPECT_EQ(5, cohort.GetCohortId(status));
    EXPECT_EQ(1, cache->initCalls);
}

}  // namespace
