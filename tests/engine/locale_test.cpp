/*
 * Tests the locale module against real JSON files in a temporary asset folder. Each test writes
 * its files first and then calls start(). start() brings up interning, the command line, events,
 * configuration and assets in that order, then the locale. Listeners turn "locale:loaded" and
 * "locale:changed" events into strings in a vector that is guarded by a mutex, and take() drains
 * that vector. The tests cover how nested JSON becomes namespaced keys, length limits, fallback to
 * the key with a missing-key warning, switching language through configuration, following asset
 * loads and unloads, and lookups while the language reloads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/assets.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/locale.h"
#include "engine/names.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {
// Events bus, configuration without a file, the asset store over one folder
// and the locale module; the folder's files are written before start().
class Locale : public ::testing::Test {
  protected:
    TempDir dir;
    Engine engine{};
    std::mutex m;
    std::vector<std::string> seen; // "loaded <count> <code>", "changed <code>"

    void start() {
        ASSERT_TRUE(intern_init());
        engine.cmdline = cmdline_init();
        engine.events = events_init();
        char arg0[] = "quarnix-server";
        char *argv[] = {arg0};
        cmdline_parse(1, argv);
        ASSERT_NE(config_init(&engine, nullptr), nullptr);
        ASSERT_NE(assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load(dir.path.c_str()));
        events_flush(); // that load's "assets:load_finished" is not the module's concern
        // The listeners are registered before locale_init, so the "locale:loaded" event from the
        // first load is caught by the flush that follows.
        events_listen(events_type_register("locale:loaded"), on_loaded, this);
        events_listen(events_type_register("locale:changed"), on_changed, this);
        ASSERT_NE(locale_init(), nullptr);
        events_flush();
    }
    // Shuts modules down in the reverse order of start().
    void TearDown() override {
        locale_shutdown(locale_instance_get());
        assets_shutdown(assets_get());
        config_shutdown();
        events_shutdown();
        cmdline_shutdown();
        intern_shutdown();
    }
    // Flushes first so that queued events reach the handlers. Then it moves the vector out under
    // the lock, which leaves it empty for the next call.
    std::vector<std::string> take() {
        events_flush();
        std::lock_guard<std::mutex> g(m);
        return std::move(seen);
    }
    static void on_loaded(const Event *e, void *u) {
        // The payload is a LocaleLoaded struct copied by value. Its code field has 16 bytes, and
        // the last byte must be the terminator.
        ASSERT_EQ(e->size, sizeof(LocaleLoaded));
        LocaleLoaded p;
        std::memcpy(&p, e->data, sizeof p);
        ASSERT_EQ(p.code[15], '\0');
        Locale *self = (Locale *)u;
        std::lock_guard<std::mutex> g(self->m);
        self->seen.push_back("loaded " + std::to_string(p.entry_count) + " " + p.code);
    }
    static void on_changed(const Event *e, void *u) {
        Locale *self = (Locale *)u;
        std::lock_guard<std::mutex> g(self->m);
        // The payload is the code with its terminator, so size - 1 drops the terminator.
        self->seen.push_back("changed " + std::string((const char *)e->data, e->size - 1));
    }
    // The en_us files give 8 string entries. The base file has 6: lang_name, blocks.stone,
    // blocks.ores.iron, blocks.fluid_format and the tag's name and description. The mymod file has
    // 2. Numbers, arrays and booleans add no entries. de_de has 2 entries.
    void write_english() {
        dir.write("base/lang/en_us.json", R"({
            "lang_name": "English",
            "blocks": {"stone": "Stone", "ores": {"iron": "Iron Ore"}, "fluid_format": "Liquid %s"},
            "count": 3, "list": ["x"], "flag": true,
            "tags": {"blocks": {"stone": {"name": "Stones", "description": ""}}}
        })");
        dir.write("mymod/lang/en_us.json", R"({"blocks": {"stone": "Mod Stone"}, "lang_name": "Mod English"})");
        dir.write("base/lang/de_de.json", R"({"lang_name": "Deutsch", "blocks": {"stone": "Stein"}})");
    }
};
} // namespace

TEST_F(Locale, FlattensEveryNamespaceAndNamesTheLanguage) {
    write_english();
    start();
    struct Case {
        const char *key, *text;
    } cases[] = {
        {"base:blocks.stone", "Stone"},      {"base:blocks.ores.iron", "Iron Ore"},     {"base:lang_name", "English"},
        {"mymod:blocks.stone", "Mod Stone"}, {"base:tags.blocks.stone.name", "Stones"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(locale_find(c.key), std::optional<std::string>(c.text)) << c.key;
    // Non-string values, an object node ("base:blocks") and a key without a namespace all fail the
    // lookup.
    for (const char *absent : {"base:count", "base:list", "base:flag", "base:blocks", "blocks.stone"})
        EXPECT_EQ(locale_find(absent), std::nullopt) << absent;
    LocaleCurrent current;
    ASSERT_TRUE(locale_current_get(&current));
    EXPECT_EQ(current.code, "en_us");
    EXPECT_EQ(current.name, std::optional<std::string>("Mod English")); // the later file names it
    // The empty tag description counts toward the 8 entries.
    EXPECT_EQ(current.count, 8u);
    char code[16];
    locale_code_get(code);
    EXPECT_STREQ(code, "en_us");
}

TEST_F(Locale, OverLongPathsAndKeysAreSkipped) {
    LogCapture capture;
    // "base:" + path: a path of 122 bytes gives a key of exactly 127.
    std::string fits(122, 'a'), too_long(123, 'b'), deep_path(120, 'c');
    dir.write("base/lang/en_us.json", "{\"" + fits + "\": \"ok\", \"" + too_long + "\": \"no\", \"" + deep_path +
                                          "\": {\"xyzwvut\": \"no\", \"x\": {\"y\": \"no\"}}, \"short\": \"yes\"}");
    start();
    EXPECT_EQ(locale_find(("base:" + fits).c_str()), std::optional<std::string>("ok"));
    EXPECT_EQ(locale_find(("base:" + too_long).c_str()), std::nullopt);
    EXPECT_EQ(locale_find("base:short"), std::optional<std::string>("yes"));
    EXPECT_EQ(capture.count("Translation key 'base:" + too_long + "' is too long, skipping it"), 1u);
    // With deep_path, appending ".xyzwvut" reaches 133 bytes and is reported as an over-long path.
    // ".x" reaches 127, and ".x.y" reaches 129, which is reported as an over-long key.
    EXPECT_EQ(capture.count("Translation path 'base:" + deep_path + ".xyzwvut' is too long, skipping it"), 1u);
    EXPECT_EQ(capture.count("Translation key 'base:" + deep_path + ".x.y' is too long, skipping it"), 1u);
}

TEST_F(Locale, MissingKeysFallBackAndWarnOncePerLoad) {
    write_english();
    start();
    LogCapture capture;
    const std::string warning = "Missing translation for 'base:blocks.granite' in language 'en_us'";
    // Three lookups of a missing key all return the key itself, but the warning is logged only
    // once.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(locale_get("base:blocks.granite"), "base:blocks.granite");
    EXPECT_EQ(capture.count(warning), 1u);
    EXPECT_EQ(locale_find("base:blocks.granite"), std::nullopt);
    // The reload clears the record of warned keys, so the next miss warns again.
    ASSERT_TRUE(locale_reload());
    EXPECT_EQ(locale_get("base:blocks.granite"), "base:blocks.granite");
    EXPECT_EQ(locale_get("base:blocks.granite"), "base:blocks.granite");
    EXPECT_EQ(capture.count(warning), 2u);
    // Over-long keys fall back without a warning; null gives an empty text.
    std::string long_key(200, 'k');
    // A 200-byte key cannot be a stored key. It returns unchanged and is not logged as missing.
    EXPECT_EQ(locale_get(long_key.c_str()), long_key);
    EXPECT_EQ(capture.count("Missing translation for '" + long_key), 0u);
    EXPECT_EQ(locale_get(nullptr), "");
    // Translations are text: '%' sequences come back untouched.
    EXPECT_EQ(locale_get("base:blocks.fluid_format"), "Liquid %s");
}

TEST_F(Locale, SwitchesLanguageThroughConfiguration) {
    write_english();
    start();
    // The load done by start() produced exactly one event.
    EXPECT_EQ(take(), (std::vector<std::string>{"loaded 8 en_us"}));
    // Config.set reaches the module through "config:changed".
    ASSERT_TRUE(config_string_set("locale", "de_de"));
    events_flush();
    EXPECT_EQ(locale_get("base:blocks.stone"), "Stein");
    EXPECT_EQ(take(), (std::vector<std::string>{"loaded 2 de_de"}));
    // locale_set stores the key, reloads, and announces the change (the
    // configuration listener reloads once more).
    ASSERT_TRUE(locale_set("en_us"));
    EXPECT_EQ(locale_get("base:blocks.stone"), "Stone");
    EXPECT_EQ(config_string_get("locale"), std::optional<std::string>("en_us"));
    // locale_set stores the key, reloads and emits "changed". The config listener then reloads
    // again, so the first event is a load and "changed en_us" appears somewhere in the list.
    std::vector<std::string> events = take();
    EXPECT_EQ(events.front(), "loaded 8 en_us");
    EXPECT_NE(std::find(events.begin(), events.end(), "changed en_us"), events.end());
    // Refused codes change nothing.
    {
        LogCapture capture;
        // A code of 16 characters does not fit in the 16-byte code buffer with its terminator. An
        // empty code and a null code are refused too, and the stored value stays "en_us".
        EXPECT_FALSE(locale_set("abcdefghijklmnop"));
        EXPECT_FALSE(locale_set(""));
        EXPECT_FALSE(locale_set(nullptr));
        EXPECT_EQ(capture.count("Invalid language code 'abcdefghijklmnop'"), 1u);
        EXPECT_EQ(capture.count("Invalid language code '(null)'"), 1u);
    }
    EXPECT_EQ(config_string_get("locale"), std::optional<std::string>("en_us"));
    // A language without files loads nothing; lookups fall back to keys.
    EXPECT_FALSE(locale_set("fr_fr"));
    EXPECT_EQ(locale_get("base:blocks.stone"), "base:blocks.stone");
    // An over-long configured code is cut to 15 characters.
    config_string_set("locale", "abcdefghijklmnopq");
    events_flush();
    char code[16];
    locale_code_get(code);
    EXPECT_STREQ(code, "abcdefghijklmno");
}

TEST_F(Locale, FollowsAssetLoads) {
    write_english();
    start();
    TempDir extra;
    extra.write("base/lang/en_us.json", R"({"blocks": {"stone": "Smooth Stone", "dirt": "Dirt"}})");
    ASSERT_TRUE(assets_folder_load(extra.path.c_str()));
    events_flush();
    EXPECT_EQ(locale_get("base:blocks.stone"), "Smooth Stone");
    // Files from the extra folder are merged over the base file. Keys the extra file lacks, such
    // as the iron ore, still resolve.
    EXPECT_EQ(locale_get("base:blocks.ores.iron"), "Iron Ore"); // merged into the base file
    ASSERT_TRUE(assets_folder_unload(extra.path.c_str()));
    events_flush();
    EXPECT_EQ(locale_get("base:blocks.stone"), "Stone");
    // Unloading the extra folder restores the first text and removes keys that came only from it.
    EXPECT_EQ(locale_find("base:blocks.dirt"), std::nullopt);
}

TEST_F(Locale, BadLanguageFilesReportButKeepTheRest) {
    dir.write("base/lang/en_us.json", R"(["not", "an", "object"])");
    dir.write("mymod/lang/en_us.json", R"({"hello": "Hello"})");
    LogCapture capture;
    start();
    // The base file is a JSON array, so the reload reports failure. The valid mymod file is still
    // loaded.
    EXPECT_FALSE(locale_reload());
    EXPECT_EQ(locale_get("mymod:hello"), "Hello");
    // The check uses GE because both start() and the reload log this skip.
    EXPECT_GE(capture.count("Language asset 'base:lang/en_us' is not a JSON object, skipping it"), 1u);
}

TEST_F(Locale, LanguagesListedOnceInAssetOrder) {
    write_english();
    dir.write("mymod/lang/de_de.json", R"({"lang_name": "Mod Deutsch"})");
    dir.write("mymod/lang/nested/x.json", "{}");
    dir.write("mymod/lang/abcdefghijklmnop.json", "{}");
    dir.write("mymod/lang/pt_br.json", "[]");
    start();
    std::vector<std::string> rows;
    for (const LocaleLanguage &l : locale_languages_list())
        rows.push_back(std::string(l.code) + "=" + l.name);
    // de_de comes from two files but is listed once, with the base file's name. The nested file
    // and the 16-character code are left out. pt_br is listed with an empty name even though its
    // file is an array.
    EXPECT_EQ(rows, (std::vector<std::string>{"de_de=Deutsch", "en_us=English", "pt_br="}));
}

TEST_F(Locale, KeyQualification) {
    start();
    struct Case {
        const char *context, *key, *expected;
    } cases[] = {
        {"mymod:climates/desert", "name", "mymod:name"},
        {"base:x", "already:qualified", "already:qualified"},
        {"nocolon", "name", "name"},
        {nullptr, "name", "name"},
    };
    // The text before the colon in the context becomes the key's namespace. A key that already has
    // a colon, a context without a colon and a null context all return the key unchanged.
    for (const Case &c : cases)
        EXPECT_STREQ(locale_key_qualify(c.context, c.key), c.expected);
    // The two contexts differ but share the namespace "a", so both calls return the same interned
    // pointer.
    EXPECT_EQ(locale_key_qualify("a:b", "k"), locale_key_qualify("a:c", "k")); // interned
    std::string long_context(300, 'n');
    long_context += ":x";
    // A 300-byte namespace is not used, and the key comes back unqualified.
    EXPECT_STREQ(locale_key_qualify(long_context.c_str(), "k"), "k");
    EXPECT_EQ(locale_key_qualify("a:b", nullptr), nullptr);
}

TEST(Names, FormatReplacesOnlyPercentS) {
    struct Case {
        const char *format, *base;
        size_t size;
        const char *expected;
    } cases[] = {
        {"Liquid %s", "Stone", 64, "Liquid Stone"},
        {"%s Gas", "Stone", 64, "Stone Gas"},
        {"%s/%s", "A", 64, "A/A"},
        {"%d %n %x %% %", "Stone", 64, "%d %n %x %% %"},
        {"%s%s%s", "%s", 64, "%s%s%s"}, // the base is not read as a format either
        {"Liquid %s", "Stone", 10, "Liquid St"},
        {"%s", nullptr, 8, ""},
        {nullptr, "x", 8, ""},
    };
    // Only "%s" is replaced, once for each occurrence. Other '%' sequences and any '%' in the base
    // are copied as they are. With size 10 the output is cut to 9 characters and a terminator. A
    // null base or null format gives "", and the return value is the length written.
    for (const Case &c : cases) {
        char buf[64];
        size_t n = names_format_apply(c.format, c.base, buf, c.size);
        EXPECT_STREQ(buf, c.expected) << (c.format ? c.format : "(null)");
        EXPECT_EQ(n, std::strlen(c.expected));
    }
}

TEST_F(Locale, TagNamesAndDescriptions) {
    write_english();
    start();
    char buf[256];
    EXPECT_TRUE(names_tag("blocks", "base:stone", buf, sizeof buf));
    EXPECT_STREQ(buf, "Stones");
    // The description text is empty, so it counts as not found.
    EXPECT_FALSE(names_tag_description("blocks", "base:stone", buf, sizeof buf)); // empty text
    EXPECT_FALSE(names_tag("items", "base:stone", buf, sizeof buf));
    EXPECT_FALSE(names_tag("blocks", "stone", buf, sizeof buf));
    // An empty id yields false and leaves the buffer as "".
    EXPECT_FALSE(names_tag("blocks", "base:", buf, sizeof buf));
    EXPECT_STREQ(buf, "");
    // Size 4 holds "Sto" and a terminator, and the call still succeeds.
    EXPECT_TRUE(names_translate("base:blocks.stone", buf, 4));
    EXPECT_STREQ(buf, "Sto");
    EXPECT_FALSE(names_translate("base:blocks.none", buf, sizeof buf));
}

// Lookups on two threads while the language is loaded 1000 times; under
// AddressSanitizer any read of a freed table fails the run.
TEST_F(Locale, ReloadStormKeepsLookupsSafe) {
    write_english();
    start();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0}, bad{0};
    // Each reader loop checks two lookups and the code against en_us, because every reload loads
    // the same files. It also looks up a missing key so that the set of warned keys is used from
    // both threads.
    auto reader = [&] {
        while (!stop.load()) {
            if (locale_get("base:blocks.stone") != "Stone") bad++;
            if (locale_find("base:blocks.ores.iron") != std::optional<std::string>("Iron Ore")) bad++;
            char code[16];
            locale_code_get(code);
            if (std::strcmp(code, "en_us") != 0) bad++;
            locale_get("base:blocks.missing"); // the missing-key set under contention
            reads++;
        }
    };
    std::thread r1(reader), r2(reader);
    while (reads.load() < 2) std::this_thread::yield(); // both readers are running
    // The main thread reloads 1000 times while both readers are running.
    for (int i = 0; i < 1000; i++)
        ASSERT_TRUE(locale_reload());
    stop = true;
    r1.join();
    r2.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT(reads.load(), 0u);
}
