/*
 * Checks the owners for BSTR, SAFEARRAY and VARIANT: each frees what it holds when reset, moved
 * from or handed out through Out, and UniqueBstr keeps a null string apart from an allocated empty
 * one.
 */
#include "foundation/com/UniqueBstr.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using Ambertide::com::UniqueBstr;
using Ambertide::com::UniqueSafeArray;
using Ambertide::com::UniqueVariant;

TEST(UniqueBstrTest, KeepsNullAndEmptyApart) {
    UniqueBstr null;
    UniqueBstr empty = UniqueBstr::FromText(u"");
    EXPECT_TRUE(null.IsNull());
    EXPECT_FALSE(empty.IsNull());
    EXPECT_EQ(null.Length(), 0u);
    EXPECT_EQ(empty.Length(), 0u);
    EXPECT_EQ(null.ToText(), u"");
    EXPECT_EQ(empty.ToText(), u"");
}

TEST(UniqueBstrTest, CarriesEmbeddedNuls) {
    // The length-and-count constructor keeps the NUL at index 1, which a C-string constructor
    // would cut off.
    const std::u16string text(u"a\0b", 3);
    UniqueBstr owner = UniqueBstr::FromText(text);
    EXPECT_EQ(owner.Length(), 3u);
    EXPECT_EQ(owner.ToText(), text);
}

TEST(UniqueBstrTest, OutFreesTheOldTextAndMoveTransfers) {
    UniqueBstr owner = UniqueBstr::FromText(u"old");
    // Out frees "old" and leaves the slot null, ready for a callee to fill.
    BSTR* slot = owner.Out();
    EXPECT_EQ(*slot, nullptr);
    *slot = SysAllocString(u"new");
    UniqueBstr moved = std::move(owner);
    EXPECT_TRUE(owner.IsNull());
    EXPECT_EQ(moved.ToText(), u"new");
    // Release gives up ownership, so the caller must free the string itself.
    BSTR released = moved.Release();
    EXPECT_TRUE(moved.IsNull());
    SysFreeString(released);
    moved.Reset(SysAllocString(u"again"));
    moved.Reset(moved.Get());  // resetting to the held text keeps it
    EXPECT_EQ(moved.ToText(), u"again");
}

TEST(UniqueSafeArrayTest, DestroysTheArrayItOwns) {
    SAFEARRAYBOUND bounds[2] = {{1, 0}, {2, 0}};
    UniqueSafeArray owner(SafeArrayCreate(VT_BSTR, 2, bounds));
    ASSERT_TRUE(owner);
    LONG index[2] = {0, 1};
    UniqueBstr text = UniqueBstr::FromText(u"value");
    // SafeArrayPutElement stores its own copy of the string, so text and the array each free
    // theirs.
    ASSERT_EQ(SafeArrayPutElement(owner.Get(), index, text.Get()), S_OK);
    SAFEARRAY** slot = owner.Out();
    EXPECT_EQ(*slot, nullptr);
}

TEST(UniqueVariantTest, ClearsItsValue) {
    UniqueVariant value;
    EXPECT_EQ(value->vt, VT_EMPTY);
    VARIANT* slot = value.Out();
    slot->vt = VT_BSTR;
    slot->bstrVal = SysAllocString(u"held");
    EXPECT_EQ(std::u16string(value->bstrVal), u"held");
    // Out clears the held VARIANT, freeing its BSTR, before handing it out again; the returned
    // slot is not needed here.
    value.Out();
    EXPECT_EQ(value->vt, VT_EMPTY);
}

}  // namespace
