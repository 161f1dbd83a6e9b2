/*
 * Checks the per-thread error object of the COM automation layer. An object built through
 * ICreateErrorInfo keeps every field it was given. SetErrorInfo stores one reference per thread,
 * and GetErrorInfo hands that reference to the caller and leaves the thread empty. Tests that
 * touch the thread's slot run their body through OnNewThread, so each starts from a thread with no
 * error stored. MakeError and DescriptionOf build and read objects the way a failing method and
 * its caller would.
 */
#include <gtest/gtest.h>

#include <string>

#include <windows.h>
#include <oleauto.h>

#include "ComTestSupport.h"

namespace {

using comtest::OnNewThread;

// A new error object with the given description, as a failing method makes it.
IErrorInfo* MakeError(const char16_t* description) {
    // Returns null if the builder cannot be made. Otherwise the builder's own reference is
    // released, so the caller owns the one reference that QueryInterface adds.
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create))) {
        return nullptr;
    }
    create->SetDescription(const_cast<LPOLESTR>(description));
    IErrorInfo* info = nullptr;
    create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
    create->Release();
    return info;
}

// Copies SysStringLen characters so embedded NULs survive, then frees the BSTR the call allocated.
// Returns "<failed>" when the object gives no description.
std::u16string DescriptionOf(IErrorInfo* info) {
    BSTR text = nullptr;
    if (FAILED(info->GetDescription(&text))) {
        return u"<failed>";
    }
    std::u16string result(text, SysStringLen(text));
    SysFreeString(text);
    return result;
}

TEST(ErrorInfoTest, CreatedObjectKeepsWhatWasSet) {
    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    const GUID id = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(create->SetGUID(id), S_OK);
    EXPECT_EQ(create->SetSource(const_cast<LPOLESTR>(u"Marl.Service")), S_OK);
    EXPECT_EQ(create->SetDescription(const_cast<LPOLESTR>(u"policy not found")), S_OK);
    // A null help file is accepted, and it is read back below as an allocated empty string, not as
    // null.
    EXPECT_EQ(create->SetHelpFile(nullptr), S_OK);
    EXPECT_EQ(create->SetHelpContext(17), S_OK);
    IErrorInfo* info = nullptr;
    ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
    create->Release();

    GUID read{};
    EXPECT_EQ(info->GetGUID(&read), S_OK);
    EXPECT_TRUE(IsEqualGUID(read, id));
    BSTR text = nullptr;
    ASSERT_EQ(info->GetSource(&text), S_OK);
    EXPECT_EQ(std::u16string(text), u"Marl.Service");
    SysFreeString(text);
    EXPECT_EQ(DescriptionOf(info), u"policy not found");
    ASSERT_EQ(info->GetHelpFile(&text), S_OK);
    EXPECT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 0u);
    SysFreeString(text);
    DWORD context = 0;
    EXPECT_EQ(info->GetHelpContext(&context), S_OK);
    EXPECT_EQ(context, 17u);
    void* other = nullptr;
    // A query for an interface the object lacks fails and also writes null to the out pointer.
    EXPECT_EQ(info->QueryInterface(IID_IDispatch, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    // Release returning 0 shows the object held no reference beyond the one QueryInterface gave,
    // since the builder's was already released.
    EXPECT_EQ(info->Release(), 0u);
}

TEST(ErrorInfoTest, GetTakesTheObjectAndClearsTheThread) {
    OnNewThread([] {
        IErrorInfo* info = MakeError(u"first");
        ASSERT_NE(info, nullptr);
        ASSERT_EQ(SetErrorInfo(0, info), S_OK);
        // The thread now holds its own reference, so the test's reference can go.
        info->Release();

        IErrorInfo* taken = nullptr;
        ASSERT_EQ(GetErrorInfo(0, &taken), S_OK);
        ASSERT_NE(taken, nullptr);
        EXPECT_EQ(DescriptionOf(taken), u"first");
        EXPECT_EQ(taken->Release(), 0u) << "the caller got the thread's only reference";

        // A non-null value, so the next check shows GetErrorInfo writes null when the thread has
        // nothing stored.
        taken = reinterpret_cast<IErrorInfo*>(0x1);
        EXPECT_EQ(GetErrorInfo(0, &taken), S_FALSE);
        EXPECT_EQ(taken, nullptr);
    });
}

TEST(ErrorInfoTest, IsKeptPerThread) {
    OnNewThread([] {
        IErrorInfo* info = MakeError(u"mine");
        ASSERT_EQ(SetErrorInfo(0, info), S_OK);
        info->Release();
        OnNewThread([] {
            IErrorInfo* seen = nullptr;
            // The outer thread's object is not visible on this thread.
            EXPECT_EQ(GetErrorInfo(0, &seen), S_FALSE);
            IErrorInfo* other = MakeError(u"other thread");
            ASSERT_EQ(SetErrorInfo(0, other), S_OK);
            other->Release();
            // Ends with its error info set: the thread's end releases it.
        });
        IErrorInfo* taken = nullptr;
        // The inner thread's object did not replace this one.
        ASSERT_EQ(GetErrorInfo(0, &taken), S_OK);
        EXPECT_EQ(DescriptionOf(taken), u"mine");
        taken->Release();
    });
}

TEST(ErrorInfoTest, SetReplacesAndClearsReleasingTheOldObject) {
    OnNewThread([] {
        IErrorInfo* first = MakeError(u"first");
        first->AddRef();  // one reference kept by the test to watch the count
        ASSERT_EQ(SetErrorInfo(0, first), S_OK);
        // Counts for first: 1 from creation, 2 after AddRef, 3 once the thread stores it, and 2
        // after this Release. Replacing it below drops it to 1, so the final Release reaches 0.
        first->Release();
        IErrorInfo* second = MakeError(u"second");
        ASSERT_EQ(SetErrorInfo(0, second), S_OK);
        second->Release();
        EXPECT_EQ(first->Release(), 0u) << "the thread gave up the replaced object";

        // Storing null empties the slot and releases second.
        ASSERT_EQ(SetErrorInfo(0, nullptr), S_OK);
        IErrorInfo* taken = nullptr;
        EXPECT_EQ(GetErrorInfo(0, &taken), S_FALSE);
    });
}

TEST(ErrorInfoTest, RejectsReservedValuesAndNullOut) {
    OnNewThread([] {
        IErrorInfo* info = MakeError(u"kept");
        // The reserved first argument must be 0, and this failing call stores nothing.
        EXPECT_EQ(SetErrorInfo(1, info), E_INVALIDARG);
        ASSERT_EQ(SetErrorInfo(0, info), S_OK);
        info->Release();
        IErrorInfo* taken = nullptr;
        EXPECT_EQ(GetErrorInfo(1, &taken), E_INVALIDARG);
        EXPECT_EQ(GetErrorInfo(0, nullptr), E_INVALIDARG);
        ASSERT_EQ(GetErrorInfo(0, &taken), S_OK) << "failed calls left the object in place";
        taken->Release();
        // CreateErrorInfo needs somewhere to put the builder.
        EXPECT_EQ(CreateErrorInfo(nullptr), E_INVALIDARG);
    });
}

}  // namespace
