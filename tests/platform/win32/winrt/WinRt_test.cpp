// The Windows Runtime stand-in: start-up over the thread's COM apartment, strings, and the
// built-in RetailInfo class answered from the machine's settings file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <objbase.h>
#include <roapi.h>
#include <windows.system.profile.h>
#include <winstring.h>

#include "support/MachineRootFixture.h"

namespace {

using ABI::Windows::System::Profile::IRetailInfoStatics;

// Runs `body` on a thread of its own, so apartments never leak between tests.
template <typename Body>
void OnFreshThread(Body body) {
    // join blocks until body returns, so the body's expectations finish before the test goes on,
    // and each body gets a thread whose COM state starts empty.
    std::thread(body).join();
}

TEST(RoInitializeTest, SharesTheThreadsComApartment) {
    OnFreshThread([] {
        // The first call enters a single-threaded apartment. CoInitializeEx then answers S_FALSE
        // because the thread is already in that apartment. Asking for multithreaded gives
        // RPC_E_CHANGED_MODE, and an init type the call does not accept gives E_INVALIDARG.
        EXPECT_EQ(RoInitialize(RO_INIT_SINGLETHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
        EXPECT_EQ(RoInitialize(RO_INIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        EXPECT_EQ(RoInitialize(static_cast<RO_INIT_TYPE>(7)), E_INVALIDARG);
        // Two initialisations succeeded (S_OK and S_FALSE), and the two failed ones do not count.
        // One CoUninitialize plus one RoUninitialize therefore leave the apartment completely.
        CoUninitialize();
        RoUninitialize();
        // Left: the apartment is gone.
        HSTRING_HEADER header;
        HSTRING name = nullptr;
        // 33 is the length of "Windows.System.Profile.RetailInfo": 7 + 1 + 6 + 1 + 7 + 1 + 10.
        ASSERT_EQ(WindowsCreateStringReference(RuntimeClass_Windows_System_Profile_RetailInfo, 33,
                                               &header, &name),
                  S_OK);
        // Preset to non-null so the check below shows the failing call cleared the output.
        void* factory = reinterpret_cast<void*>(1);
        EXPECT_EQ(RoGetActivationFactory(name, IID_IRetailInfoStatics, &factory),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(factory, nullptr);
        // Choosing multithreaded now succeeds, which shows the earlier single-threaded apartment
        // was fully left.
        EXPECT_EQ(RoInitialize(RO_INIT_MULTITHREADED), S_OK);
        RoUninitialize();
    });
}

TEST(HStringTest, ReferencesAndCreatedStrings) {
    const char16_t text[] = u"Windows.System.Profile.RetailInfo";
    HSTRING_HEADER header;
    HSTRING reference = nullptr;
    ASSERT_EQ(WindowsCreateStringReference(text, 33, &header, &reference), S_OK);
    UINT32 length = 0;
    // The reference string points straight into text; the header, not the heap, holds its state.
    EXPECT_EQ(WindowsGetStringRawBuffer(reference, &length), text);  // the caller's own text
    EXPECT_EQ(length, 33u);
    EXPECT_EQ(WindowsDeleteString(reference), S_OK);  // nothing to free

    // The length must end at the terminator.
    EXPECT_EQ(WindowsCreateStringReference(text, 32, &header, &reference), E_INVALIDARG);
    EXPECT_EQ(WindowsCreateStringReference(nullptr, 3, &header, &reference), E_INVALIDARG);
    // A zero length yields the null HSTRING, which stands for the empty string.
    EXPECT_EQ(WindowsCreateStringReference(text, 0, &header, &reference), S_OK);
    EXPECT_EQ(reference, nullptr);

    HSTRING copy = nullptr;
    // Copies only the first 7 characters, "Windows", and adds its own terminator, so the u16string
    // built from the raw buffer stops at 7.
    ASSERT_EQ(WindowsCreateString(text, 7, &copy), S_OK);
    EXPECT_EQ(std::u16string(WindowsGetStringRawBuffer(copy, &length)), u"Windows");
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(WindowsDeleteString(copy), S_OK);
    // A null HSTRING reads as an empty string of length 0.
    EXPECT_EQ(std::u16string(WindowsGetStringRawBuffer(nullptr, &length)), u"");
    EXPECT_EQ(length, 0u);
}

class RetailInfoTest : public zeltest::MachineTest {
protected:
    // create_directories does nothing if the folder already exists, and the ofstream truncates any
    // earlier retail.ini.
    void WriteSettings(const std::string& text) {
        std::filesystem::create_directories(root() + "/machine");
        std::ofstream(root() + "/machine/retail.ini") << text;
    }

    // The factory's HRESULT and, with one, the answer of its slot 6 (get_IsDemoModeEnabled in
    // the SDK's order) called through the table as any caller would.
    static void Ask(const char16_t* className, REFIID iid, HRESULT* factoryResult,
                    HRESULT* answerResult, boolean* answer) {
        // Results are written through the captured pointers. Because OnFreshThread joins, they are
        // set by the time Ask returns.
        OnFreshThread([&] {
            RoInitialize(RO_INIT_SINGLETHREADED);
            HSTRING_HEADER header;
            HSTRING name = nullptr;
            // The length is counted so that the reference ends exactly at the terminator, as
            // WindowsCreateStringReference requires.
            WindowsCreateStringReference(className, std::char_traits<char16_t>::length(className),
                                         &header, &name);
            void* factory = nullptr;
            *factoryResult = RoGetActivationFactory(name, iid, &factory);
            WindowsDeleteString(name);
            // answerResult and answer are written only when a factory came back. Otherwise they
            // keep the caller's values, such as the E_FAIL expected for Registered=0.
            if (factory != nullptr) {
                using Slot = HRESULT (*)(void*, boolean*);
                // The first word of a COM object points at its method table. Slot 6 comes after
                // the three IUnknown methods and the three IInspectable methods.
                Slot slot = (*reinterpret_cast<Slot**>(factory))[6];
                *answerResult = slot(factory, answer);
                static_cast<IRetailInfoStatics*>(factory)->Release();
            }
            RoUninitialize();
        });
    }
};

TEST_F(RetailInfoTest, AnswersFromTheMachinesSettings) {
    const struct {
        const char* settings;  // null: no file
        HRESULT factory;
        HRESULT answer;
        boolean demo;
    } cases[] = {
        {nullptr, S_OK, S_OK, 0},
        {"[RetailInfo]\nIsDemoModeEnabled=1\n", S_OK, S_OK, 1},
        {"[RetailInfo]\nIsDemoModeEnabled=0\n", S_OK, S_OK, 0},
        {"[Other]\nIsDemoModeEnabled=1\n", S_OK, S_OK, 0},
        {"[RetailInfo]\nIsDemoModeEnabled=2\n", S_OK, E_UNEXPECTED, 0},
        {"[RetailInfo]\nIsDemoModeEnabled=yes\n", S_OK, E_UNEXPECTED, 0},
        {"[RetailInfo]\nRegistered=0\nIsDemoModeEnabled=1\n", REGDB_E_CLASSNOTREG, E_FAIL, 0},
        {"[RetailInfo]\nRegistered=1\nIsDemoModeEnabled=1\n", S_OK, S_OK, 1},
    };
    for (const auto& c : cases) {
        // Each case starts without a file; removing a file that is not there returns false instead
        // of throwing.
        std::filesystem::remove(root() + "/machine/retail.ini");
        if (c.settings != nullptr) {
            WriteSettings(c.settings);
        }
        HRESULT factory = E_FAIL, answer = E_FAIL;
        // demo starts at 7, so a match with 0 shows the answer was written. It is checked only
        // when the factory succeeded, since otherwise slot 6 was never called.
        boolean demo = 7;
        Ask(RuntimeClass_Windows_System_Profile_RetailInfo, IID_IRetailInfoStatics, &factory,
            &answer, &demo);
        const std::string what = c.settings != nullptr ? c.settings : "no file";
        EXPECT_EQ(factory, c.factory) << what;
        EXPECT_EQ(answer, c.answer) << what;
        if (c.factory == S_OK) {
            EXPECT_EQ(demo, c.demo) << what;
        }
    }
}

TEST_F(RetailInfoTest, UnknownClassesAndInterfacesAreRefused) {
    HRESULT factory = E_FAIL, answer = E_FAIL;
    boolean demo = 0;
    // An unknown class name is refused with REGDB_E_CLASSNOTREG before any interface is
    // considered.
    Ask(u"Windows.System.Profile.Nothing", IID_IRetailInfoStatics, &factory, &answer, &demo);
    EXPECT_EQ(factory, REGDB_E_CLASSNOTREG);
    Ask(RuntimeClass_Windows_System_Profile_RetailInfo, IID_IClassFactory, &factory, &answer,
        &demo);
    // The known class asked for the wrong interface gives E_NOINTERFACE. No factory came back, so
    // answer keeps its starting E_FAIL.
    EXPECT_EQ(factory, E_NOINTERFACE);
    EXPECT_EQ(answer, E_FAIL);
}

}  // namespace
