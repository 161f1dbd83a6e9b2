/*
 * Tests the layer's COM activation: creating objects, getting and registering class objects, and
 * revoking them, on threads with and without COM. It covers class objects registered in the
 * process, server libraries found through the in-process server lookup, and that lookup's reading
 * of the machine registry. TestFactory is a counted class object whose references field shows when
 * registrations and activations take and drop references. ResolverOverride swaps the lookup for
 * one test so that a CLSID maps to a chosen library or failure. RegisterNowhere and AgeRegistry
 * write the real registry and back-date its log to test remembered lookups.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>
#include <objbase.h>

#include "support/MachineRootFixture.h"
#include "com/Activation.h"
#include "com/ComGuard.h"
#include "ComTestSupport.h"

// The interface of the C test server. It must not have internal linkage: with no implementation
// in sight the compiler would turn calls through it into calls of the pure-virtual trap.
struct ITestCounter : public IUnknown {
    // The declared order sets the table slots after IUnknown's three, and it must match the C
    // server's table. Add writes the running total: Add(5) and then Add(-2) leave 3.
    virtual HRESULT STDMETHODCALLTYPE Add(LONG amount, LONG* total) = 0;
    virtual HRESULT STDMETHODCALLTYPE Total(LONG* total) = 0;

protected:
    // The destructor is protected, so callers release the object through Release and never delete
    // it.
    ~ITestCounter() = default;
};

namespace {

using comtest::CLSID_Nowhere;
using comtest::CLSID_TestValue;
using comtest::CountedValue;
using comtest::IID_ITestValue;
using comtest::ITestValue;
using comtest::OnNewThread;

// The class and interface the C test server implements.
DEFINE_GUID(CLSID_TestCounter, 0x6A1D0C52, 0x3E4B, 0x4F1E, 0x9C, 0x2A, 0x5B, 0x7E, 0x8D, 0x9F, 0x0A,
            0x11);
// Differs from CLSID_TestCounter only in its first field.
DEFINE_GUID(IID_ITestCounter, 0x6A1D0C53, 0x3E4B, 0x4F1E, 0x9C, 0x2A, 0x5B, 0x7E, 0x8D, 0x9F, 0x0A,
            0x11);
// A factory interface of a class that offers no IClassFactory.
DEFINE_GUID(IID_IPrivateFactory, 0x3C1F6E22, 0x8D4A, 0x4B7C, 0x9E, 0x11, 0x2A, 0x6B, 0x5C, 0x7D,
            0x8E, 0x90);

// What a class factory does when asked for an object.
enum class FactoryBehaviour { Create, ThrowRuntimeError, ThrowBadAlloc };

// A class object with counted references that hands out its one CountedValue. It answers
// IClassFactory, or only IID_IPrivateFactory when built as a private factory.
class TestFactory final : public IClassFactory {
public:
    // privateOnly chooses the one factory IID that QueryInterface accepts. references starts at 0,
    // so tests can count exactly what COM takes.
    explicit TestFactory(LONG value, bool privateOnly = false)
        : value_(value), private_(privateOnly) {}
    // It accepts IUnknown plus either IClassFactory or IID_IPrivateFactory, never both. On a hit
    // it always returns the IClassFactory pointer, whose fourth slot is CreateInstance in both
    // cases.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        const bool known = IsEqualIID(riid, IID_IUnknown) ||
                           IsEqualIID(riid, private_ ? IID_IPrivateFactory : IID_IClassFactory);
        if (!known) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    // Neither method frees the object at zero. Factories live on a test's stack, and tests read
    // references to check that every reference COM took was given back.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    // The throw checks come before the aggregation check, so the throwing cases always reach
    // activation's exception handling. A non-null outer is refused with CLASS_E_NOAGGREGATION.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (behaviour == FactoryBehaviour::ThrowRuntimeError) {
            throw std::runtime_error("factory failed");
        }
        if (behaviour == FactoryBehaviour::ThrowBadAlloc) {
            throw std::bad_alloc();
        }
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        // Every creation hands out the same single CountedValue, built with the value given to the
        // factory.
        return value_.QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

    // Atomic because registrations can be released from threads other than the one that
    // registered, as in the apartment tests.
    std::atomic<ULONG> references{0};
    FactoryBehaviour behaviour = FactoryBehaviour::Create;
    CountedValue value_;

private:
    bool private_;
};

// Answers the in-process server lookup for the test's duration.
class ResolverOverride {
public:
    // Installs the resolver and keeps the one it replaced, which the destructor puts back.
    // Overrides therefore nest, and the next test gets the original lookup.
    explicit ResolverOverride(win32::InprocServerResolver resolver)
        : previous_(win32::SetInprocServerResolverForTests(std::move(resolver))) {}
    ~ResolverOverride() { win32::SetInprocServerResolverForTests(std::move(previous_)); }

private:
    win32::InprocServerResolver previous_;
};

// Answers the path for the given CLSID only. Any other CLSID gets ERROR_FILE_NOT_FOUND, as for a
// class that is not registered.
win32::InprocServerResolver ServerFor(REFCLSID clsid, std::string path) {
    return [clsid, path](REFCLSID asked) {
        return IsEqualCLSID(asked, clsid) ? win32::Result<std::string>::Ok(path)
                                          : win32::Result<std::string>::Fail(ERROR_FILE_NOT_FOUND);
    };
}

// The test server's count of references it handed out and has not got back.
LONG TestServerOutstanding() {
    // RTLD_NOLOAD finds the server only if activation has already loaded it and never loads it
    // itself. -1 means it is not loaded or has no counter export. dlclose gives back the reference
    // this dlopen took.
    void* library = ::dlopen(ZEL_PATH_zel_com_test_server, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) {
        return -1;
    }
    auto count = reinterpret_cast<LONG (*)()>(::dlsym(library, "TestServerOutstandingReferences"));
    const LONG value = count == nullptr ? -1 : count();
    ::dlclose(library);
    return value;
}

// Registers a class object for CLSID_TestValue on a thread with COM and answers its cookie.
DWORD RegisterTestClass(IUnknown* classObject, DWORD context = CLSCTX_INPROC_SERVER) {
    // The cookie stays 0 on failure, which the callers' ASSERT_NE catches. EXPECT_EQ is used
    // because gtest's ASSERT macros work only in functions returning void.
    DWORD cookie = 0;
    EXPECT_EQ(
        CoRegisterClassObject(CLSID_TestValue, classObject, context, REGCLS_MULTIPLEUSE, &cookie),
        S_OK);
    return cookie;
}

// On a thread that never entered COM, each call fails with CO_E_NOTINITIALIZED. Out pointers
// preset to 0x1 must come back null, and the failed registration must not have taken a reference
// on the factory.
TEST(ActivationTest, WithoutComOnTheThreadFailsWithNotInitialized) {
    OnNewThread([] {
        void* object = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(CoCreateInstance(CLSID_TestValue, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(object, nullptr);
        object = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(CoGetClassObject(CLSID_TestValue, CLSCTX_ALL, nullptr, IID_IUnknown, &object),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(static_cast<uint32_t>(CO_E_NOTINITIALIZED), 0x800401F0u);

        TestFactory factory(1);
        DWORD cookie = 0;
        EXPECT_EQ(CoRegisterClassObject(CLSID_TestValue, &factory, CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(factory.references, 0u);
        EXPECT_EQ(CoRevokeClassObject(1), CO_E_NOTINITIALIZED);
    });
}

// After one CoInitializeEx and its matching CoUninitialize, the thread is back to having no COM.
TEST(ActivationTest, AfterTheLastUninitializeFailsAgain) {
    OnNewThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_TestValue, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
                  CO_E_NOTINITIALIZED);
    });
}

TEST(ActivationTest, CreatesThroughARegisteredClassObject) {
    // Activation falls back to the machine's registry, which needs a machine.
    zeltest::MachineRoot machine;
    OnNewThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        TestFactory factory(42);
        const DWORD cookie = RegisterTestClass(&factory);
        ASSERT_NE(cookie, 0u);
        EXPECT_NE(cookie, 0u);
        EXPECT_EQ(factory.references, 1u) << "the registration holds one reference";

        ITestValue* value = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_TestValue, nullptr, CLSCTX_ALL, IID_ITestValue,
                                   reinterpret_cast<void**>(&value)),
                  S_OK);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->Value(), 42);
        value->Release();
        EXPECT_EQ(factory.references, 1u) << "the factory is released after the creation";

        IClassFactory* classObject = nullptr;
        ASSERT_EQ(CoGetClassObject(CLSID_TestValue, CLSCTX_INPROC_SERVER, nullptr,
                                   IID_IClassFactory, reinterpret_cast<void**>(&classObject)),
                  S_OK);
        // CoGetClassObject returns the registered object itself, not a wrapper.
        EXPECT_EQ(classObject, &factory);
        classObject->Release();

        // After the revoke every reference is back: the factory's and its value's. Creation then
        // falls through to the registry, where the class has no entry. The same cookie cannot be
        // revoked twice.
        EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
        EXPECT_EQ(factory.references, 0u);
        EXPECT_EQ(factory.value_.references, 0u);
        EXPECT_EQ(CoCreateInstance(CLSID_TestValue, nullptr, CLSCTX_ALL, IID_ITestValue,
                                   reinterpret_cast<void**>(&value)),
                  REGDB_E_CLASSNOTREG);
        EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
        CoUninitialize();
    });
}

// CoCreateInstance asks the class object for IClassFactory, which this factory refuses, so
// creation fails with E_NOINTERFACE. Asking CoGetClassObject for the private IID still succeeds.
TEST(ActivationTest, ClassObjectWithoutClassFactoryServesOnlyItsOwnInterface) {
    OnNewThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        TestFactory factory(7, /*privateOnly=*/true);
        const DWORD cookie = RegisterTestClass(&factory);
        ASSERT_NE(cookie, 0u);
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_TestValue, nullptr, CLSCTX_ALL, IID_ITestValue, &object),
                  E_NOINTERFACE);
        EXPECT_EQ(object, nullptr);
        ASSERT_EQ(
            CoGetClassObject(CLSID_TestValue, CLSCTX_ALL, nullptr, IID_IPrivateFactory, &object),
            S_OK);
        // Its fourth slot is the creation call, as for IClassFactory.
        auto* privateFactory = static_cast<IClassFactory*>(object);
        ITestValue* value = nullptr;
        ASSERT_EQ(privateFactory->CreateInstance(nullptr, IID_ITestValue,
                                                 reinterpret_cast<void**>(&value)),
                  S_OK);
        EXPECT_EQ(value->Value(), 7);
        value->Release();
        privateFactory->Release();
        EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
        EXPECT_EQ(factory.references, 0u);
        CoUninitialize();
    });
}

// A CLSCTX_LOCAL_SERVER registration is not used when only the in-process context is asked for,
// which falls through to an empty registry. CLSCTX_ALL does reach it.
TEST(ActivationTest, RegistrationIsFoundOnlyForAMatchingContext) {
    // Activation falls back to the machine's registry, which needs a machine.
    zeltest::MachineRoot machine;
    OnNewThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        TestFactory factory(3);
        const DWORD cookie = RegisterTestClass(&factory, CLSCTX_LOCAL_SERVER);
        ASSERT_NE(cookie, 0u);
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_TestValue, nullptr, CLSCTX_INPROC_SERVER, IID_ITestValue,
                                   &object),
                  REGDB_E_CLASSNOTREG);
        ASSERT_EQ(CoCreateInstance(CLSID_TestValue, nullptr, CLSCTX_ALL, IID_ITestValue, &object),
                  S_OK);
        static_cast<IUnknown*>(object)->Release();
        EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
        CoUninitialize();
    });
}

// Every bad argument is refused before anything is registered, so the factory ends with no
// references and cookie 0 is never valid. A null out pointer gives E_POINTER from CoCreateInstance
// but E_INVALIDARG from CoGetClassObject. A context of 0 or of CLSCTX_NO_CODE_DOWNLOAD alone is
// invalid, and any non-null server info gives E_NOTIMPL.
TEST(ActivationTest, RejectsBadArguments) {
    OnNewThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_TestValue, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr),
                  E_POINTER);
        EXPECT_EQ(CoGetClassObject(CLSID_TestValue, CLSCTX_ALL, nullptr, IID_IUnknown, nullptr),
                  E_INVALIDARG);
        EXPECT_EQ(CoCreateInstance(CLSID_TestValue, nullptr, 0, IID_IUnknown, &object),
                  E_INVALIDARG);
        EXPECT_EQ(CoCreateInstance(CLSID_TestValue, nullptr, CLSCTX_NO_CODE_DOWNLOAD, IID_IUnknown,
                                   &object),
                  E_INVALIDARG);
        EXPECT_EQ(CoGetClassObject(CLSID_TestValue, CLSCTX_ALL,
                                   reinterpret_cast<COSERVERINFO*>(&object), IID_IUnknown, &object),
                  E_NOTIMPL);

        TestFactory factory(1);
        DWORD cookie = 0;
        EXPECT_EQ(CoRegisterClassObject(CLSID_TestValue, nullptr, CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie),
                  E_INVALIDARG);
        EXPECT_EQ(CoRegisterClassObject(CLSID_TestValue, &factory, CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, nullptr),
                  E_INVALIDARG);
        EXPECT_EQ(CoRegisterClassObject(CLSID_TestValue, &factory, 0, REGCLS_MULTIPLEUSE, &cookie),
                  E_INVALIDARG);
        EXPECT_EQ(CoRegisterClassObject(CLSID_TestValue, &factory, CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie),
                  E_NOTIMPL);
        EXPECT_EQ(factory.references, 0u);
        EXPECT_EQ(CoRevokeClassObject(0), CO_E_OBJNOTREG);
        CoUninitialize();
    });
}

// A runtime_error from CreateInstance becomes E_UNEXPECTED and a bad_alloc becomes E_OUTOFMEMORY.
TEST(ActivationTest, ExceptionFromAFactoryBecomesAnErrorAndReleasesTheFactory) {
    const struct {
        FactoryBehaviour behaviour;
        HRESULT expected;
    } cases[] = {
        {FactoryBehaviour::ThrowRuntimeError, E_UNEXPECTED},
        {FactoryBehaviour::ThrowBadAlloc, E_OUTOFMEMORY},
    };
    for (const auto& c : cases) {
        OnNewThread([&] {
            ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
            TestFactory factory(1);
            factory.behaviour = c.behaviour;
            const DWORD cookie = RegisterTestClass(&factory);
            ASSERT_NE(cookie, 0u);
            void* object = reinterpret_cast<void*>(0x1);
            EXPECT_EQ(
                CoCreateInstance(CLSID_TestValue, nullptr, CLSCTX_ALL, IID_ITestValue, &object),
                c.expected);
            // The out pointer is cleared, and references back at 1 shows the reference taken for
            // the creation was released despite the throw.
            EXPECT_EQ(object, nullptr);
            EXPECT_EQ(factory.references, 1u);
            EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
            CoUninitialize();
        });
    }
}

// The factory is declared outside the thread so it outlives both threads. The second
// CoInitializeEx returns S_FALSE but still counts. The registration lasts until the last
// CoUninitialize of this single-threaded apartment, not the first.
TEST(ActivationTest, SingleThreadedApartmentRevokesItsRegistrationsWhenItEnds) {
    TestFactory factory(5);
    OnNewThread([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
        const DWORD cookie = RegisterTestClass(&factory);
        ASSERT_NE(cookie, 0u);
        OnNewThread([&] {
            // Another apartment sees the class but may not revoke it.
            ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
            void* object = nullptr;
            ASSERT_EQ(
                CoCreateInstance(CLSID_TestValue, nullptr, CLSCTX_ALL, IID_ITestValue, &object),
                S_OK);
            static_cast<IUnknown*>(object)->Release();
            // The multithreaded thread can create through the registration but cannot revoke a
            // cookie that belongs to the other apartment.
            EXPECT_EQ(CoRevokeClassObject(cookie), RPC_E_WRONG_THREAD);
            CoUninitialize();
        });
        CoUninitialize();
        EXPECT_EQ(factory.references, 1u) << "still one entry in the apartment";
        CoUninitialize();
        EXPECT_EQ(factory.references, 0u);
    });
}

// The holder thread stays in the multithreaded apartment between stage 1 and stage 2. The
// registering thread therefore leaves an apartment that still has a thread, and its registration
// must keep its reference until the holder leaves too.
TEST(ActivationTest, MultiThreadedRegistrationsLastWhileAThreadIsInTheApartment) {
    TestFactory factory(6);
    std::atomic<int> stage{0};
    std::thread holder([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        stage = 1;
        while (stage != 2) {
            std::this_thread::yield();
        }
        CoUninitialize();
    });
    // Waits until the holder has entered, so the registering thread is never the apartment's last
    // member.
    while (stage != 1) {
        std::this_thread::yield();
    }
    OnNewThread([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        const DWORD cookie = RegisterTestClass(&factory);
        ASSERT_NE(cookie, 0u);
        CoUninitialize();
    });
    EXPECT_EQ(factory.references, 1u) << "the apartment still has a thread";
    stage = 2;
    holder.join();
    EXPECT_EQ(factory.references, 0u);
}

// The server's objects are C structures: calls on them skip the sanitizer's C++ type check.
TEST(ActivationTest, CreatesFromAServerLibrary) {
    // The lookup maps CLSID_TestCounter to the C test server library, so creation must load that
    // library and use its DllGetClassObject.
    ResolverOverride resolver(ServerFor(CLSID_TestCounter, ZEL_PATH_zel_com_test_server));
    OnNewThread([]() WIN32_NO_SANITIZE_VPTR {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        ITestCounter* counter = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_ALL, IID_ITestCounter,
                                   reinterpret_cast<void**>(&counter)),
                  S_OK);
        ASSERT_NE(counter, nullptr);
        LONG total = 0;
        EXPECT_EQ(counter->Add(5, &total), S_OK);
        EXPECT_EQ(total, 5);
        EXPECT_EQ(counter->Add(-2, &total), S_OK);
        EXPECT_EQ(counter->Total(&total), S_OK);
        EXPECT_EQ(total, 3);
        // A null out pointer for Total gives E_POINTER.
        EXPECT_EQ(counter->Total(nullptr), E_POINTER);

        IUnknown* unknown = nullptr;
        ASSERT_EQ(counter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
        unknown->Release();
        // The QueryInterface reference has been released, so only the counter itself is
        // outstanding. Releasing it brings the count to 0.
        EXPECT_EQ(TestServerOutstanding(), 1) << "only the counter is alive";
        counter->Release();
        EXPECT_EQ(TestServerOutstanding(), 0);

        IClassFactory* factory = nullptr;
        ASSERT_EQ(CoGetClassObject(CLSID_TestCounter, CLSCTX_INPROC_SERVER, nullptr,
                                   IID_IClassFactory, reinterpret_cast<void**>(&factory)),
                  S_OK);
        void* object = nullptr;
        // Passing the factory as outer asks for aggregation, which the server refuses. No object
        // is outstanding after the factory is released.
        EXPECT_EQ(factory->CreateInstance(factory, IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
        factory->Release();
        EXPECT_EQ(TestServerOutstanding(), 0);
        CoUninitialize();
    });
}

// Eight threads create 20 counters each, 160 in all. A fresh counter starts at 0, so Add(n)
// returns n only for a new object. A thread that fails to enter COM returns early, which would
// show as fewer than 160.
TEST(ActivationTest, ServerLibraryLoadsOnceForConcurrentCreators) {
    ResolverOverride resolver(ServerFor(CLSID_TestCounter, ZEL_PATH_zel_com_test_server));
    std::vector<std::thread> threads;
    std::atomic<int> created{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&]() WIN32_NO_SANITIZE_VPTR {
            if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
                return;
            }
            for (int n = 0; n < 20; ++n) {
                ITestCounter* counter = nullptr;
                if (SUCCEEDED(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER,
                                               IID_ITestCounter,
                                               reinterpret_cast<void**>(&counter)))) {
                    LONG total = 0;
                    counter->Add(n, &total);
                    if (total == n) {
                        ++created;
                    }
                    counter->Release();
                }
            }
            CoUninitialize();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(created, 8 * 20);
    EXPECT_EQ(TestServerOutstanding(), 0);
}

// CLSID_TestValue is both registered in the process and resolvable to the C server, and the
// registration must win, giving value 9.
TEST(ActivationTest, RegisteredClassObjectComesBeforeTheServerLibrary) {
    ResolverOverride resolver(ServerFor(CLSID_TestValue, ZEL_PATH_zel_com_test_server));
    OnNewThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        TestFactory factory(9);
        const DWORD cookie = RegisterTestClass(&factory);
        ASSERT_NE(cookie, 0u);
        ITestValue* value = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_TestValue, nullptr, CLSCTX_INPROC_SERVER, IID_ITestValue,
                                   reinterpret_cast<void**>(&value)),
                  S_OK);
        EXPECT_EQ(value->Value(), 9);
        value->Release();
        ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
        // Without the registration the library answers, and it does not serve this class.
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_TestValue, nullptr, CLSCTX_INPROC_SERVER, IID_ITestValue,
                                   &object),
                  CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_EQ(object, nullptr);
        CoUninitialize();
    });
}

class ServerLookupTest : public zeltest::MachineTest {};

// Each lookup failure or load failure must map to its own HRESULT, and the out pointer must be
// cleared every time. An unsigned file is refused before loading, and a library without
// DllGetClassObject gives CO_E_ERRORINDLL.
TEST_F(ServerLookupTest, FailuresOfLookupAndLoadGiveTheirErrors) {
    const std::string notALibrary = root() + "/text.so";
    std::ofstream(notALibrary) << "not a shared library";
    const struct {
        const char* what;
        win32::Result<std::string> lookup;
        HRESULT expected;
    } cases[] = {
        {"class not registered", win32::Result<std::string>::Fail(ERROR_FILE_NOT_FOUND),
         REGDB_E_CLASSNOTREG},
        {"server key missing", win32::Result<std::string>::Fail(ERROR_PATH_NOT_FOUND),
         REGDB_E_CLASSNOTREG},
        {"registry unreadable", win32::Result<std::string>::Fail(ERROR_ACCESS_DENIED),
         REGDB_E_READREGDB},
        {"empty server path", win32::Result<std::string>::Ok(""), CO_E_DLLNOTFOUND},
        {"missing file", win32::Result<std::string>::Ok(root() + "/missing.so"),
         HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
        {"a folder", win32::Result<std::string>::Ok(root()),
         HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
        // Refused by the trust check before it is ever loaded.
        {"unsigned file", win32::Result<std::string>::Ok(notALibrary), TRUST_E_NOSIGNATURE},
        {"no DllGetClassObject", win32::Result<std::string>::Ok(ZEL_PATH_zel_com_test_noentry),
         CO_E_ERRORINDLL},
    };
    for (const auto& c : cases) {
        // A new override is installed for each case and undone at the end of the iteration, so the
        // thread's creation sees only this case's lookup result.
        ResolverOverride resolver([&](REFCLSID) { return c.lookup; });
        OnNewThread([&] {
            ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
            void* object = reinterpret_cast<void*>(0x1);
            EXPECT_EQ(CoCreateInstance(CLSID_Nowhere, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
                      c.expected)
                << c.what;
            EXPECT_EQ(object, nullptr) << c.what;
            CoUninitialize();
        });
    }
    EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)), 0x8007007Eu);
}

// Registers the server file of CLSID_Nowhere in the machine's registry (an empty path removes
// the class), as a registration tool does.
void RegisterNowhere(const std::string& server) {
    // The GUID must match CLSID_Nowhere for the lookup to find this key.
    const std::u16string key = u"CLSID\\{3C1F6E2F-8D4A-4B7C-9E11-2A6B5C7D8E90}";
    if (server.empty()) {
        // RegDeleteTreeW fails on a key that does not exist, so callers remove the class only
        // after registering it.
        ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str()), ERROR_SUCCESS);
        return;
    }
    HKEY inproc = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (key + u"\\InprocServer32").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &inproc, nullptr),
              ERROR_SUCCESS);
    const std::u16string path(server.begin(), server.end());
    // The empty value name writes the key's default value. The size is in bytes and includes the
    // terminator: "/srv/a.so" has 9 units, so 20 bytes.
    EXPECT_EQ(RegSetValueExW(inproc, u"", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                             static_cast<DWORD>((path.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
    RegCloseKey(inproc);
}

// Dates the last write of the registry's log an hour back, as if the registry had not been
// written for that long: lookups made now may be remembered.
void AgeRegistry(const std::string& root) {
    // UTIME_OMIT leaves the access time alone, and the modification time is set one hour back in
    // whole seconds.
    timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/registry/registry.db-wal").c_str(), times, 0), 0);
}

// Calls the lookup directly, without COM or a thread. A failure is shown as "error <code>", so a
// mismatch prints readably.
std::string ServerOfNowhere() {
    const win32::Result<std::string> server = win32::ResolveInprocServer(CLSID_Nowhere);
    return server.ok() ? server.value : "error " + std::to_string(server.error);
}

TEST_F(ServerLookupTest, ALookupSeesEveryRegistrationChangeMadeAfterIt) {
    const std::string notFound = "error " + std::to_string(ERROR_FILE_NOT_FOUND);
    const struct {
        const char* what;
        std::string server;  // registered before the lookup; empty: the class is removed
        bool aged;           // the registry left unwritten for long before the lookup
        std::string expected;
    } steps[] = {
        {"never registered", "", false, notFound},
        {"registered right after a lookup", "/srv/a.so", false, "/srv/a.so"},
        {"unchanged, read long after its last write", "/srv/a.so", true, "/srv/a.so"},
        {"changed after a remembered lookup", "/srv/b.so", true, "/srv/b.so"},
        {"removed after a remembered lookup", "", true, notFound},
        {"registered after a remembered miss", "/srv/c.so", true, "/srv/c.so"},
        {"changed again at once", "/srv/d.so", false, "/srv/d.so"},
    };
    // Tracks whether the class key exists, so an empty server step removes the key only when
    // something is registered.
    bool registered = false;
    for (const auto& step : steps) {
        if (!step.server.empty() || registered) {
            RegisterNowhere(step.server);
        }
        registered = !step.server.empty();
        if (step.aged) {
            AgeRegistry(root());
        }
        EXPECT_EQ(ServerOfNowhere(), step.expected) << step.what;
        // Asked again without a change between: the same answer, remembered or read.
        EXPECT_EQ(ServerOfNowhere(), step.expected) << step.what;
    }
}

// While the nested MachineRoot exists, registry writes and lookups are expected to go to it, and
// the first root's remembered answer must not be served. Once the nested root is gone, the first
// root's answer returns.
TEST_F(ServerLookupTest, ARememberedLookupBelongsToItsMachine) {
    RegisterNowhere("/srv/a.so");
    AgeRegistry(root());
    ASSERT_EQ(ServerOfNowhere(), "/srv/a.so");
    {
        zeltest::MachineRoot other;
        RegisterNowhere("/srv/other.so");
        AgeRegistry(other.path());
        EXPECT_EQ(ServerOfNowhere(), "/srv/other.so");
    }
    EXPECT_EQ(ServerOfNowhere(), "/srv/a.so");
}

// With neither an override nor a registration, every context, CLSCTX_LOCAL_SERVER included, gives
// REGDB_E_CLASSNOTREG.
TEST(ActivationTest, WithoutLookupOrRegistrationTheClassIsNotRegistered) {
    // Activation falls back to the machine's registry, which needs a machine.
    zeltest::MachineRoot machine;
    OnNewThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_Nowhere, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
                  REGDB_E_CLASSNOTREG);
        EXPECT_EQ(
            CoGetClassObject(CLSID_Nowhere, CLSCTX_LOCAL_SERVER, nullptr, IID_IUnknown, &object),
            REGDB_E_CLASSNOTREG);
        CoUninitialize();
    });
}

}  // namespace
