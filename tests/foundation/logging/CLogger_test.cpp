/*
 * Tests CLogger's single handler slot: registering, replacing and unregistering handlers, the
 * error code each misuse returns, and which handler is told about it. RecordingHandler keeps every
 * call it gets; the fixture empties the static slot before and after each test, so a handler owned
 * by one test is never left registered once it is destroyed. The last test covers the default
 * output used while no handler is registered.
 */
#include "foundation/logging/CLogger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Ambertide::CLogger;

struct Seen {
    DWORD level;
    std::u16string file;
    std::u16string function;
    std::u16string message;
};

class RecordingHandler : public Ambertide::ILoggingHandler {
public:
    void HandleMessage(DWORD level, LPCWSTR file, LPCWSTR function, DWORD,
                       LPCWSTR message) override {
        seen.push_back({level, file, function, message});
    }
    std::vector<Seen> seen;
};

void CollectDebugOutput(LPCWSTR text, void* context) {
    // The context is the vector of lines the hook was installed with.
    static_cast<std::vector<std::u16string>*>(context)->push_back(text);
}

class CLoggerTest : public ::testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    static void Clear() {
        if (auto* h = CLogger::Registered()) {
            CLogger::UnregisterHandler(h);
        }
    }
    RecordingHandler a;
    RecordingHandler b;
};

TEST_F(CLoggerTest, RegisteringTheSameHandlerTwiceSucceeds) {
    EXPECT_EQ(CLogger::RegisterHandler(&a), 0u);
    // A repeat of the registered handler is accepted silently, with no message.
    EXPECT_EQ(CLogger::RegisterHandler(&a), 0u);
    EXPECT_EQ(CLogger::Registered(), &a);
    EXPECT_TRUE(a.seen.empty());
}

TEST_F(CLoggerTest, SecondHandlerIsRefusedAndTheFirstIsTold) {
    ASSERT_EQ(CLogger::RegisterHandler(&a), 0u);
    // 5023 is returned and the refusal goes to the handler already held, at level 2, with the
    // system text for the code leading the message.
    EXPECT_EQ(CLogger::RegisterHandler(&b), 5023u);
    EXPECT_EQ(CLogger::Registered(), &a);
    ASSERT_EQ(a.seen.size(), 1u);
    EXPECT_EQ(a.seen[0].level, 2u);
    EXPECT_EQ(a.seen[0].file, u"Logging\\internal_logging");
    EXPECT_NE(a.seen[0].message.find(u"cannot be replaced with 0x"), std::u16string::npos);
    EXPECT_EQ(a.seen[0].message.rfind(u"The group or resource is not in the correct state", 0), 0u);
    EXPECT_TRUE(b.seen.empty());
}

TEST_F(CLoggerTest, UnregisteringAnotherHandlerTellsBothAndKeepsTheFirst) {
    ASSERT_EQ(CLogger::RegisterHandler(&a), 0u);
    // A mismatched unregister reports the same text to the held handler and to the asker.
    EXPECT_EQ(CLogger::UnregisterHandler(&b), 5023u);
    EXPECT_EQ(CLogger::Registered(), &a);
    ASSERT_EQ(a.seen.size(), 1u);
    ASSERT_EQ(b.seen.size(), 1u);
    EXPECT_EQ(a.seen[0].message, b.seen[0].message);
    EXPECT_NE(a.seen[0].message.find(u"Failed to Unregister Logging handler"),
              std::u16string::npos);
}

TEST_F(CLoggerTest, UnregisteringWhenEmptyReportsToTheAsker) {
    // With no handler held, only the asker can be told.
    EXPECT_EQ(CLogger::UnregisterHandler(&b), 5023u);
    EXPECT_EQ(CLogger::Registered(), nullptr);
    ASSERT_EQ(b.seen.size(), 1u);
    EXPECT_NE(b.seen[0].message.find(u"but none are registered"), std::u16string::npos);
}

TEST_F(CLoggerTest, NullHandlerGives87) {
    ASSERT_EQ(CLogger::RegisterHandler(&a), 0u);
    EXPECT_EQ(CLogger::RegisterHandler(nullptr), 87u);
    EXPECT_EQ(CLogger::UnregisterHandler(nullptr), 87u);
    // Both null calls report to a, the register message first.
    ASSERT_EQ(a.seen.size(), 2u);
    EXPECT_EQ(a.seen[0].message,
              u"The parameter is incorrect.\r\n: Cannot Register (NULL) handler");
}

TEST_F(CLoggerTest, ReportGoesToTheRegisteredHandlerFormatted) {
    ASSERT_EQ(CLogger::RegisterHandler(&a), 0u);
    // The format is printf-like over UTF-16 text, with %s taking a char16_t string.
    EXPECT_EQ(CLogger::Report(1, u"f.cpp", u"Fn", 7, u"value %d of %s", 3, u"x"), 0u);
    ASSERT_EQ(a.seen.size(), 1u);
    EXPECT_EQ(a.seen[0].message, u"value 3 of x");
}

TEST_F(CLoggerTest, DefaultHandlerWritesTaggedDebugLines) {
    std::vector<std::u16string> lines;
    void* oldContext = nullptr;
    // Routes default-handler output to lines, keeping the old hook and context so they can be put
    // back.
    auto old = ZelSetDebugOutputHook(&CollectDebugOutput, &lines, &oldContext);
    // Level 0 writes nothing, and a level outside the known ones is tagged UNKNOWN.
    const struct {
        DWORD level;
        const char16_t* want;
    } cases[] = {
        {0, nullptr},
        {1, u"f.cpp(7): [INFO]: [Fn]: hello\n"},
        {2, u"f.cpp(7): [ERROR]: [Fn]: hello\n"},
        {7, u"f.cpp(7): [UNKNOWN]: [Fn]: hello\n"},
    };
    for (const auto& c : cases) {
        lines.clear();
        EXPECT_EQ(CLogger::Report(c.level, u"f.cpp", u"Fn", 7, u"hello"), 0u);
        if (c.want == nullptr) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.want);
        }
    }
    ZelSetDebugOutputHook(old, oldContext, nullptr);
    // A program handler may replace the default one.
    EXPECT_EQ(CLogger::RegisterHandler(&a), 0u);
}

}  // namespace
