/*
 * Checks threads made by _beginthreadex: the handle stays unsignalled, with STILL_ACTIVE as exit
 * code, until the start function has returned and the thread's own thread_local objects are
 * destroyed, and it then reports the returned code. The threads wait at a Gate, a one-shot barrier
 * the test opens through its promise, so their state can be checked while they run and after they
 * end. A thread runs on after its handle is closed, and unsupported arguments are refused with an
 * error. The file also checks that threads have an empty message queue and that each thread's
 * locale starts from the machine's language.ini and changes only for that thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <windows.h>
#include <processthreadsapi.h>
#include <synchapi.h>
#include <winnls.h>
#include <winuser.h>
#include <zelcrt.h>

#include "support/MachineRootFixture.h"

namespace {

// The shared_future lets several threads wait on one opening; threadId is written by the waiting
// thread so the test can compare it with the id _beginthreadex reported.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<DWORD> threadId{0};
};

unsigned WINAPI WaitAtGate(void* argument) {
    auto* gate = static_cast<Gate*>(argument);
    gate->threadId = GetCurrentThreadId();
    gate->opened.wait();
    // 7 differs from 0 and from STILL_ACTIVE, so the exit code check passes only on this return.
    return 7;
}

TEST(BeginThreadExTest, TheHandleIsSignalledWhenTheFunctionReturnsWithItsExitCode) {
    Gate gate;
    unsigned id = 0;
    const HANDLE thread =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, WaitAtGate, &gate, 0, &id));
    ASSERT_NE(nullptr, thread);
    EXPECT_NE(0u, id);
    EXPECT_NE(GetCurrentThreadId(), id);
    // The thread is blocked at the gate, so its handle is unsignalled and its exit code
    // STILL_ACTIVE.
    EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(thread, 0));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(DWORD(STILL_ACTIVE), code);

    gate.open.set_value();
    EXPECT_EQ(DWORD(WAIT_OBJECT_0), WaitForSingleObject(thread, 60000));
    EXPECT_EQ(id, gate.threadId.load());
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(7u, code);
    // Signalled for good, like a thread that has ended.
    EXPECT_EQ(DWORD(WAIT_OBJECT_0), WaitForSingleObject(thread, 0));
    EXPECT_TRUE(CloseHandle(thread));
    // Once closed, the handle is rejected like any unknown one.
    EXPECT_FALSE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
}

TEST(BeginThreadExTest, AThreadRunsOnAfterItsHandleIsClosed) {
    // Nothing can wait for the first thread once its handle is closed, so it holds its own share
    // of the gate: the gate outlives its wait even when the test has ended first.
    auto gate = std::make_shared<Gate>();
    // The capture-less lambda converts to the plain function pointer _beginthreadex needs; the
    // heap copy of the shared_ptr is owned and deleted by the thread itself.
    const HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, 0,
        [](void* argument) -> unsigned {
            std::unique_ptr<std::shared_ptr<Gate>> held(
                static_cast<std::shared_ptr<Gate>*>(argument));
            return WaitAtGate(held->get());
        },
        new std::shared_ptr<Gate>(gate), 0, nullptr));
    ASSERT_NE(nullptr, thread);
    EXPECT_TRUE(CloseHandle(thread));
    std::promise<void> ended;
    auto done = ended.get_future();
    // job lives on the test's stack, which lasts because the test waits for the second thread's
    // handle before returning.
    struct Job {
        Gate* gate;
        std::promise<void>* ended;
    } job{gate.get(), &ended};
    // The second thread waits at the same gate and then fulfils ended, so the test can see the
    // gate open without a handle to the first thread.
    const HANDLE second = reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, 0,
        [](void* argument) -> unsigned {
            auto* j = static_cast<Job*>(argument);
            j->gate->opened.wait();
            j->ended->set_value();
            return 0;
        },
        &job, 0, nullptr));
    ASSERT_NE(nullptr, second);
    gate->open.set_value();
    EXPECT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(DWORD(WAIT_OBJECT_0), WaitForSingleObject(second, 60000));
    CloseHandle(second);
}

// What a thread holds for itself: a thread_local object, whose destruction waits at a gate.
struct ThreadState {
    std::promise<void> releasing;
    std::promise<void> release;
};

unsigned WINAPI HoldState(void* argument) {
    struct Held {
        ThreadState* state = nullptr;
        ~Held() {
            state->releasing.set_value();
            state->release.get_future().wait_for(std::chrono::seconds(60));
        }
    };
    // Constructed on first use in this thread and destroyed when the thread exits, after the
    // return below.
    thread_local Held held;
    held.state = static_cast<ThreadState*>(argument);
    return 0;
}

// A caller that waited for the handle may end the process at once (OpenSSL's exit handler then
// deletes the keys of its per-thread state): nothing the thread holds may still be released by
// then.
TEST(BeginThreadExTest, TheHandleIsSignalledOnceTheThreadsOwnStateIsReleased) {
    ThreadState state;
    const HANDLE thread =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, HoldState, &state, 0, nullptr));
    ASSERT_NE(nullptr, thread);
    // Once the destructor has begun, the function has returned, yet the handle must stay
    // unsignalled until the destructor is let go.
    ASSERT_EQ(std::future_status::ready,
              state.releasing.get_future().wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(thread, 0));
    state.release.set_value();
    EXPECT_EQ(DWORD(WAIT_OBJECT_0), WaitForSingleObject(thread, 60000));
    EXPECT_TRUE(CloseHandle(thread));
}

// A null start routine is a bad parameter; security attributes, a stack size and CREATE_SUSPENDED
// are each unsupported; every case returns 0.
TEST(BeginThreadExTest, RefusesWhatItDoesNotSupport) {
    Gate gate;
    SECURITY_ATTRIBUTES security{};
    struct Case {
        void* security;
        unsigned stack;
        unsigned (*start)(void*);
        unsigned flags;
        DWORD error;
    } cases[] = {{nullptr, 0, nullptr, 0, ERROR_INVALID_PARAMETER},
                 {&security, 0, WaitAtGate, 0, ERROR_NOT_SUPPORTED},
                 {nullptr, 65536, WaitAtGate, 0, ERROR_NOT_SUPPORTED},
                 {nullptr, 0, WaitAtGate, CREATE_SUSPENDED, ERROR_NOT_SUPPORTED}};
    for (const Case& c : cases) {
        EXPECT_EQ(0u, _beginthreadex(c.security, c.stack, c.start, &gate, c.flags, nullptr));
        EXPECT_EQ(c.error, GetLastError());
    }
}

TEST(MessageQueueTest, ThreadsHaveNoMessagesToTakeOrDispatch) {
    MSG message{};
    message.message = 0x1234;
    // With nothing queued, PeekMessageW fails and leaves the message it was given untouched.
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(0x1234u, message.message);
    EXPECT_FALSE(TranslateMessage(&message));
    EXPECT_EQ(0, DispatchMessageW(&message));
}

class ThreadLocaleTest : public zeltest::MachineTest {};

TEST_F(ThreadLocaleTest, EachThreadKeepsItsOwnLocaleStartingFromTheMachines) {
    EXPECT_EQ(0x0409u, GetSystemDefaultLCID());
    std::filesystem::create_directories(root() + "/machine");
    // language.ini is read on each call, so writing it changes the system default from 0x0409 to
    // 0x0407.
    std::ofstream(root() + "/machine/language.ini") << "[Language]\nUILanguage=0407\n";
    EXPECT_EQ(0x0407u, GetSystemDefaultLCID());
    // A new thread starts from the machine's locale, and a thread it starts after changing its own
    // still starts from the machine's, not its parent's.
    std::thread([] {
        EXPECT_EQ(0x0407u, GetThreadLocale());
        EXPECT_TRUE(SetThreadLocale(0x0409));
        EXPECT_EQ(0x0409u, GetThreadLocale());
        std::thread([] { EXPECT_EQ(0x0407u, GetThreadLocale()); }).join();
        // Each refused LCID leaves the thread's locale as it was.
        for (LCID bad : {LCID(0), LCID(0x00100409), LCID(0x80000409)}) {
            EXPECT_FALSE(SetThreadLocale(bad));
            EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
            EXPECT_EQ(0x0409u, GetThreadLocale());
        }
    }).join();
}

}  // namespace
