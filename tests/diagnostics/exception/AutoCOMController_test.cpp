/*
 * Checks how the lifetime of an AutoCOMController affects the COM apartment of the thread that
 * creates it. Each case runs on a new thread, so it starts without an apartment. CoInitializeEx
 * results after the scope show what the controller left behind: with no apartment it makes a
 * multithreaded one and releases it, while an apartment the thread already has is joined and kept.
 */
#include "diagnostics/exception/AutoCOMController.h"

#include <gtest/gtest.h>

#include <thread>

#include <windows.h>
#include <objbase.h>

namespace {

template <typename Fn>
void OnNewThread(Fn&& fn) {
    std::thread(std::forward<Fn>(fn)).join();
}

TEST(AutoCOMControllerTest, AFreshThreadGetsAMultithreadedApartmentForTheScopeOnly) {
    OnNewThread([] {
        {
            AutoCOMController com;
            EXPECT_TRUE(com.IsInitialized());
            // RPC_E_CHANGED_MODE shows the controller's apartment is multithreaded.
            EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        }
        // The scope's apartment is gone: the thread may choose any kind again.
        EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        CoUninitialize();
    });
}

TEST(AutoCOMControllerTest, ASingleThreadedApartmentIsJoinedAndKept) {
    OnNewThread([] {
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        {
            AutoCOMController com;
            EXPECT_TRUE(com.IsInitialized());
        }
        // The thread's own apartment is still there, with its own count.
        EXPECT_EQ(S_FALSE, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        CoUninitialize();
        CoUninitialize();
        EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        CoUninitialize();
    });
}

TEST(AutoCOMControllerTest, AMultithreadedApartmentIsCountedUpAndKept) {
    OnNewThread([] {
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        {
            AutoCOMController com;
            EXPECT_TRUE(com.IsInitialized());
        }
        EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        // One CoUninitialize balances the thread's own init, and the S_OK after it shows the
        // controller left no count of its own.
        CoUninitialize();
        EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        CoUninitialize();
    });
}

}  // namespace
