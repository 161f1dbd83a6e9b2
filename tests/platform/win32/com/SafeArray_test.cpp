/*
 * Checks the automation SAFEARRAY functions on arrays of strings, interfaces, numbers and
 * variants, covering bounds, element access, memory layout, locking, deep copies and reference
 * counts. BstrTableTest owns one two-dimensional BSTR array in array_. Create makes it, Fill
 * writes Cell's label into every element through SafeArrayPutElement, and TearDown destroys
 * whatever array_ holds at the end. A test that destroys or swaps the array itself must therefore
 * update array_. Puts and gets copy BSTRs, so the test frees its own strings after each.
 */
#include <gtest/gtest.h>

#include <string>

#include <windows.h>
#include <oleauto.h>

#include "ComTestSupport.h"

namespace {

// Labels an element by the last digit of each index. Adding 10 keeps indices down to -10
// non-negative, so Cell(-1, 4) is r9c4 and Cell(100, -1) is r0c9.
std::u16string Cell(LONG row, LONG column) {
    return u"r" + std::u16string(1, static_cast<char16_t>(u'0' + (row + 10) % 10)) + u"c" +
           std::u16string(1, static_cast<char16_t>(u'0' + (column + 10) % 10));
}

// A 2-D array of BSTR with the given first and second dimensions.
class BstrTableTest : public ::testing::Test {
protected:
    // rows becomes dimension 1 and columns dimension 2 for the Lower and Upper calls.
    void Create(SAFEARRAYBOUND rows, SAFEARRAYBOUND columns) {
        SAFEARRAYBOUND bounds[2] = {rows, columns};
        array_ = SafeArrayCreate(VT_BSTR, 2, bounds);
        ASSERT_NE(array_, nullptr);
    }
    void Fill() {
        for (LONG r = Lower(1); r <= Upper(1); ++r) {
            for (LONG c = Lower(2); c <= Upper(2); ++c) {
                LONG index[2] = {r, c};
                BSTR text = SysAllocString(Cell(r, c).c_str());
                ASSERT_EQ(SafeArrayPutElement(array_, index, text), S_OK);
                SysFreeString(text);  // the array keeps its own copy
            }
        }
    }
    // Dimensions are counted from 1. After a failed call the value stays 0 and the EXPECT_EQ
    // reports the failure.
    LONG Lower(UINT dim) {
        LONG value = 0;
        EXPECT_EQ(SafeArrayGetLBound(array_, dim, &value), S_OK);
        return value;
    }
    LONG Upper(UINT dim) {
        LONG value = 0;
        EXPECT_EQ(SafeArrayGetUBound(array_, dim, &value), S_OK);
        return value;
    }
    // SafeArrayDestroy accepts null, so tests that set array_ to null still pass here. An array
    // left locked would make this fail.
    void TearDown() override { EXPECT_EQ(SafeArrayDestroy(array_), S_OK); }

    SAFEARRAY* array_ = nullptr;
};

// Covers zero, positive and negative lower bounds. {4, -2} means four rows, -2..1, because the
// upper bound is lLbound + cElements - 1.
TEST_F(BstrTableTest, AnyBoundsGiveTheirDimensionsAndElements) {
    const struct {
        SAFEARRAYBOUND rows;
        SAFEARRAYBOUND columns;
    } cases[] = {
        {{3, 0}, {2, 0}},
        {{3, 1}, {2, 1}},
        {{4, -2}, {2, 5}},
        {{1, 100}, {3, -1}},
    };
    for (const auto& c : cases) {
        Create(c.rows, c.columns);
        EXPECT_EQ(SafeArrayGetDim(array_), 2u);
        EXPECT_EQ(Lower(1), c.rows.lLbound);
        EXPECT_EQ(Upper(1), c.rows.lLbound + static_cast<LONG>(c.rows.cElements) - 1);
        EXPECT_EQ(Lower(2), c.columns.lLbound);
        EXPECT_EQ(Upper(2), c.columns.lLbound + static_cast<LONG>(c.columns.cElements) - 1);
        Fill();
        for (LONG r = Lower(1); r <= Upper(1); ++r) {
            for (LONG col = Lower(2); col <= Upper(2); ++col) {
                LONG index[2] = {r, col};
                BSTR text = nullptr;
                ASSERT_EQ(SafeArrayGetElement(array_, index, &text), S_OK);
                EXPECT_EQ(std::u16string(text), Cell(r, col));
                SysFreeString(text);
            }
        }
        // Cleared to null so the next Create does not lose an array and TearDown does not destroy
        // this one twice.
        ASSERT_EQ(SafeArrayDestroy(array_), S_OK);
        array_ = nullptr;
    }
}

TEST_F(BstrTableTest, StoresDimensionsReversedAndFirstIndexFastest) {
    Create({3, 1}, {2, 10});
    // The bounds are stored in reverse: rgsabound[0] holds the last dimension passed, here the
    // columns.
    EXPECT_EQ(array_->rgsabound[0].cElements, 2u);
    EXPECT_EQ(array_->rgsabound[0].lLbound, 10);
    EXPECT_EQ(array_->rgsabound[1].cElements, 3u);
    EXPECT_EQ(array_->rgsabound[1].lLbound, 1);
    EXPECT_EQ(array_->cbElements, sizeof(BSTR));
    // FADF_BSTR marks the elements as strings that the array frees when destroyed.
    EXPECT_NE(array_->fFeatures & FADF_BSTR, 0);
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetVartype(array_, &vt), S_OK);
    EXPECT_EQ(vt, VT_BSTR);
    Fill();
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(array_, &data), S_OK);
    auto* cells = static_cast<BSTR*>(data);
    // The first index varies fastest, at offset (r - 1) + (c - 10) * 3. So (2, 10) is at 1 and (1,
    // 11) is at 3.
    EXPECT_EQ(std::u16string(cells[0]), Cell(1, 10));
    EXPECT_EQ(std::u16string(cells[1]), Cell(2, 10));
    EXPECT_EQ(std::u16string(cells[3]), Cell(1, 11));
    // Pairs with SafeArrayAccessData. Without it the array stays locked and TearDown's destroy
    // fails.
    EXPECT_EQ(SafeArrayUnaccessData(array_), S_OK);
}

TEST_F(BstrTableTest, IndexOutsideAnyDimensionIsRejected) {
    Create({3, 1}, {2, -1});
    Fill();
    // Rows run 1..3 and columns -1..0, so each pair puts one index just outside its range.
    const LONG outside[][2] = {{0, -1}, {4, -1}, {1, -2}, {1, 1}, {-1, 0}};
    BSTR text = SysAllocString(u"untouched");
    for (const auto& bad : outside) {
        LONG index[2] = {bad[0], bad[1]};
        BSTR out = nullptr;
        EXPECT_EQ(SafeArrayGetElement(array_, index, &out), DISP_E_BADINDEX)
            << bad[0] << "," << bad[1];
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(SafeArrayPutElement(array_, index, text), DISP_E_BADINDEX);
    }
    SysFreeString(text);
    LONG bound = 0;
    // Dimension numbers outside 1..2 are bad indices too. A null out pointer or null array is an
    // invalid argument instead.
    EXPECT_EQ(SafeArrayGetLBound(array_, 0, &bound), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(array_, 3, &bound), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetLBound(array_, 1, nullptr), E_INVALIDARG);
    EXPECT_EQ(SafeArrayGetLBound(nullptr, 1, &bound), E_INVALIDARG);
}

TEST_F(BstrTableTest, NullAndEmptyElementsStayDifferent) {
    Create({2, 0}, {1, 0});
    BSTR empty = SysAllocString(u"");
    LONG first[2] = {0, 0};
    LONG second[2] = {1, 0};
    ASSERT_EQ(SafeArrayPutElement(array_, first, empty), S_OK);
    // A null BSTR is a legal element and stays null, unlike the empty string stored in the first
    // cell.
    ASSERT_EQ(SafeArrayPutElement(array_, second, nullptr), S_OK);
    SysFreeString(empty);
    BSTR out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(array_, first, &out), S_OK);
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(SysStringLen(out), 0u);
    SysFreeString(out);
    out = SysAllocString(u"overwritten");
    // The get overwrites out without freeing it, so the old string is kept in previous and freed
    // by the test.
    BSTR previous = out;
    ASSERT_EQ(SafeArrayGetElement(array_, second, &out), S_OK);
    EXPECT_EQ(out, nullptr);
    SysFreeString(previous);
}

TEST_F(BstrTableTest, ReplacingAnElementKeepsEmbeddedNulsAndFreesTheOldOne) {
    Create({1, 0}, {1, 0});
    LONG index[2] = {0, 0};
    BSTR first = SysAllocString(u"first");
    ASSERT_EQ(SafeArrayPutElement(array_, index, first), S_OK);
    const char16_t withNul[] = {u'x', u'\0', u'y'};
    BSTR second = SysAllocStringLen(withNul, 3);
    // Putting second frees the array's copy of first. The test still owns both of its originals.
    ASSERT_EQ(SafeArrayPutElement(array_, index, second), S_OK);
    BSTR out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(array_, index, &out), S_OK);
    EXPECT_EQ(std::u16string(out, SysStringLen(out)), std::u16string(withNul, 3));
    EXPECT_NE(out, second) << "the caller gets its own copy";
    SysFreeString(out);
    SysFreeString(first);
    SysFreeString(second);
}

TEST_F(BstrTableTest, LockedArrayIsNotDestroyed) {
    Create({2, 0}, {2, 0});
    Fill();
    ASSERT_EQ(SafeArrayLock(array_), S_OK);
    // Destroy refuses while the lock count is nonzero and leaves the array intact.
    EXPECT_EQ(SafeArrayDestroy(array_), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnlock(array_), S_OK);
    // A second unlock has no lock left to undo.
    EXPECT_EQ(SafeArrayUnlock(array_), E_UNEXPECTED);
}

TEST_F(BstrTableTest, CopyIsDeep) {
    Create({2, -1}, {2, 3});
    Fill();
    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(array_, &copy), S_OK);
    ASSERT_NE(copy, nullptr);
    LONG bound = 0;
    ASSERT_EQ(SafeArrayGetLBound(copy, 1, &bound), S_OK);
    EXPECT_EQ(bound, -1);
    ASSERT_EQ(SafeArrayGetLBound(copy, 2, &bound), S_OK);
    EXPECT_EQ(bound, 3);
    // Destroying the original before reading the copy shows the copy owns its own strings. array_
    // then takes the copy so TearDown frees it.
    ASSERT_EQ(SafeArrayDestroy(array_), S_OK);
    array_ = copy;
    // {0, 4} is a valid cell, since rows are -1..0 and columns 3..4.
    LONG index[2] = {0, 4};
    BSTR out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(copy, index, &out), S_OK);
    EXPECT_EQ(std::u16string(out), Cell(0, 4));
    SysFreeString(out);
}

TEST(SafeArrayTest, CreateRejectsWhatItCannotHold) {
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    // Zero dimensions, missing bounds, VT_EMPTY and a by-reference type are each refused.
    EXPECT_EQ(SafeArrayCreate(VT_BSTR, 0, bounds), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_BSTR, 2, nullptr), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_EMPTY, 2, bounds), nullptr);
    EXPECT_EQ(SafeArrayCreate(static_cast<VARTYPE>(VT_BSTR | VT_BYREF), 2, bounds), nullptr);
    // An upper bound past the largest LONG, and an element count past the address space.
    SAFEARRAYBOUND high[1] = {{2, 0x7FFFFFFF}};
    EXPECT_EQ(SafeArrayCreate(VT_BSTR, 1, high), nullptr);
    SAFEARRAYBOUND huge[3] = {{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}};
    EXPECT_EQ(SafeArrayCreate(VT_BSTR, 3, huge), nullptr);
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
    EXPECT_EQ(SafeArrayGetDim(nullptr), 0u);
}

TEST(SafeArrayTest, EmptyDimensionHasUpperBoundBelowLower) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 5, 0);
    ASSERT_NE(array, nullptr);
    LONG upper = 0;
    EXPECT_EQ(SafeArrayGetUBound(array, 1, &upper), S_OK);
    // With lower bound 5 and no elements, the upper bound is 5 + 0 - 1 = 4, so no index is valid.
    EXPECT_EQ(upper, 4);
    LONG index[1] = {5};
    BSTR out = nullptr;
    EXPECT_EQ(SafeArrayGetElement(array, index, &out), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);
}

TEST(SafeArrayTest, InterfaceElementsHoldReferences) {
    comtest::CountedValue object(1);
    SAFEARRAY* array = SafeArrayCreateVector(VT_UNKNOWN, 0, 2);
    ASSERT_NE(array, nullptr);
    LONG index[1] = {1};
    // Storing an interface makes the array AddRef it, and a get AddRefs it again for the caller. A
    // copy holds a reference of its own, so both arrays must be destroyed before the count reaches
    // 0.
    ASSERT_EQ(SafeArrayPutElement(array, index, static_cast<IUnknown*>(&object)), S_OK);
    EXPECT_EQ(object.references, 1u);
    IUnknown* out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(array, index, &out), S_OK);
    EXPECT_EQ(object.references, 2u);
    out->Release();
    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(array, &copy), S_OK);
    EXPECT_EQ(object.references, 2u);
    EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);
    EXPECT_EQ(object.references, 0u);
}

TEST(SafeArrayTest, ScalarAndVariantElementsRoundTrip) {
    SAFEARRAY* numbers = SafeArrayCreateVector(VT_I4, -3, 3);
    ASSERT_NE(numbers, nullptr);
    LONG index[1] = {-1};
    LONG value = 77;
    ASSERT_EQ(SafeArrayPutElement(numbers, index, &value), S_OK);
    LONG out = 0;
    ASSERT_EQ(SafeArrayGetElement(numbers, index, &out), S_OK);
    EXPECT_EQ(out, 77);
    // Unlike a BSTR element, a number has no null form, so a null source pointer is rejected.
    EXPECT_EQ(SafeArrayPutElement(numbers, index, nullptr), E_INVALIDARG);
    EXPECT_EQ(SafeArrayDestroy(numbers), S_OK);

    SAFEARRAY* variants = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    ASSERT_NE(variants, nullptr);
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"inside");
    LONG first[1] = {0};
    ASSERT_EQ(SafeArrayPutElement(variants, first, &text), S_OK);
    // The array stored its own copy, so clearing the source leaves the stored variant intact.
    VariantClear(&text);
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(SafeArrayGetElement(variants, first, &copy), S_OK);
    EXPECT_EQ(copy.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(copy.bstrVal), u"inside");
    VariantClear(&copy);
    EXPECT_EQ(SafeArrayDestroy(variants), S_OK);
}

}  // namespace
