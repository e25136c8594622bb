/*
 * Tests the command-line parser by registering a fixed option set, parsing argument vectors and
 * reading results back through cmdline_get and cmdline_has. Args owns both the words and the char
 * pointers into them, so an argument vector stays valid for as long as its Args object lives. The
 * fixture runs cmdline_init, then the registrations, and the tests parse afterwards; TearDown
 * shuts the parser down so each test starts from an empty registry. The refresh test shows that
 * options registered after a parse can still pick up their words through cmdline_option_refresh.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/cmdline.h"

namespace {
// Owns an argument vector built from words.
struct Args {
    // The argv pointers point into these strings, so words must not be changed or resized once
    // argv is built.
    std::vector<std::string> words;
    std::vector<char *> argv;
    explicit Args(std::vector<std::string> w) : words(std::move(w)) {
        // The program name goes first, as in main's argv, so options start at index 1; it is
        // inserted before any pointer is taken.
        words.insert(words.begin(), "quarnix-server");
        for (std::string &s : words) argv.push_back(s.data());
        // A trailing null ends the array, as in main's argv; argc counts only the words, so it
        // leaves this null out.
        argv.push_back(nullptr);
    }
    int argc() const { return (int)words.size(); }
};

class Cmdline : public ::testing::Test {
  protected:
    void SetUp() override {
        cmdline_init();
        // The arguments are short letter, long name, help text, whether a value is taken and
        // whether that value is required; a short letter of 0 gives no short form.
        cmdline_register('h', "help", "Display this help message", false, false);
        cmdline_register('v', "verbose", "Enable verbose output to stdout", false, false);
        cmdline_register('c', "config", "Path to the configuration file", true, false);
        cmdline_register('l', "log-level", "Set the logging level", true, false);
        cmdline_register('n', "no-config", "Do not load or persist the configuration file", false, false);
        cmdline_register(0, "worlds-dir", "Base directory for world folders", true, true);
        cmdline_register(0, "op", "Grant operator", true, false);
    }
    void TearDown() override { cmdline_shutdown(); }
};
} // namespace

// In "-vc", v is a flag and c takes a value; nothing follows c in the cluster, so the next word is
// used. In "-cfile.json", the rest of the cluster after c is the value.
TEST_F(Cmdline, ShortClusterTakesValueFromRest) {
    Args a({"-vc", "my.json"});
    ASSERT_TRUE(cmdline_parse(a.argc(), a.argv.data()));
    EXPECT_TRUE(cmdline_has("verbose"));
    EXPECT_STREQ(cmdline_get("config"), "my.json");
    Args b({"-cfile.json"});
    cmdline_parse(b.argc(), b.argv.data());
    EXPECT_STREQ(cmdline_get("config"), "file.json");
}

TEST_F(Cmdline, LongFormsAndIgnoredWords) {
    // The positional word, the unknown option, "--" and "-" are skipped and parsing still
    // succeeds. The final "--config" has no word after it, so it counts as present with a null
    // value.
    Args a({"positional", "--unknown", "--log-level=verbose", "--verbose=yes", "--", "-", "--config"});
    ASSERT_TRUE(cmdline_parse(a.argc(), a.argv.data()));
    EXPECT_STREQ(cmdline_get("log-level"), "verbose");
    EXPECT_TRUE(cmdline_has("verbose")) << "a value given to a flag warns and still sets it";
    EXPECT_TRUE(cmdline_has("config"));
    EXPECT_EQ(cmdline_get("config"), nullptr) << "last argument: present without a value";
    EXPECT_FALSE(cmdline_has("unknown"));
}

TEST_F(Cmdline, NextArgumentStartingWithDashIsNotAValue) {
    // "--verbose" starts with a dash, so it is not consumed as the value of config and is parsed
    // as its own option.
    Args a({"--config", "--verbose"});
    cmdline_parse(a.argc(), a.argv.data());
    EXPECT_EQ(cmdline_get("config"), nullptr);
    EXPECT_TRUE(cmdline_has("verbose"));
}

TEST_F(Cmdline, MissingRequiredValueIsReportedAndLaterOptionsStillRead) {
    // worlds-dir requires a value, and the next word starts with a dash, so the parse fails. It
    // keeps reading, though, and the later option still gets its value.
    Args a({"--worlds-dir", "--op", "alice"});
    EXPECT_FALSE(cmdline_parse(a.argc(), a.argv.data()));
    EXPECT_STREQ(cmdline_get("op"), "alice");
}

TEST_F(Cmdline, RefreshSeesOptionsRegisteredAfterParse) {
    Args a({"--server.port=70000", "--server.discoverable", "--server.name", "My Server"});
    // The parse runs before these options exist, so the refresh calls below must scan the stored
    // words again. Refresh returns true when the option appears, even with no value, and false
    // when it is absent.
    cmdline_parse(a.argc(), a.argv.data());
    cmdline_register(0, "server.port", "Server port", true, false);
    cmdline_register(0, "server.discoverable", "Discoverable", true, false);
    cmdline_register(0, "server.name", "Name", true, false);
    cmdline_register(0, "server.motd", "Motd", true, false);
    EXPECT_TRUE(cmdline_option_refresh("server.port"));
    EXPECT_STREQ(cmdline_get("server.port"), "70000");
    EXPECT_TRUE(cmdline_option_refresh("server.discoverable"));
    EXPECT_EQ(cmdline_get("server.discoverable"), nullptr);
    EXPECT_TRUE(cmdline_option_refresh("server.name"));
    EXPECT_STREQ(cmdline_get("server.name"), "My Server");
    EXPECT_FALSE(cmdline_option_refresh("server.motd"));
}

TEST_F(Cmdline, RegistrationRules) {
    // Duplicate, empty and null long names are refused, and unregistering twice fails the second
    // time. A count of 0, which leaves out even the program name, and a null vector are both
    // rejected.
    EXPECT_FALSE(cmdline_register(0, "help", "again", false, false));
    EXPECT_FALSE(cmdline_register(0, "", "empty", false, false));
    EXPECT_FALSE(cmdline_register(0, nullptr, "null", false, false));
    EXPECT_TRUE(cmdline_unregister("op"));
    EXPECT_FALSE(cmdline_unregister("op"));
    Args a({"bad"});
    EXPECT_FALSE(cmdline_parse(0, a.argv.data()));
    EXPECT_FALSE(cmdline_parse(1, nullptr));
}
