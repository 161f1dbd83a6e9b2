// The server library's exports, loaded as COM loads it.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <thread>

#include <windows.h>
#include <objbase.h>

#include "foundation/trust/ModuleTrust.h"
#include "libs/snapshot/include/Glimpsor.h"

namespace {

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT (*)();

// Each test opens the server library and looks up DllGetClassObject and DllCanUnloadNow; TearDown
// closes the library only if it was opened.
class GlimpsorExportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        library_ = ::dlopen(ZEL_PATH_Glimpsor, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, library_) << ::dlerror();
        getClassObject_ =
            reinterpret_cast<GetClassObjectFn>(::dlsym(library_, "DllGetClassObject"));
        canUnloadNow_ = reinterpret_cast<CanUnloadNowFn>(::dlsym(library_, "DllCanUnloadNow"));
        ASSERT_NE(nullptr, getClassObject_);
        ASSERT_NE(nullptr, canUnloadNow_);
    }
    void TearDown() override {
        if (library_ != nullptr) {
            ::dlclose(library_);
        }
    }

    void* library_ = nullptr;
    GetClassObjectFn getClassObject_ = nullptr;
    CanUnloadNowFn canUnloadNow_ = nullptr;
};

TEST_F(GlimpsorExportsTest, TheClassObjectAnswersOnlyTheSecureInterfaces) {
    // A null out pointer is refused with E_POINTER.
    EXPECT_EQ(E_POINTER, getClassObject_(CLSID_CActiveUIProcesses, IID_IQnClassFactory, nullptr));
    // Only the CActiveUIProcesses class is served, and its class object answers only IUnknown and
    // the two IQnClassFactory ids; the standard IClassFactory and the object's own interface are
    // refused.
    struct Case {
        const CLSID* clsid;
        const IID* iid;
        HRESULT hr;
    } cases[] = {
        {&IID_IQnClassFactory, &IID_IQnClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {&CLSID_CActiveUIProcesses, &IID_IClassFactory, E_NOINTERFACE},
        {&CLSID_CActiveUIProcesses, &IID_ICActiveUIProcesses, E_NOINTERFACE},
        {&CLSID_CActiveUIProcesses, &IID_IUnknown, S_OK},
        {&CLSID_CActiveUIProcesses, &IID_IQnClassFactory, S_OK},
        {&CLSID_CActiveUIProcesses, &IID_IQnClassFactory_PreComponentization, S_OK},
    };
    // Pins the numeric value of the error the first case expects for an unknown class.
    EXPECT_EQ(0x80040111u, static_cast<uint32_t>(CLASS_E_CLASSNOTAVAILABLE));
    for (const Case& c : cases) {
        // Starting from a non-null value shows that a failing call writes nullptr to the out
        // pointer.
        IUnknown* object = reinterpret_cast<IUnknown*>(1);
        EXPECT_EQ(c.hr, getClassObject_(*c.clsid, *c.iid, reinterpret_cast<void**>(&object)));
        if (SUCCEEDED(c.hr)) {
            ASSERT_NE(nullptr, object);
            object->Release();
        } else {
            EXPECT_EQ(nullptr, object);
        }
    }
}

// Two threads asking at once, through the two factory ids, get the same pointer: one class object
// is shared, and each reference is released once.
TEST_F(GlimpsorExportsTest, TwoThreadsGetTheOneClassObject) {
    IUnknown* objects[2] = {};
    std::thread first([&] {
        getClassObject_(CLSID_CActiveUIProcesses, IID_IQnClassFactory,
                        reinterpret_cast<void**>(&objects[0]));
    });
    std::thread second([&] {
        getClassObject_(CLSID_CActiveUIProcesses, IID_IQnClassFactory_PreComponentization,
                        reinterpret_cast<void**>(&objects[1]));
    });
    first.join();
    second.join();
    ASSERT_NE(nullptr, objects[0]);
    EXPECT_EQ(objects[0], objects[1]);
    objects[0]->Release();
    objects[1]->Release();
}

TEST_F(GlimpsorExportsTest, CannotUnloadWhileAClassObjectOrAnObjectIsHeld) {
    // With nothing handed out, the library can unload.
    EXPECT_EQ(S_OK, canUnloadNow_());
    IQnClassFactory* factory = nullptr;
    ASSERT_EQ(S_OK, getClassObject_(CLSID_CActiveUIProcesses, IID_IQnClassFactory,
                                    reinterpret_cast<void**>(&factory)));
    // A held class object blocks unloading.
    EXPECT_EQ(S_FALSE, canUnloadNow_());
    // This test program is signed by the build: a trusted caller.
    ICActiveUIProcesses* object = nullptr;
    ASSERT_EQ(S_OK,
              factory->CreateInstance(IID_ICActiveUIProcesses, reinterpret_cast<void**>(&object)));
    factory->Release();
    // After the factory is released the object still blocks unloading, and so does its IDispatch
    // after the first pointer is released; only the last release allows unloading again.
    EXPECT_EQ(S_FALSE, canUnloadNow_());
    IDispatch* dispatch = nullptr;
    ASSERT_EQ(S_OK, object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
    object->Release();
    EXPECT_EQ(S_FALSE, canUnloadNow_());
    dispatch->Release();
    EXPECT_EQ(S_OK, canUnloadNow_());

    ASSERT_EQ(S_OK, getClassObject_(CLSID_CActiveUIProcesses, IID_IQnClassFactory,
                                    reinterpret_cast<void**>(&factory)));
    // A null out pointer gives E_POINTER, and an interface the object lacks gives E_NOINTERFACE
    // with the out value set to nullptr.
    EXPECT_EQ(E_POINTER, factory->CreateInstance(IID_ICActiveUIProcesses, nullptr));
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(IID_IClassFactory, &none));
    EXPECT_EQ(nullptr, none);
    factory->Release();
    // Releasing the second factory leaves nothing held.
    EXPECT_EQ(S_OK, canUnloadNow_());
}

}  // namespace
