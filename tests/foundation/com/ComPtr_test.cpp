/*
 * Exercises ComPtr against Thing, a stack object whose AddRef and Release only move a public
 * counter, so each test can read the exact reference count after every copy, move, adoption or
 * query. Because a Thing is never deleted when its count reaches zero, each test can check that it
 * leaves the count where it started. Release also overwrites the thread's last error, which lets
 * the last test see whether ComPtr puts it back.
 */
#include "foundation/com/ComPtr.h"

#include <gtest/gtest.h>

#include <utility>

#include <windows.h>
#include <unknwn.h>

namespace {

DEFINE_GUID(IID_ITestThing, 0x51D2A3B4, 0x1C2D, 0x4E5F, 0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x40,
            0x51);

}  // namespace

// Declared with external linkage, as interfaces implemented elsewhere must be.
struct ITestThing : public IUnknown {
    virtual int STDMETHODCALLTYPE Id() = 0;

protected:
    ~ITestThing() = default;
};

namespace {

using Ambertide::com::ComPtr;

// Counts references; its Release also changes the thread's last error, as real objects may.
class Thing final : public ITestThing {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ITestThing)) {
            *ppv = static_cast<ITestThing*>(this);
            // A successful query hands out a new reference, as COM requires, so every test that
            // queries expects one more.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    // Release never deletes the object, since every Thing lives on the test's stack; the count may
    // simply reach zero.
    ULONG STDMETHODCALLTYPE Release() override {
        SetLastError(ERROR_INVALID_HANDLE);
        return --references;
    }
    int STDMETHODCALLTYPE Id() override { return 7; }

    ULONG references = 0;
};

TEST(ComPtrTest, CopiesCountAndMovesDoNot) {
    Thing thing;
    {
        ComPtr<ITestThing> first(&thing);
        EXPECT_EQ(thing.references, 1u);
        ComPtr<ITestThing> second = first;
        EXPECT_EQ(thing.references, 2u);
        ComPtr<ITestThing> third = std::move(second);
        EXPECT_EQ(thing.references, 2u);
        EXPECT_FALSE(second);
        third = first;
        EXPECT_EQ(thing.references, 2u) << "assigning the same object keeps the count";
        third = nullptr;
        EXPECT_EQ(thing.references, 1u);
        EXPECT_EQ(first->Id(), 7);
    }
    EXPECT_EQ(thing.references, 0u);
}

TEST(ComPtrTest, AttachAdoptsAndDetachGivesUp) {
    Thing thing;
    // Brings the count to 1 before Attach, which adopts that reference without adding its own;
    // Detach hands it back unreleased, so the count is still 1 after the scope and the last
    // Release balances it.
    thing.AddRef();
    {
        auto owner = ComPtr<ITestThing>::Attach(&thing);
        EXPECT_EQ(thing.references, 1u);
        ITestThing* raw = owner.Detach();
        EXPECT_EQ(raw, &thing);
        EXPECT_EQ(owner.Get(), nullptr);
    }
    EXPECT_EQ(thing.references, 1u);
    thing.Release();
}

TEST(ComPtrTest, OutParameterReleasesTheOldReference) {
    Thing first;
    Thing second;
    ComPtr<IUnknown> owner(static_cast<IUnknown*>(&first));
    // The reference to first is released before the slot is handed out, so first drops to 0 and
    // the query's AddRef puts second at 1.
    ASSERT_EQ(second.QueryInterface(IID_IUnknown, owner.ReleaseAndGetVoidAddressOf()), S_OK);
    EXPECT_EQ(first.references, 0u);
    EXPECT_EQ(second.references, 1u);
    owner.Reset();
    EXPECT_EQ(second.references, 0u);
}

TEST(ComPtrTest, AsQueriesAndLeavesTheTargetEmptyOnFailure) {
    Thing thing;
    ComPtr<IUnknown> unknown(static_cast<IUnknown*>(&thing));
    ComPtr<ITestThing> typed;
    ASSERT_EQ(unknown.As(IID_ITestThing, typed), S_OK);
    EXPECT_EQ(typed->Id(), 7);
    EXPECT_EQ(thing.references, 2u);
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(unknown.As(IID_IClassFactory, factory), E_NOINTERFACE);
    EXPECT_FALSE(factory);
    ComPtr<IUnknown> empty;
    // An empty source yields E_POINTER and still empties typed, releasing the reference the first
    // As gave it, which is why the count falls back to 1.
    EXPECT_EQ(empty.As(IID_ITestThing, typed), E_POINTER);
    EXPECT_FALSE(typed);
    EXPECT_EQ(thing.references, 1u);

    ITestThing* out = nullptr;
    ComPtr<ITestThing> again;
    ASSERT_EQ(unknown.As(IID_ITestThing, again), S_OK);
    EXPECT_EQ(again.CopyTo(&out), S_OK);
    EXPECT_EQ(thing.references, 3u);
    out->Release();
    EXPECT_EQ(again.CopyTo(nullptr), E_POINTER);
}

TEST(ComPtrTest, ReleaseKeepsTheThreadsLastError) {
    Thing thing;
    {
        ComPtr<ITestThing> owner(&thing);
        SetLastError(ERROR_FILE_NOT_FOUND);
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
