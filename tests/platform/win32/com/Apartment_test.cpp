/*
 * Tests that CoInitializeEx and CoUninitialize keep a per-thread apartment kind and entry count,
 * read back through win32::CurrentApartment and win32::CurrentApartmentEntries. Each scenario runs
 * inside OnNewThread, so it starts with no apartment and leaves none behind for the next one. The
 * tests keep the calls balanced: each S_OK or S_FALSE gets exactly one CoUninitialize, and a
 * failed call gets none.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include "com/Apartment.h"
#include "ComTestSupport.h"

namespace {

using comtest::OnNewThread;
using win32::ApartmentKind;

// Extra flags such as COINIT_DISABLE_OLE1DDE or COINIT_SPEED_OVER_MEMORY leave the apartment kind
// unchanged; only the threading bit decides it.
TEST(CoInitializeExTest, FirstCallPicksTheApartmentAndFurtherCallsCount) {
    const struct {
        DWORD mode;
        ApartmentKind kind;
    } cases[] = {
        {COINIT_MULTITHREADED, ApartmentKind::MultiThreaded},
        {COINIT_APARTMENTTHREADED, ApartmentKind::SingleThreaded},
        {COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE, ApartmentKind::SingleThreaded},
        {COINIT_MULTITHREADED | COINIT_SPEED_OVER_MEMORY, ApartmentKind::MultiThreaded},
    };
    for (const auto& c : cases) {
        // Capturing c by reference holds because OnNewThread joins the thread before the loop
        // moves on.
        OnNewThread([&] {
            EXPECT_EQ(CoInitializeEx(nullptr, c.mode), S_OK) << c.mode;
            EXPECT_EQ(CoInitializeEx(nullptr, c.mode), S_FALSE) << c.mode;
            EXPECT_EQ(win32::CurrentApartment(), c.kind);
            // Two successful calls give two entries; the kind stays until the count drops from 2
            // to 0.
            EXPECT_EQ(win32::CurrentApartmentEntries(), 2u);
            CoUninitialize();
            EXPECT_EQ(win32::CurrentApartment(), c.kind) << "one entry is left";
            CoUninitialize();
            EXPECT_EQ(win32::CurrentApartment(), ApartmentKind::None);
        });
    }
}

TEST(CoInitializeExTest, OtherModeFailsWithChangedModeAndCountsNothing) {
    const struct {
        DWORD first;
        DWORD second;
    } cases[] = {
        {COINIT_MULTITHREADED, COINIT_APARTMENTTHREADED},
        {COINIT_APARTMENTTHREADED, COINIT_MULTITHREADED},
    };
    for (const auto& c : cases) {
        OnNewThread([&] {
            // ASSERT returns from the lambda, so no later check runs on a thread whose first call
            // failed.
            ASSERT_EQ(CoInitializeEx(nullptr, c.first), S_OK);
            // A different mode fails and does not add an entry, so the count stays at 1.
            EXPECT_EQ(CoInitializeEx(nullptr, c.second), RPC_E_CHANGED_MODE);
            // Pins the header constant to its fixed numeric value.
            EXPECT_EQ(static_cast<uint32_t>(RPC_E_CHANGED_MODE), 0x80010106u);
            EXPECT_EQ(win32::CurrentApartmentEntries(), 1u);
            // The failed call must not be balanced: one CoUninitialize ends the apartment.
            CoUninitialize();
            EXPECT_EQ(win32::CurrentApartment(), ApartmentKind::None);
            // A fresh start may pick the other mode.
            EXPECT_EQ(CoInitializeEx(nullptr, c.second), S_OK);
            CoUninitialize();
        });
    }
}

// CoInitialize is expected to create a single-threaded apartment, so a later multithreaded request
// fails.
TEST(CoInitializeExTest, CoInitializeIsApartmentThreaded) {
    OnNewThread([] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        EXPECT_EQ(win32::CurrentApartment(), ApartmentKind::SingleThreaded);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
    });
}

// Neither a non-null reserved pointer nor the flag 0x100 is accepted, and neither failure creates
// an apartment.
TEST(CoInitializeExTest, RejectsReservedPointerAndUnknownFlags) {
    OnNewThread([] {
        int reserved = 0;
        EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
        EXPECT_EQ(CoInitializeEx(nullptr, 0x100), E_INVALIDARG);
        EXPECT_EQ(win32::CurrentApartment(), ApartmentKind::None);
    });
}

// The inner thread sees no apartment despite the outer one and may choose the other mode; the
// outer kind survives the join.
TEST(CoInitializeExTest, ApartmentsArePerThread) {
    OnNewThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        OnNewThread([] {
            EXPECT_EQ(win32::CurrentApartment(), ApartmentKind::None);
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
            CoUninitialize();
        });
        EXPECT_EQ(win32::CurrentApartment(), ApartmentKind::SingleThreaded);
        CoUninitialize();
    });
}

TEST(CoUninitializeTest, WithoutApartmentDoesNothing) {
    OnNewThread([] {
        CoUninitialize();
        EXPECT_EQ(win32::CurrentApartment(), ApartmentKind::None);
        // S_OK rather than S_FALSE shows the earlier unmatched CoUninitialize left no entry
        // behind.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "no count went negative";
        CoUninitialize();
        EXPECT_EQ(win32::CurrentApartment(), ApartmentKind::None);
    });
}

// The scope guard the system uses: multithreaded first, apartment-threaded when the thread is
// already single-threaded, and uninitialise only what it initialised.
TEST(CoInitializeExTest, GuardPatternKeepsAnExistingSingleThreadedApartment) {
    OnNewThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        {
            // The multithreaded attempt fails, so the guard falls back to apartment-threaded.
            HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            ASSERT_EQ(hr, RPC_E_CHANGED_MODE);
            hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            // S_FALSE still added an entry, so the guard owes exactly one CoUninitialize.
            ASSERT_EQ(hr, S_FALSE);
            CoUninitialize();
        }
        // Only the outer entry remains, and the apartment is still single-threaded.
        EXPECT_EQ(win32::CurrentApartment(), ApartmentKind::SingleThreaded);
        EXPECT_EQ(win32::CurrentApartmentEntries(), 1u);
        CoUninitialize();
    });
}

}  // namespace
