// The XML application configuration: the parser's rules (a table of texts) and the factory's
// reading, token replacement and failures.
#include <gtest/gtest.h>

#include <functional>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "framework/host/AppConfigFactory.h"
#include "framework/host/XMLConfigParser.h"

namespace {

using namespace Ostrand;

// One row of the table: the label shown by SCOPED_TRACE, the text given to the parser, the status
// parse must return, and an optional check run on the filled AppConfig. A null check means only
// the status and the error log line are verified.
struct ParseCase {
    const char* label;
    std::u16string text;
    ModuleStatus status;
    std::function<void(const AppConfig&)> check;
};

// This is the opening of a Module element with both attributes the parser requires. It is left
// without its closing bracket so a case can append "/>" or ">" followed by children.
const std::u16string kModule = u"<Module name='M' binary_file='m.so'";

// Concatenates piece `times` times, and zero times gives an empty text. For example,
// Repeat(u"<a>", 3) gives "<a><a><a>".
std::u16string Repeat(const std::u16string& piece, size_t times) {
    std::u16string text;
    for (size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

// An Application with elements nested inside it, `depth` levels in all, and `inner` inside the
// innermost one.
std::u16string Nested(size_t depth, const std::u16string& inner = u"") {
    // The Application element is itself the first level, so only depth - 1 <a> wrappers are added.
    // Nested(32) is Application plus 31 <a> levels, and Nested(1) is a bare Application around
    // `inner`.
    return u"<Application appcode='A'>" + Repeat(u"<a>", depth - 1) + inner +
           Repeat(u"</a>", depth - 1) + u"</Application>";
}

// The table is built anew on each call. Cases that expect MODULE_STATUS_NOT_FOUND cover missing
// elements and attributes, while MODULE_STATUS_DATA_ERROR covers text that fails to parse or
// breaks the character, nesting or size bounds.
std::vector<ParseCase> ParseCases() {
    return {
        {"only an application", u"<Application appcode='APP'/>", MODULE_STATUS_SUCCESS,
         [](const AppConfig& c) {
             // The default search paths remain when the text has no SearchPaths element, and no
             // modules are created.
             EXPECT_EQ(c.appcode, u"APP");
             EXPECT_EQ(c.searchPaths, AppConfig::defaultSearchPaths());
             EXPECT_TRUE(c.modules.empty());
         }},
        {"only the first SearchPaths counts",
         u"<Application appcode='A'><SearchPaths><Path path='/one'/><Path path='/two'/>"
         u"</SearchPaths><SearchPaths><Path path='/three'/></SearchPaths></Application>",
         MODULE_STATUS_SUCCESS,
         [](const AppConfig& c) {
             // Only the first SearchPaths is read, so "/three" is dropped. Its paths come after
             // the two default tokens, which stay unreplaced because the parser on its own does no
             // token replacement.
             EXPECT_EQ(c.searchPaths,
                       (std::vector<std::u16string>{u"$(App.Folder)", u"$(Keelbase.InstallDir)",
                                                    u"/one", u"/two"}));
         }},
        {"the first Application element is used",
         u"<?xml version='1.0'?><Other/><Application appcode='first'/>"
         u"<Application appcode='second'/>",
         MODULE_STATUS_SUCCESS, [](const AppConfig& c) { EXPECT_EQ(c.appcode, u"first"); }},
        {"module fields and defaults",
         u"<Application appcode='A'><Modules><Module name='M' binary_file='m.so' "
         u"config_file='c.xml' config_path='/etc' binary_path='/bin' log_group_name='L' "
         u"factory_enabled='1' unknown='x'/><Module name='N' binary_file='n.so' start_type=''/>"
         u"</Modules></Application>",
         MODULE_STATUS_SUCCESS,
         [](const AppConfig& c) {
             // An unknown attribute is skipped without failing. An absent start_type becomes
             // "delayed" while an empty one stays empty, and factory_enabled '1' reads as 1 while
             // an absent one reads as 0.
             ASSERT_EQ(c.modules.size(), 2u);
             const ModuleDescription& m = c.modules[0];
             EXPECT_EQ(m.name, u"M");
             EXPECT_EQ(m.binaryFile, u"m.so");
             EXPECT_EQ(m.configFile, u"c.xml");
             EXPECT_EQ(m.configPath, u"/etc");
             EXPECT_EQ(m.binaryPath, u"/bin");
             EXPECT_EQ(m.logGroupName, u"L");
             EXPECT_EQ(m.startType, u"delayed");
             EXPECT_EQ(m.factoryEnabled, 1);
             EXPECT_EQ(c.modules[1].startType, u"");  // present but empty stays empty
             EXPECT_EQ(c.modules[1].factoryEnabled, 0);
         }},
        {"booleans are exactly true or 1",
         u"<Application appcode='A'><Modules>" + kModule +
             u"><Subscription name='a'/><Subscription name='b' trigger_load='True' "
             u"session_filter='1'/><Subscription name='c' trigger_load='1' "
             u"session_filter='TRUE'/><Subscription name='d' trigger_load=''/>"
             u"<RegexSubscription name='e.*' trigger_load='false' session_filter='true'/>"
             u"</Module></Modules></Application>",
         MODULE_STATUS_SUCCESS,
         [](const AppConfig& c) {
             // Subscription 'a' has no attributes and still has triggerLoad true, so trigger_load
             // defaults to true and session_filter to false. "True", "TRUE" and an empty value all
             // read as false, because only the exact texts "true" and "1" count.
             ASSERT_EQ(c.modules.size(), 1u);
             const auto& s = c.modules[0].subscriptions;
             ASSERT_EQ(s.size(), 4u);
             EXPECT_TRUE(s[0].triggerLoad);
             EXPECT_FALSE(s[0].sessionFilter);
             EXPECT_FALSE(s[1].triggerLoad);
             EXPECT_TRUE(s[1].sessionFilter);
             EXPECT_TRUE(s[2].triggerLoad);
             EXPECT_FALSE(s[2].sessionFilter);
             EXPECT_FALSE(s[3].triggerLoad);
             // RegexSubscription elements go to their own list, which is why the four Subscription
             // elements alone fill `subscriptions`.
             const auto& r = c.modules[0].regexSubscriptions;
             ASSERT_EQ(r.size(), 1u);
             EXPECT_EQ(r[0].name, u"e.*");
             EXPECT_FALSE(r[0].triggerLoad);
             EXPECT_TRUE(r[0].sessionFilter);
         }},
        {"a leading U+FEFF is skipped", u"\uFEFF<Application appcode='A'/>", MODULE_STATUS_SUCCESS,
         [](const AppConfig& c) { EXPECT_EQ(c.appcode, u"A"); }},
        {"8-bit character references", u"<Application appcode='&#65;&#xe9;&amp;'/>",
         MODULE_STATUS_SUCCESS, [](const AppConfig& c) { EXPECT_EQ(c.appcode, u"A\u00e9&"); }},
        {"a message bus element is ignored",
         u"<Application appcode='A'><MessageBus/></Application>", MODULE_STATUS_SUCCESS, nullptr},
        {"no Application", u"<Applications appcode='A'/>", MODULE_STATUS_NOT_FOUND, nullptr},
        {"no appcode", u"<Application/>", MODULE_STATUS_NOT_FOUND, nullptr},
        {"a Path without path",
         u"<Application appcode='A'><SearchPaths><Path/></SearchPaths></Application>",
         MODULE_STATUS_NOT_FOUND, nullptr},
        {"a module without a name",
         u"<Application appcode='A'><Modules><Module binary_file='m.so'/></Modules>"
         u"</Application>",
         MODULE_STATUS_NOT_FOUND, nullptr},
        {"a module without a binary",
         u"<Application appcode='A'><Modules><Module name='M'/></Modules></Application>",
         MODULE_STATUS_NOT_FOUND, nullptr},
        {"a subscription without a name",
         u"<Application appcode='A'><Modules>" + kModule +
             u"><RegexSubscription trigger_load='1'/></Module></Modules></Application>",
         MODULE_STATUS_NOT_FOUND, nullptr},
        {"a UTF-8 byte-order mark read byte by byte",
         u"\u00EF\u00BB\u00BF<Application appcode='A'/>", MODULE_STATUS_DATA_ERROR, nullptr},
        {"closing tag of another element", u"<a></b>", MODULE_STATUS_DATA_ERROR, nullptr},
        {"a character above U+00FF", u"<Application appcode='\u0122'/>", MODULE_STATUS_DATA_ERROR,
         nullptr},
        {"a character reference above 255", u"<Application appcode='&#290;'/>",
         MODULE_STATUS_DATA_ERROR, nullptr},
        {"a hexadecimal reference above 255", u"<Application appcode='&#x122;'/>",
         MODULE_STATUS_DATA_ERROR, nullptr},
        {"not XML", u"Application appcode=A", MODULE_STATUS_DATA_ERROR, nullptr},
        {"unterminated", u"<Application appcode='A'", MODULE_STATUS_DATA_ERROR, nullptr},
        {"empty", u"", MODULE_STATUS_NOT_FOUND, nullptr},
        // The nesting and size bounds: deep texts are refused instead of exhausting the stack;
        // markup that does not nest counts for nothing.
        {"32 levels", Nested(32), MODULE_STATUS_SUCCESS, nullptr},
        {"33 levels", Nested(33), MODULE_STATUS_DATA_ERROR, nullptr},
        {"100,000 levels", Nested(100000), MODULE_STATUS_DATA_ERROR, nullptr},
        {"100,000 unclosed levels", u"<Application appcode='A'>" + Repeat(u"<a>", 100000),
         MODULE_STATUS_DATA_ERROR, nullptr},
        // Elements at the 32nd level, among markup that holds what looks like more levels.
        {"markup that does not nest at the bound",
         Nested(31,
                u"<e/><f x='>'/><g y=\"/>\"></g><!-- <a><a> --><![CDATA[<a><a>]]>"
                u"<?pi <a>?><h z='<a>'/>"),
         MODULE_STATUS_SUCCESS, nullptr},
        {"a text over 1 Mi characters",
         u"<Application appcode='A'>" + std::u16string(1024 * 1024, u' ') + u"</Application>",
         MODULE_STATUS_DATA_ERROR, nullptr},
    };
}

// Each case runs on its own parser, config and log capture. The appcode is preset to "stale" so a
// passing check proves parse overwrote it. The error line must appear exactly for DATA_ERROR, so a
// NOT_FOUND result, such as an empty text, logs no such error.
TEST(XMLConfigParserTest, TableOfTexts) {
    for (const ParseCase& c : ParseCases()) {
        SCOPED_TRACE(c.label);
        AppConfig config;
        config.appcode = u"stale";
        ETWLogging::testing::LogCapture log;
        EXPECT_EQ(XMLConfigParser().parse(c.text, config), c.status);
        if (c.check) {
            c.check(config);
        }
        // For example, "<a></b>" must log "Invalid XML Config file. AppCode: ", while
        // "<Application/>" fails with NOT_FOUND and must not log it.
        EXPECT_EQ(log.Contains(ETWLogging::LevelError, u"Invalid XML Config file. AppCode: "),
                  c.status == MODULE_STATUS_DATA_ERROR);
    }
}

// A MessageBus element does not fail the parse; it is accepted and reported at warning level.
TEST(XMLConfigParserTest, AnIgnoredMessageBusIsLoggedAsAWarning) {
    ETWLogging::testing::LogCapture log;
    AppConfig config;
    ASSERT_EQ(
        XMLConfigParser().parse(u"<Application appcode='A'><MessageBus/></Application>", config),
        MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelWarning,
                             u"The message bus node is no longer supported. It will be ignored."));
}

// Replaces "$(App.Folder)" and "$(Keelbase.InstallDir)"; leaves any other token, as the real
// replacer does with a token it does not know.
class FixedPathHelpers : public PathHelpers {
public:
    // Each token is replaced at every occurrence, searching again from the start after each
    // replacement. For example, "$(Keelbase.InstallDir)cfg" becomes "/opt/kb/cfg". The method
    // always returns true, so "$(No.Such)" passes through unchanged, and the "Failed to resolve
    // paths." errors below therefore come from the factory.
    bool replace(std::u16string& text) override {
        for (const auto& [token, value] :
             {std::pair<std::u16string, std::u16string>{u"$(App.Folder)", u"/opt/app"},
              {u"$(Keelbase.InstallDir)", u"/opt/kb/"}}) {
            for (size_t at = text.find(token); at != std::u16string::npos; at = text.find(token)) {
                text.replace(at, token.size(), value);
            }
        }
        return true;
    }
};

// Returns the held text for any path. An empty optional makes readFile return false, which the
// factory reports as "Could not read file".
class FileText : public PathAPI {
public:
    explicit FileText(std::optional<std::u16string> text) : text_(std::move(text)) {}
    bool readFile(const std::u16string&, std::u16string& text) override {
        if (!text_) {
            return false;
        }
        text = *text_;
        return true;
    }

private:
    std::optional<std::u16string> text_;
};

// The file path is ignored by FileText, so the optional text alone decides what the factory reads.
// The second factory argument is passed as null.
std::shared_ptr<AppConfig> FromFile(std::optional<std::u16string> text) {
    AppConfigFactory factory(std::make_shared<FixedPathHelpers>(), nullptr,
                             std::make_shared<FileText>(std::move(text)));
    return factory.createAppConfigFromFile(u"/etc/app.xml");
}

// Only folder fields get tokens replaced: search paths, binary_path and config_path. The appcode,
// module name and config_file keep "$(App.Folder)" literally. The two default search paths are
// replaced too and come before "/opt/app/x".
TEST(AppConfigFactoryTest, ReplacesTokensOfFoldersOnly) {
    const auto config = FromFile(
        u"<Application appcode='$(App.Folder)'><SearchPaths><Path path='$(App.Folder)/x'/>"
        u"</SearchPaths><Modules><Module name='$(App.Folder)' binary_file='m.so' "
        u"binary_path='$(App.Folder)' config_path='$(Keelbase.InstallDir)cfg' "
        u"config_file='$(App.Folder)'/></Modules></Application>");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->appcode, u"$(App.Folder)");
    EXPECT_EQ(config->searchPaths,
              (std::vector<std::u16string>{u"/opt/app", u"/opt/kb/", u"/opt/app/x"}));
    ASSERT_EQ(config->modules.size(), 1u);
    EXPECT_EQ(config->modules[0].binaryPath, u"/opt/app");
    EXPECT_EQ(config->modules[0].configPath, u"/opt/kb/cfg");
    EXPECT_EQ(config->modules[0].name, u"$(App.Folder)");
    EXPECT_EQ(config->modules[0].configFile, u"$(App.Folder)");
}

// Every failure yields a null configuration together with an error naming its stage. Unreadable
// text and both kinds of parse failure (DATA_ERROR for bad XML and NOT_FOUND for a missing
// appcode) all log "Failed to parse xml.", and leftover tokens log "Failed to resolve paths.".
TEST(AppConfigFactoryTest, FailuresGiveNoConfiguration) {
    struct Case {
        const char* label;
        std::optional<std::u16string> file;
        std::u16string line;
    };
    const Case cases[] = {
        {"unreadable", std::nullopt, u"Could not read file"},
        {"not well-formed", u"<Application appcode='A'>", u"Failed to parse xml."},
        {"missing attribute", u"<Application/>", u"Failed to parse xml."},
        {"unknown token in a binary path",
         u"<Application appcode='A'><Modules><Module name='M' binary_file='m' "
         u"binary_path='$(No.Such)'/></Modules></Application>",
         u"Failed to resolve paths."},
        {"unknown token in a search path",
         u"<Application appcode='A'><SearchPaths><Path path='$(No.Such)'/></SearchPaths>"
         u"</Application>",
         u"Failed to resolve paths."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ETWLogging::testing::LogCapture log;
        EXPECT_EQ(FromFile(c.file), nullptr);
        EXPECT_TRUE(log.Contains(ETWLogging::LevelError, c.line));
    }
}

// Built with the path helpers alone, createAppConfig returns the default search paths already
// replaced: "$(App.Folder)" becomes "/opt/app" and "$(Keelbase.InstallDir)" becomes "/opt/kb/".
TEST(AppConfigFactoryTest, DefaultConfigurationHasItsFoldersReplaced) {
    AppConfigFactory factory(std::make_shared<FixedPathHelpers>());
    const auto config = factory.createAppConfig();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->searchPaths, (std::vector<std::u16string>{u"/opt/app", u"/opt/kb/"}));
}

}  // namespace
