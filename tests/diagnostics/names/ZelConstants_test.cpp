/*
 * Checks ContextToDimensions, which lays context fields onto all 22 entries of kContextDimensions
 * in their order. Entries with a known field get its value, and the rest stay empty.
 */
#include "diagnostics/names/ZelConstants.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using Messaging::Constants::ContextToDimensions;
using Messaging::Constants::kContextDimensions;

TEST(ContextDimensionsTest, OneFieldGivesAllDimensionsInOrder) {
    const auto dims = ContextToDimensions({{u"accnt_id", u"A-17"}});
    // accnt_id fills the first dimension, Account.ID, and the other 21 come back with empty
    // values.
    ASSERT_EQ(dims.size(), 22u);
    EXPECT_EQ(dims.front().first, u"Account.ID");
    EXPECT_EQ(dims.front().second, u"A-17");
    for (size_t i = 1; i < dims.size(); ++i) {
        EXPECT_EQ(dims[i].first, kContextDimensions[i].dimension);
        EXPECT_TRUE(dims[i].second.empty()) << i;
    }
    EXPECT_EQ(dims.back().first, u"Cohort.Id");
}

TEST(ContextDimensionsTest, AppIdHasNoDimensionAndNamesAreUnique) {
    // app_id fills no dimension at all, while client_id fills index 16, Device.ID.
    const auto dims = ContextToDimensions({{u"app_id", u"x"}, {u"client_id", u"dev"}});
    std::set<std::u16string> names;
    for (const auto& [name, value] : dims) {
        EXPECT_NE(value, u"x") << "app_id leaked into a dimension";
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 22u);
    EXPECT_EQ(dims[16].first, u"Device.ID");
    EXPECT_EQ(dims[16].second, u"dev");
}

}  // namespace
