#include "programs/registrar/RegistrarEntry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <zeltext.h>

#include "programs/registrar/testing/FakeRegistrarAPI.h"
#include "support/MachineRootFixture.h"
#include "support/SignedCopy.h"

namespace {

std::u16string W(const std::string& text) {
    return zel::text::ToUtf16(text, zel::text::Invalid::Refuse).value();
}

std::string Utf16LE(const std::u16string& text) {
    std::string bytes("\xFF\xFE", 2);
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

class RegistrarEntryTest : public zeltest::MachineTest {
protected:
    void SetUp() override { api_.commonFolder = W(root() + "/common"); }
    std::string data() const { return root() + "/common/Quillon/TLVKIT"; }
    std::string file() const { return data() + "/appregistry.dat"; }
    int Run(const std::vector<std::u16string>& arguments) {
        return Registrar::Run(arguments, api_, std::make_shared<Messaging::FileIO>());
    }

    FakeRegistrarAPI api_;
};

TEST_F(RegistrarEntryTest, RefusesWhatIsNotOneKnownOption) {
    struct Case {
        std::vector<std::u16string> arguments;
        int exitCode;
    };
    const Case cases[] = {
        {{}, 1},
        {{u"/register=A", u"/register=B"}, 1},
        {{u"register=A"}, 1},
        {{u"/Register=A"}, 1},
        {{u"/register"}, 1},
        {{u"/register="}, 1},
        {{u"/other=A"}, 1},
        {{u"-?"}, 0},
        {{u"/?"}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(c.arguments), c.exitCode) << c.arguments.size();
    }
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_TRUE(api_.started.empty());
}

TEST_F(RegistrarEntryTest, EndsWithoutSecureSearchOrADataFolder) {
    api_.secureSearch = false;
    EXPECT_EQ(Run({u"/register=A"}), 1);
    EXPECT_EQ(Run({u"-?"}), 1);
    api_.secureSearch = true;
    api_.folderResult = E_FAIL;
    EXPECT_EQ(Run({u"/register=A"}), 1);
    EXPECT_EQ(Run({u"/unregister=A"}), 1);
    EXPECT_FALSE(std::filesystem::exists(root() + "/common"));
}

TEST_F(RegistrarEntryTest, RegistersCodesOnceEachWholeAfterTheFirstEquals) {
    EXPECT_EQ(Run({u"/register=b"}), 0);
    EXPECT_EQ(Run({u"-register=a=b"}), 0);
    const std::string before = zeltest::ReadWholeFile(file());
    EXPECT_EQ(Run({u"/register=b"}), 1);
    EXPECT_EQ(zeltest::ReadWholeFile(file()), before);
    EXPECT_EQ(before, Utf16LE(u"{\"registry\":[{\"appcode\":\"a=b\"},{\"appcode\":\"b\"}]}"));
    EXPECT_EQ(Run({u"/unregister=c"}), 1);
    EXPECT_EQ(zeltest::ReadWholeFile(file()), before);
    EXPECT_EQ(Run({u"/unregister=b"}), 0);
    EXPECT_TRUE(api_.started.empty());
}

TEST_F(RegistrarEntryTest, TheLastCodeOutRunsTheInstallerAndSchedulesTheLeftovers) {
    ASSERT_EQ(Run({u"/register=A"}), 0);
    EXPECT_EQ(Run({u"/unregister=A"}), 0);
    EXPECT_EQ(zeltest::ReadWholeFile(file()), Utf16LE(u"{}"));
    ASSERT_EQ(api_.started.size(), 1u);
    EXPECT_EQ(api_.started[0],
              u"\"/opt/installer/QnInst\" /uninstall \"" + W(data()) + u"/tlvkit64.inf\"");
    const std::vector<std::u16string> deletions = {u"/opt/kit/TolvaneReg", W(file()),
                                                   W(data() + "/appregistry.lock"), W(data())};
    EXPECT_EQ(api_.deletedAtRestart, deletions);
}

TEST_F(RegistrarEntryTest, WithoutARegistryUnregisterHandsOffAtOnce) {
    api_.platform = Ambertide::internal::kPlatformWin32;
    EXPECT_EQ(Run({u"/unregister=A"}), 0);
    ASSERT_EQ(api_.started.size(), 1u);
    EXPECT_NE(api_.started[0].find(u"/tlvkit.inf\""), std::u16string::npos);
    EXPECT_EQ(api_.deletedAtRestart.size(), 4u);
}

TEST_F(RegistrarEntryTest, AFailedHandOffSchedulesNothing) {
    struct Case {
        const char* what;
        void (*arrange)(FakeRegistrarAPI&);
        size_t started;
    };
    const Case cases[] = {
        {"installer ends with 3", [](FakeRegistrarAPI& a) { a.exitCode = 3; }, 1},
        {"installer not trusted", [](FakeRegistrarAPI& a) { a.trusted = ERROR_ACCESS_DENIED; }, 0},
        {"installer writable by others", [](FakeRegistrarAPI& a) { a.ownerProtected = false; }, 0},
        {"installer does not start", [](FakeRegistrarAPI& a) { a.startSucceeds = false; }, 0},
        {"no install folder",
         [](FakeRegistrarAPI& a) { a.installDirResult = ERROR_FILE_NOT_FOUND; }, 0},
    };
    for (const Case& c : cases) {
        FakeRegistrarAPI api;
        api.commonFolder = W(root() + "/common");
        c.arrange(api);
        EXPECT_EQ(Registrar::Run({u"/unregister=A"}, api, std::make_shared<Messaging::FileIO>()), 1)
            << c.what;
        EXPECT_EQ(api.started.size(), c.started) << c.what;
        EXPECT_TRUE(api.deletedAtRestart.empty()) << c.what;
    }
}

TEST_F(RegistrarEntryTest, AFailedHandOffIsTriedAgainByTheNextUnregister) {
    ASSERT_EQ(Run({u"/register=A"}), 0);
    api_.exitCode = 3;
    EXPECT_EQ(Run({u"/unregister=A"}), 1);
    EXPECT_EQ(zeltest::ReadWholeFile(file()), Utf16LE(u"{}"));
    EXPECT_TRUE(api_.deletedAtRestart.empty());
    // The registry holds no code any more: the next unregister runs the installer again.
    api_.exitCode = 0;
    EXPECT_EQ(Run({u"/unregister=A"}), 0);
    EXPECT_EQ(api_.started.size(), 2u);
    EXPECT_EQ(api_.deletedAtRestart.size(), 4u);
    // A product that registers meanwhile keeps the kit.
    ASSERT_EQ(Run({u"/register=B"}), 0);
    EXPECT_EQ(Run({u"/unregister=C"}), 1);
    EXPECT_EQ(api_.started.size(), 2u);
}

TEST_F(RegistrarEntryTest, AnUnreadableRegistryIsRefusedAndLeftAlone) {
    for (const std::string& bytes : std::vector<std::string>{
             std::string("{\"registry\":[{\"appcode\":\"A\"}]}"), Utf16LE(u"{\"registry\":"),
             Utf16LE(u"{\"registry\":[{\"code\":\"A\"}]}"),
             // A NUL after a valid document: the codes after it are not dropped by a rewrite.
             Utf16LE(u"{\"registry\":[{\"appcode\":\"A\"}]}" + std::u16string(1, u'\0') +
                     u"{\"registry\":[{\"appcode\":\"B\"}]}")}) {
        zeltest::WriteWholeFile(file(), bytes);
        EXPECT_EQ(Run({u"/register=B"}), 1);
        EXPECT_EQ(Run({u"/unregister=A"}), 1);
        EXPECT_EQ(zeltest::ReadWholeFile(file()), bytes);
    }
    EXPECT_TRUE(api_.started.empty());
}

}  // namespace
