/*
 * Checks what VariantInit, VariantCopy and VariantClear do with strings, interfaces, by-reference
 * values, arrays and invalid types. Holding builds a VT_UNKNOWN value that owns one reference on a
 * comtest::CountedValue, so tests can watch the count rise on copy and fall on clear. VariantCopy
 * clears the destination before copying and deep-copies owned data. By-reference values copy only
 * the pointer.
 */
#include <gtest/gtest.h>

#include <string>

#include <windows.h>
#include <oleauto.h>

#include "ComTestSupport.h"

namespace {

// A value holding a new reference on object.
VARIANT Holding(comtest::CountedValue& object) {
    // The AddRef gives the returned value its own reference, which VariantClear or an overwriting
    // VariantCopy releases.
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_UNKNOWN;
    value.punkVal = &object;
    object.AddRef();
    return value;
}

TEST(VariantTest, InitGivesEmpty) {
    VARIANT value;
    // Setting a non-empty type first shows that VariantInit overwrites vt without reading it.
    value.vt = VT_I4;
    VariantInit(&value);
    EXPECT_EQ(value.vt, VT_EMPTY);
    EXPECT_EQ(VariantClear(&value), S_OK);
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(VariantTest, CopyOfTextIsIndependentAndKeepsNullApartFromEmpty) {
    const struct {
        const char* what;
        BSTR text;
    } cases[] = {
        {"text", SysAllocString(u"value")},
        {"empty", SysAllocString(u"")},
        {"null", nullptr},
    };
    // Null and empty BSTRs are different values, and the copy keeps them apart. Null stays null,
    // and empty becomes a new zero-length string.
    for (const auto& c : cases) {
        VARIANT source;
        VariantInit(&source);
        source.vt = VT_BSTR;
        source.bstrVal = c.text;
        VARIANT copy;
        VariantInit(&copy);
        ASSERT_EQ(VariantCopy(&copy, &source), S_OK) << c.what;
        EXPECT_EQ(copy.vt, VT_BSTR);
        if (c.text == nullptr) {
            EXPECT_EQ(copy.bstrVal, nullptr) << c.what;
        } else {
            ASSERT_NE(copy.bstrVal, nullptr) << c.what;
            // A distinct pointer shows the copy allocated its own string.
            EXPECT_NE(copy.bstrVal, c.text) << c.what;
            EXPECT_EQ(std::u16string(copy.bstrVal), std::u16string(c.text)) << c.what;
        }
        EXPECT_EQ(VariantClear(&source), S_OK);
        EXPECT_EQ(VariantClear(&copy), S_OK);
        EXPECT_EQ(copy.vt, VT_EMPTY);
    }
}

TEST(VariantTest, CopyClearsWhatTheDestinationHeld) {
    comtest::CountedValue held(1);
    VARIANT destination = Holding(held);
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_BOOL;
    source.boolVal = VARIANT_TRUE;
    ASSERT_EQ(VariantCopy(&destination, &source), S_OK);
    // Holding left one reference, and VariantCopy cleared the destination first, releasing it.
    EXPECT_EQ(held.references, 0u);
    EXPECT_EQ(destination.vt, VT_BOOL);
    EXPECT_EQ(destination.boolVal, VARIANT_TRUE);
}

TEST(VariantTest, InterfaceValuesCountReferences) {
    comtest::CountedValue object(1);
    VARIANT source = Holding(object);
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &source), S_OK);
    // Source and copy each hold one reference, and clearing both returns the count to 0.
    EXPECT_EQ(object.references, 2u);
    EXPECT_EQ(VariantClear(&copy), S_OK);
    EXPECT_EQ(VariantClear(&source), S_OK);
    EXPECT_EQ(object.references, 0u);
}

TEST(VariantTest, ByReferenceValuesOwnNothing) {
    BSTR text = SysAllocString(u"owned elsewhere");
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR | VT_BYREF;
    value.pbstrVal = &text;
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &value), S_OK);
    // Only the pointer is copied. Clearing either value leaves text alive, so the test frees it.
    EXPECT_EQ(copy.pbstrVal, &text);
    EXPECT_EQ(VariantClear(&copy), S_OK);
    EXPECT_EQ(VariantClear(&value), S_OK);
    EXPECT_EQ(std::u16string(text), u"owned elsewhere");
    SysFreeString(text);
}

TEST(VariantTest, ArrayValuesAreCopiedAndDestroyed) {
    SAFEARRAYBOUND bounds[2] = {{2, 1}, {2, 0}};
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_ARRAY | VT_BSTR;
    value.parray = SafeArrayCreate(VT_BSTR, 2, bounds);
    // Rows 1..2 and columns 0..1 make {2, 1} the last cell.
    LONG index[2] = {2, 1};
    BSTR text = SysAllocString(u"cell");
    ASSERT_EQ(SafeArrayPutElement(value.parray, index, text), S_OK);
    SysFreeString(text);
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &value), S_OK);
    EXPECT_NE(copy.parray, value.parray);
    // The copy is deep, so clearing the original destroys only the original's array.
    EXPECT_EQ(VariantClear(&value), S_OK);
    BSTR out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(copy.parray, index, &out), S_OK);
    EXPECT_EQ(std::u16string(out), u"cell");
    SysFreeString(out);
    // A locked array is not destroyed, and the value keeps it.
    ASSERT_EQ(SafeArrayLock(copy.parray), S_OK);
    EXPECT_EQ(VariantClear(&copy), DISP_E_ARRAYISLOCKED);
    // The failed clear leaves the type and array in place, so the value can still be cleared after
    // unlocking.
    EXPECT_EQ(copy.vt, VT_ARRAY | VT_BSTR);
    ASSERT_EQ(SafeArrayUnlock(copy.parray), S_OK);
    EXPECT_EQ(VariantClear(&copy), S_OK);
}

TEST(VariantTest, UnknownTypesAreRejectedAndChangeNothing) {
    // None of these is a type a variant may hold. Both calls fail, and each leaves its argument's
    // vt and contents as they were.
    const VARTYPE bad[] = {15, 0x0FFF, VT_VARIANT, VT_EMPTY | VT_BYREF, VT_I4 | 0x1000};
    for (VARTYPE vt : bad) {
        VARIANT value;
        VariantInit(&value);
        value.vt = vt;
        VARIANT destination;
        VariantInit(&destination);
        destination.vt = VT_I4;
        destination.lVal = 5;
        EXPECT_EQ(VariantCopy(&destination, &value), DISP_E_BADVARTYPE) << vt;
        EXPECT_EQ(destination.vt, VT_I4);
        EXPECT_EQ(destination.lVal, 5);
        EXPECT_EQ(VariantClear(&value), DISP_E_BADVARTYPE) << vt;
        EXPECT_EQ(value.vt, vt);
    }
}

}  // namespace
