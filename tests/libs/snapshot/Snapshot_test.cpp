/*
 * Tests the snapshot server's text and its COM object. FormatSnapshot turns an active process name
 * and a map of running names to window counts into one JSON-like line. CreateSnapshotWith runs a
 * walker and wraps that line in a BSTR VARIANT. CCActiveUIProcesses gets a walker from the factory
 * it was built with and answers IUnknown, IDispatch and its own interface. FakeWalker replaces the
 * real window walk with fixed answers, so each expected string can be traced from its inputs; the
 * object tests also check module lock counting and the dispatch name and call rules.
 */
#include "libs/snapshot/server/Snapshot.h"

#include <gtest/gtest.h>

#include <oleauto.h>

#include "libs/snapshot/server/ActiveUIProcesses.h"
#include "libs/snapshot/server/GlimpsorModule.h"

namespace {

using Counts = ZelCommon::CWinUserProcessWalker::WindowCounts;

// A walk with a fixed answer.
class FakeWalker : public ZelCommon::CWinUserProcessWalker {
public:
    FakeWalker(std::u16string active, Counts counts, DWORD result = 0)
        : active_(std::move(active)), counts_(std::move(counts)), result_(result) {}
    // Copies the stored name and merges the stored counts into the caller's map. A nonzero result
    // instead sets subStatus to kEnumWindowsFailed and returns that code without touching active
    // or counts, which lets tests reach the failure path.
    DWORD GetActiveUIProcesses(std::u16string& active, Counts& counts, DWORD& subStatus) override {
        if (result_ != 0) {
            subStatus = kEnumWindowsFailed;
            return result_;
        }
        active = active_;
        // Range insert keeps any key the caller already had, so for a key present in both maps the
        // caller's count stays.
        counts.insert(counts_.begin(), counts_.end());
        return 0;
    }

private:
    std::u16string active_;
    Counts counts_;
    DWORD result_;
};

// Reads a BSTR VARIANT by SysStringLen, so embedded nulls are kept; any other type gives a marker
// that never equals an expected snapshot.
std::u16string Text(const VARIANT& value) {
    return value.vt == VT_BSTR ? std::u16string(value.bstrVal, SysStringLen(value.bstrVal))
                               : u"(not text)";
}

// Escaped characters become '%' plus their code unit in lowercase hex: '.' 0x2e gives %2e, '+'
// gives %2b, '"' gives %22, '\\' gives %5c, '-' gives %2d and U+2014 gives %2014, while letters,
// digits, spaces and 'é' stay. Names sort by code units, so 'Notes' (N 0x4e) < 'Paint' (P 0x50) <
// 'paint' (p 0x70); the counts never show in the text, and empty input still gives both members.
TEST(SnapshotTextTest, NamesAreEscapedSortedByCodeUnitsAndJoined) {
    struct Case {
        const char* what;
        std::u16string active;
        Counts counts;
        std::u16string expected;
    } cases[] = {
        {"nothing", u"", {}, u"{\"active_process\":\"\", \"running_processes\":\"\"}"},
        {"sorted by code units, each once",
         u"Paint",
         {{u"paint", 1}, {u"Paint", 3}, {u"Notes", 2}},
         u"{\"active_process\":\"Paint\", \"running_processes\":\"Notes, Paint, paint\"}"},
        {"dot, plus, quote, backslash escaped; blanks and accented letters kept",
         u"Zel Notes 2.0+",
         {{u"Zel Notes 2.0+", 1}, {u"a\"b\\c", 1}, {u"Caf\u00e9 \u2014 x", 1}},
         u"{\"active_process\":\"Zel Notes 2%2e0%2b\", \"running_processes\":\"Caf\u00e9 %2014 "
         u"x, Zel Notes 2%2e0%2b, a%22b%5cc\"}"},
        {"a program named by its file",
         u"",
         {{u"walker-plain.exe", 2}},
         u"{\"active_process\":\"\", \"running_processes\":\"walker%2dplain%2eexe\"}"},
    };
    // Each case goes both through FormatSnapshot and through CreateSnapshotWith with a FakeWalker,
    // so the two paths must agree.
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, Glimpsor::FormatSnapshot(c.active, c.counts)) << c.what;
        FakeWalker walker(c.active, c.counts);
        VARIANT value;
        // ASSERT ends the test on failure, so value is never read uninitialised.
        ASSERT_EQ(S_OK, Glimpsor::CreateSnapshotWith(walker, &value)) << c.what;
        EXPECT_EQ(c.expected, Text(value)) << c.what;
        // Frees the BSTR before value is reused in the next case.
        VariantClear(&value);
    }
}

TEST(SnapshotTextTest, AFailedWalkGivesAnEmptyResultAndANullPointerIsRefused) {
    FakeWalker failing(u"x", {{u"x", 1}}, ERROR_NOT_READY);
    VARIANT value;
    // VT_I4 is stored first so the test proves a failed walk overwrites the type with VT_EMPTY,
    // even though S_OK is returned.
    value.vt = VT_I4;
    EXPECT_EQ(S_OK, Glimpsor::CreateSnapshotWith(failing, &value));
    EXPECT_EQ(VT_EMPTY, value.vt);
    EXPECT_EQ(E_POINTER, Glimpsor::CreateSnapshotWith(failing, nullptr));
}

class SnapshotObjectTest : public ::testing::Test {
protected:
    // Each time the object asks its factory, it gets a fresh FakeWalker with fixed answers, so
    // every snapshot it makes equals kExpected.
    SnapshotObjectTest()
        : object_(new Glimpsor::CCActiveUIProcesses([] {
              return std::make_unique<FakeWalker>(u"Notes", Counts{{u"Notes", 1}, {u"a.b", 2}});
          })) {}
    // Gives back the reference the object was created with; the lock-count test shows that one
    // Release after new frees an object.
    ~SnapshotObjectTest() override { object_->Release(); }

    Glimpsor::CCActiveUIProcesses* object_;
    // 'a.b' becomes a%2eb, and 'Notes' sorts first since 'N' (0x4e) < 'a' (0x61).
    static constexpr char16_t kExpected[] =
        u"{\"active_process\":\"Notes\", \"running_processes\":\"Notes, a%2eb\"}";
};

TEST_F(SnapshotObjectTest, AnswersItsInterfacesOnlyAndHoldsTheModuleWhileItLives) {
    // Each live object adds one to the module lock count and its last Release takes it back; a
    // second object is used so object_ stays alive.
    const LONG before = Glimpsor::CGlimpsorModule::Instance().LockCount();
    auto* second = new Glimpsor::CCActiveUIProcesses();
    EXPECT_EQ(before + 1, Glimpsor::CGlimpsorModule::Instance().LockCount());
    second->Release();
    EXPECT_EQ(before, Glimpsor::CGlimpsorModule::Instance().LockCount());

    // All three IIDs yield the same ICActiveUIProcesses pointer and add a reference, which the
    // Release in the loop gives back.
    for (const IID* iid : {&IID_IUnknown, &IID_IDispatch, &IID_ICActiveUIProcesses}) {
        void* out = nullptr;
        ASSERT_EQ(S_OK, object_->QueryInterface(*iid, &out));
        EXPECT_EQ(static_cast<ICActiveUIProcesses*>(object_), out);
        object_->Release();
    }
    // out starts non-null so the test proves a refused IID writes nullptr.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, object_->QueryInterface(IID_IClassFactory, &out));
    EXPECT_EQ(nullptr, out);
    // count starts at 5 so the write of zero is visible: no type information is offered.
    UINT count = 5;
    EXPECT_EQ(S_OK, object_->GetTypeInfoCount(&count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(E_POINTER, object_->CreateSnapshot(nullptr));
}

// GetIDsOfNames ignores case; the first name maps to DISPID 1 and a later name to a parameter
// index, 'lpbstrJsonUIProcesses' being 0. Unknown names, a prefix or a plural among them, give
// DISPID_UNKNOWN and DISP_E_UNKNOWNNAME, while known names in the same call still get their ids.
TEST_F(SnapshotObjectTest, NamesAreLookedUpInAnyCase) {
    struct Case {
        std::vector<const char16_t*> names;
        HRESULT hr;
        std::vector<DISPID> ids;
    } cases[] = {
        {{u"CreateSnapshot"}, S_OK, {1}},
        {{u"cREATEsNAPSHOT"}, S_OK, {1}},
        {{u"CreateSnapshot", u"lpbstrJsonUIProcesses"}, S_OK, {1, 0}},
        {{u"CreateSnapshots"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {{u"Create"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {{u"CreateSnapshot", u"other"}, DISP_E_UNKNOWNNAME, {1, DISPID_UNKNOWN}},
    };
    for (const Case& c : cases) {
        std::vector<LPOLESTR> names;
        for (const char16_t* name : c.names) {
            names.push_back(const_cast<LPOLESTR>(name));
        }
        // Slots start at 77 so any slot the call leaves unwritten shows in the comparison.
        std::vector<DISPID> ids(names.size(), 77);
        EXPECT_EQ(c.hr, object_->GetIDsOfNames(IID_NULL, names.data(),
                                               static_cast<UINT>(names.size()), 1033, ids.data()))
            << static_cast<const void*>(c.names[0]);
        EXPECT_EQ(c.ids, ids);
    }
}

TEST_F(SnapshotObjectTest, InvokeRunsTheOneMethodWithoutArguments) {
    VARIANT argument;
    argument.vt = VT_I4;
    argument.lVal = 1;
    DISPPARAMS none{};
    // In order: the argument array, no named-argument ids, one argument, zero named arguments.
    DISPPARAMS one{&argument, nullptr, 1, 0};
    // DISPID 1 answers DISPATCH_METHOD, DISPATCH_PROPERTYGET or both with the snapshot; any
    // argument gives DISP_E_BADPARAMCOUNT, and other DISPIDs (0 included) or DISPATCH_PROPERTYPUT
    // give DISP_E_MEMBERNOTFOUND.
    struct Case {
        DISPID id;
        WORD flags;
        DISPPARAMS* params;
        HRESULT hr;
    } cases[] = {
        {1, DISPATCH_METHOD, &none, S_OK},
        {1, DISPATCH_PROPERTYGET, &none, S_OK},
        {1, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &none, S_OK},
        {1, DISPATCH_METHOD, &one, DISP_E_BADPARAMCOUNT},
        {2, DISPATCH_METHOD, &none, DISP_E_MEMBERNOTFOUND},
        {0, DISPATCH_PROPERTYGET, &none, DISP_E_MEMBERNOTFOUND},
        {1, DISPATCH_PROPERTYPUT, &none, DISP_E_MEMBERNOTFOUND},
    };
    for (const Case& c : cases) {
        VARIANT result;
        // Initialised so a failed call can be shown to leave VT_EMPTY and so VariantClear is valid
        // on every path.
        VariantInit(&result);
        EXPECT_EQ(c.hr, object_->Invoke(c.id, IID_NULL, 1033, c.flags, c.params, &result, nullptr,
                                        nullptr))
            << c.id << " " << c.flags;
        if (c.hr == S_OK) {
            EXPECT_EQ(kExpected, Text(result));
        } else {
            EXPECT_EQ(VT_EMPTY, result.vt);
        }
        VariantClear(&result);
    }
    // A null result pointer still succeeds.
    EXPECT_EQ(S_OK,
              object_->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr));
    // Any riid other than IID_NULL is refused with DISP_E_UNKNOWNINTERFACE.
    EXPECT_EQ(DISP_E_UNKNOWNINTERFACE, object_->Invoke(1, IID_IDispatch, 0, DISPATCH_METHOD, &none,
                                                       nullptr, nullptr, nullptr));
}

}  // namespace
