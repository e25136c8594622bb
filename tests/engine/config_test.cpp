/*
 * Tests the configuration registry, which holds typed keys (string, int, bool and JSON) and fills
 * them from server.json and then from the command line. It writes them back to the file and
 * announces each stored change as a "config:changed" event. start() must run in order:
 * command-line init, events init, parse of the given words, config_init with the file path or
 * null, and then a listener that records changed key names. Keys are registered only after that,
 * and the tests show that they still take their command-line values. TearDown shuts down in the
 * reverse order.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/json.h"
#include "temp_dir.h"

namespace {
// A registry over a temporary server.json, with command-line words.
class Config : public ::testing::Test {
  protected:
    TempDir dir;
    Engine engine{};
    std::vector<std::string> words;
    std::vector<char *> argv;
    // The listener appends from the event delivery path while the test reads after events_flush,
    // so both sides lock this mutex.
    std::mutex changed_mutex;
    std::vector<std::string> changed;

    std::string path() const { return dir.path + "/server.json"; }

    // Passing with_file as false hands config_init a null path, and the last test shows this turns
    // off all file writes.
    void start(std::vector<std::string> args = {}, bool with_file = true) {
        engine.cmdline = cmdline_init();
        engine.events = events_init();
        words = std::move(args);
        words.insert(words.begin(), "quarnix-server");
        argv.clear();
        for (std::string &w : words) argv.push_back(w.data());
        // The parse happens before any key is registered; the tests below show that keys
        // registered later still read these words.
        cmdline_parse((int)words.size(), argv.data());
        ASSERT_NE(config_init(&engine, with_file ? path().c_str() : nullptr), nullptr);
        // Registering a type by a name that is already known returns the existing id, as the
        // events tests check, so this listener gets the type by name alone.
        uint32_t t = events_type_register("config:changed");
        events_listen(t, [](const Event *e, void *u) {
            Config *self = (Config *)u;
            std::lock_guard<std::mutex> g(self->changed_mutex);
            // The payload is read as the name of the key that changed.
            self->changed.push_back((const char *)e->data);
        }, this);
    }
    void TearDown() override {
        config_shutdown();
        events_shutdown();
        cmdline_shutdown();
    }
    Json file() {
        Json doc;
        json_parse(dir.read("server.json"), doc);
        return doc;
    }
    void register_server_keys() {
        // The 1 and 65535 bound the port: the tests below clamp 70000 and 99999 down to 65535.
        ConfigOptions port{nullptr, nullptr, 1, 65535, 1, 0};
        ConfigOptions none{};
        config_string_register("server.name", "Quarnix Server", "Server name", &none);
        config_int_register("server.port", 1983, "Server port to bind to", &port);
        config_bool_register("server.discoverable", true, "Discoverable", &none);
        config_json_register("server.ops", "[]", "Operators", &none);
    }
};
} // namespace

// With no file present, persist creates one and nests the dotted keys under "server" in
// registration order.
TEST_F(Config, MissingFileIsCreatedAndKeysPersistInOrder) {
    start();
    register_server_keys();
    ASSERT_TRUE(config_persist());
    Json doc = file();
    std::vector<std::string> keys;
    for (auto &[k, v] : doc["server"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "port", "discoverable", "ops"}));
    EXPECT_EQ(doc["server"]["port"], 1983);
    EXPECT_TRUE(doc["server"]["ops"].is_array());
}

TEST_F(Config, FileValuesByTypeAndWrongTypesKeepDefault) {
    // Each value here tests a type rule. 1983.0 has a fraction, so the int key keeps its default.
    // A string can't set a bool, so true stays. The JSON key stores compact text. The "extra"
    // member belongs to no key and must survive the persist.
    dir.write("server.json", R"({"server": {"name": "Mine", "port": 1983.0, "discoverable": "yes",
                                 "ops": ["alice", 3]}, "extra": {"keep": true}})");
    start();
    register_server_keys();
    EXPECT_EQ(config_string_get("server.name"), "Mine");
    EXPECT_EQ(config_int_get("server.port"), 1983) << "1983.0 has a fraction: refused";
    EXPECT_TRUE(config_bool_get("server.discoverable"));
    EXPECT_EQ(config_json_get("server.ops"), R"(["alice",3])");
    config_persist();
    EXPECT_EQ(file()["extra"]["keep"], true) << "members no key covers are kept";
}

TEST_F(Config, CommandLineOverridesAndClamps) {
    dir.write("server.json", R"({"server": {"port": 2000}})");
    // The command line beats the file: the file's 2000 gives way to 70000, which is clamped to
    // 65535. "=0" reads as false, and a value given as the next word works too.
    start({"--server.port=70000", "--server.discoverable=0", "--server.name", "Cmd"});
    register_server_keys();
    EXPECT_EQ(config_int_get("server.port"), 65535);
    EXPECT_FALSE(config_bool_get("server.discoverable"));
    EXPECT_EQ(config_string_get("server.name"), "Cmd");
}

TEST_F(Config, BadCommandLineValueKeepsFileValue) {
    dir.write("server.json", R"({"server": {"port": 2000}})");
    // "abc" is not an integer, so the file's 2000 stays. A bare bool option with no value leaves
    // the key true.
    start({"--server.port=abc", "--server.discoverable"});
    register_server_keys();
    EXPECT_EQ(config_int_get("server.port"), 2000);
    EXPECT_TRUE(config_bool_get("server.discoverable"));
}

TEST_F(Config, SetsReportSuccessAndOnlyStoredChangesAnnounce) {
    start();
    register_server_keys();
    // An out-of-range set still succeeds and stores the clamped value. An unknown key, a wrong
    // type and malformed JSON each fail and store nothing.
    EXPECT_TRUE(config_int_set("server.port", 99999));
    EXPECT_EQ(config_int_get("server.port"), 65535);
    EXPECT_FALSE(config_int_set("no.such.key", 1));
    EXPECT_FALSE(config_string_set("server.port", "x")) << "wrong type";
    EXPECT_FALSE(config_json_set("server.ops", "[unclosed"));
    EXPECT_TRUE(config_json_set("server.ops", "[ \"bob\" ]"));
    EXPECT_EQ(config_json_get("server.ops"), "[ \"bob\" ]") << "stored as given";
    // The flush waits for queued deliveries, so changed holds the two announcements from the
    // successful sets, in order, and the failed sets added none.
    events_flush();
    {
        std::lock_guard<std::mutex> g(changed_mutex);
        EXPECT_EQ(changed, (std::vector<std::string>{"server.port", "server.ops"}));
    }
    Json doc = file();
    EXPECT_EQ(doc["server"]["port"], 65535);
    EXPECT_EQ(doc["server"]["ops"], Json::array({"bob"}));
    // The failed set on the unknown key must not create its top-level member in the file.
    EXPECT_FALSE(doc.contains("no"));
}

TEST_F(Config, RegistrationRulesAndGetters) {
    start();
    ConfigOptions none{};
    EXPECT_TRUE(config_int_register("a.b", 1, "first", &none));
    // A duplicate registration is refused and leaves the first default of 1 in place.
    EXPECT_FALSE(config_int_register("a.b", 2, "second", &none));
    EXPECT_EQ(config_int_get("a.b"), 1);
    EXPECT_FALSE(config_int_register("", 1, "", &none));
    // A 64-character key is refused, and malformed default JSON still registers but reads back as
    // "null".
    EXPECT_FALSE(config_int_register(std::string(64, 'k').c_str(), 1, "", &none));
    EXPECT_TRUE(config_json_register("j", "{bad", "", &none));
    EXPECT_EQ(config_json_get("j"), "null");
    // A getter of the wrong type returns nullopt, and an int getter returns 0 for a missing key.
    EXPECT_EQ(config_string_get("a.b"), std::nullopt) << "wrong type";
    EXPECT_EQ(config_int_get("missing"), 0);
    EXPECT_TRUE(config_unregister("a.b"));
    EXPECT_FALSE(config_unregister("a.b"));
    // Unregistering a key also removes its command-line option.
    EXPECT_FALSE(cmdline_has("a.b"));
}

TEST_F(Config, ShadowedKeyIsCommandLineOnly) {
    // The file holds "world" as a string, so "world.seed" can't nest under it. The seed then comes
    // only from the command line, and persist keeps "world" as the file's string.
    dir.write("server.json", R"({"world": "mine"})");
    start({"--world.seed=42"});
    ConfigOptions none{};
    config_int_register("world.seed", 0, "seed", &none);
    config_string_register("world", "default", "world", &none);
    EXPECT_EQ(config_int_get("world.seed"), 42);
    EXPECT_EQ(config_string_get("world"), "mine");
    config_persist();
    EXPECT_EQ(file()["world"], "mine");
}

TEST_F(Config, ReloadRereadsFileWithoutChangedEvents) {
    start();
    register_server_keys();
    config_persist();
    dir.write("server.json", R"({"server": {"name": "Reloaded"}})");
    // The reload request rereads the file but must not announce "config:changed" for the values it
    // loads.
    events_dispatch(events_type_register("config:reload_requested"), nullptr, 0);
    events_flush();
    EXPECT_EQ(config_string_get("server.name"), "Reloaded");
    std::lock_guard<std::mutex> g(changed_mutex);
    EXPECT_TRUE(changed.empty());
}

TEST_F(Config, SecretsAreMaskedInViews) {
    start();
    ConfigOptions none{};
    config_string_register("server.password", "", "Password", &none);
    // The key is marked secret before it is set, so config_iterate shows "***" while the getter
    // still returns the real value.
    config_secret_set("server.password");
    config_string_set("server.password", "hunter2");
    std::string shown;
    config_iterate([](const ConfigEntryView *v, void *u) { *(std::string *)u = v->value_text; }, &shown);
    EXPECT_EQ(shown, "***");
    EXPECT_EQ(config_string_get("server.password"), "hunter2");
}

TEST_F(Config, NoFileMeansNoWrites) {
    start({}, false);
    register_server_keys();
    // Without a file, persist fails, while a set still succeeds in memory and creates no file.
    EXPECT_FALSE(config_persist());
    EXPECT_TRUE(config_int_set("server.port", 5));
    EXPECT_FALSE(file_exists(path().c_str()));
}
