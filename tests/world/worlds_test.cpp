/*
 * Tests the worlds module end to end. worlds_create writes a world.json built from the world
 * template asset plus overrides. worlds_open builds the dimension list, writes each dimension.json
 * and takes a lock file that worlds_shutdown removes. The Worlds fixture brings up intern, events
 * and assets before each test. It tears them down in reverse, shutting worlds down first. Tests
 * cover key rules, temp worlds completed once the template exists, lock takeover, extra and
 * malformed dimension folders, unreadable world files and reload.
 */
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "engine/assets.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/json.h"
#include "temp_dir.h"
#include "world/worlds.h"

namespace {
// A worlds folder and an assets folder with a world template and two
// dimension definitions.
class Worlds : public ::testing::Test {
  protected:
    // Temporary root holding both the worlds folder and the assets folder; dir.write and dir.read
    // take paths relative to it.
    TempDir dir;
    const AssetsApi *assets = nullptr;
    std::string worlds() const { return dir.path + "/worlds"; }

    void SetUp() override {
        // Brought up in this order and released in reverse by TearDown.
        intern_init();
        events_init();
        assets = assets_init();
        ASSERT_NE(assets, nullptr);
    }
    void TearDown() override {
        // worlds_shutdown comes first, so a world a test left open is closed and its lock file
        // removed before assets and events go away.
        worlds_shutdown();
        assets_shutdown(assets);
        events_shutdown();
    }
    // The template names two dimensions, and each folder name is the last segment of its id
    // (overworld, flat). Only overworld sets base_y. Tests that want a complete world load this
    // before worlds_init; TempWorldIsCompletedOnceTheTemplateExists loads it later on purpose.
    void load_template_assets() {
        dir.write("assets/base/world/world.json",
                  R"({"name": "Template", "dimensions": ["base:dimensions/overworld", "base:dimensions/flat"]})");
        dir.write("assets/base/dimensions/overworld.json", R"({"base_y": 64, "worldgen": "base:worldgen/overworld"})");
        dir.write("assets/base/dimensions/flat.json", R"({"empty_block": "base:air"})");
        ASSERT_TRUE(assets_folder_load((dir.path + "/assets").c_str()));
    }
    Json read(const std::string &relative) {
        Json doc;
        json_parse(dir.read(relative), doc);
        return doc;
    }
};
} // namespace

// Letters, digits, '-' and '_' pass; the empty string, a space, a dot, a slash, non-ASCII bytes
// and null fail.
TEST(WorldKeys, ValidCharacters) {
    for (const char *good : {"default", "A-b_9", "x"})
        EXPECT_TRUE(worlds_key_valid(good)) << good;
    for (const char *bad : {"", "has space", "dot.ted", "sla/sh", "caf\xc3\xa9"})
        EXPECT_FALSE(worlds_key_valid(bad));
    EXPECT_FALSE(worlds_key_valid(nullptr));
}

TEST_F(Worlds, CreateFromTemplateAndOpenDimensions) {
    load_template_assets();
    // The template is already loaded, so the created world is complete and carries no temp flag.
    ASSERT_TRUE(worlds_init(worlds().c_str(), true));
    // Overrides replace template values: here seed and name.
    Json overrides = {{"seed", 42}, {"name", "Mine"}};
    ASSERT_TRUE(worlds_create("mine", &overrides));
    // A second create for an existing key fails, as does a key that fails worlds_key_valid.
    EXPECT_FALSE(worlds_create("mine", nullptr)) << "exists";
    EXPECT_FALSE(worlds_create("bad key", nullptr));
    Json doc = read("worlds/mine/world.json");
    EXPECT_EQ(doc["seed"], 42);
    EXPECT_EQ(doc["name"], "Mine");
    // uuid is generated at creation; the template has none.
    EXPECT_TRUE(doc["uuid"].is_string());
    EXPECT_FALSE(doc.contains("temp"));

    World *w = worlds_find("mine");
    ASSERT_TRUE(worlds_open(w));
    // Dimensions keep the template's list order, so overworld is index 0 and flat index 1.
    ASSERT_EQ(w->dimensions.size(), 2u);
    EXPECT_EQ(w->dimensions[0].folder_name, "overworld");
    EXPECT_EQ(w->dimensions[0].base_y, 64);
    EXPECT_EQ(*w->dimensions[0].definition, "base:dimensions/overworld");
    // Opening writes a dimension.json per dimension that records which definition built it.
    EXPECT_EQ(read("worlds/mine/dimensions/flat/dimension.json")["definition"], "base:dimensions/flat");
    EXPECT_EQ(worlds_dimension_index("flat"), 1);
    // The lock holds the opening process's pid and a newline.
    EXPECT_EQ(dir.read("worlds/mine/lock"), std::to_string(getpid()) + "\n");
    worlds_shutdown();
    EXPECT_FALSE(file_exists((worlds() + "/mine/lock").c_str()));
}

TEST_F(Worlds, TempWorldIsCompletedOnceTheTemplateExists) {
    // No assets are loaded yet, so there is no world template at this point.
    ASSERT_TRUE(worlds_init(worlds().c_str(), true));
    Json overrides = {{"custom", 1}};
    // Creation still succeeds, but world.json gets only the overrides plus a temp flag, and no
    // seed.
    ASSERT_TRUE(worlds_create("early", &overrides));
    Json doc = read("worlds/early/world.json");
    EXPECT_EQ(doc["temp"], true);
    EXPECT_FALSE(doc.contains("seed"));
    worlds_shutdown();

    // After the template is loaded and worlds re-initialised, worlds_open completes the world.
    // temp goes, seed and uuid are added, the custom override stays, and missing fields such as
    // name come from the template.
    load_template_assets();
    ASSERT_TRUE(worlds_init(worlds().c_str(), true));
    ASSERT_TRUE(worlds_open(worlds_find("early")));
    doc = read("worlds/early/world.json");
    EXPECT_FALSE(doc.contains("temp"));
    EXPECT_TRUE(doc["seed"].is_number_integer());
    EXPECT_TRUE(doc["uuid"].is_string());
    EXPECT_EQ(doc["custom"], 1);
    EXPECT_EQ(doc["name"], "Template");
}

TEST_F(Worlds, LocksAndExtraDimensions) {
    load_template_assets();
    ASSERT_TRUE(worlds_init(worlds().c_str(), true));
    ASSERT_TRUE(worlds_create("w", nullptr));
    // A folder under dimensions that the template does not list still becomes a dimension when its
    // dimension.json is an object.
    dir.write("worlds/w/dimensions/extra/dimension.json", R"({"base_y": 5})");
    // A non-object dimension.json is ignored: the final count is 3, not 4.
    dir.write("worlds/w/dimensions/notobj/dimension.json", "[1]");
    // A running process other than us (init) holds the lock.
    dir.write("worlds/w/lock", "1\n");
    // Open refuses while the recorded pid names a live process other than this one.
    EXPECT_FALSE(worlds_open(worlds_find("w")));
    // A dead process: taken over.
    dir.write("worlds/w/lock", "999999999\n");
    ASSERT_TRUE(worlds_open(worlds_find("w")));
    World *w = worlds_get();
    ASSERT_EQ(w->dimensions.size(), 3u);
    // Extra folders come after the template's dimensions.
    EXPECT_EQ(w->dimensions[2].folder_name, "extra");
}

TEST_F(Worlds, UnreadableWorldIsNeverRecreatedAndReloadKeepsDocument) {
    load_template_assets();
    // Written before init, so the module meets a world.json that does not parse.
    dir.write("worlds/broken/world.json", "{ not json");
    ASSERT_TRUE(worlds_init(worlds().c_str(), true));
    // The unreadable world is not listed, yet worlds_create still refuses its key and leaves the
    // file byte for byte as it was.
    EXPECT_EQ(worlds_find("broken"), nullptr);
    EXPECT_FALSE(worlds_create("broken", nullptr));
    EXPECT_EQ(dir.read("worlds/broken/world.json"), "{ not json");

    ASSERT_TRUE(worlds_create("ok", nullptr));
    ASSERT_TRUE(worlds_open(worlds_find("ok")));
    std::string before = worlds_get()->name;
    // A failed reload keeps the loaded world unchanged; a valid file then replaces fields such as
    // name.
    dir.write("worlds/ok/world.json", "][");
    EXPECT_FALSE(worlds_reload());
    EXPECT_EQ(worlds_get()->name, before);
    dir.write("worlds/ok/world.json", R"({"name": "Renamed"})");
    EXPECT_TRUE(worlds_reload());
    EXPECT_EQ(worlds_get()->name, "Renamed");
}

// Listed dimensions whose folder name would leave the dimensions folder are
// skipped; a broken dimension.json is kept aside before it is rebuilt.
TEST_F(Worlds, DotFolderNamesSkippedAndBrokenDimensionFileKeptAside) {
    load_template_assets();
    ASSERT_TRUE(worlds_init(worlds().c_str(), true));
    ASSERT_TRUE(worlds_create("w", nullptr));
    Json doc = read("worlds/w/world.json");
    // The last segments '..' and '.' would name the world folder and the dimensions folder
    // themselves, so only the flat entry may survive.
    doc["dimensions"] = {"base:dimensions/..", "base:.", "base:dimensions/flat"};
    dir.write("worlds/w/world.json", doc.dump());
    // The listed flat dimension gets an unparsable dimension.json that opening must set aside.
    dir.write("worlds/w/dimensions/flat/dimension.json", "{ broken");
    // Shut down and re-initialise so the edited world.json is read fresh.
    worlds_shutdown();

    ASSERT_TRUE(worlds_init(worlds().c_str(), true));
    ASSERT_TRUE(worlds_open(worlds_find("w")));
    World *w = worlds_get();
    ASSERT_EQ(w->dimensions.size(), 1u);
    EXPECT_EQ(w->dimensions[0].folder_name, "flat");
    EXPECT_FALSE(file_exists((worlds() + "/w/dimension.json").c_str())) << "'..' must not reach the world folder";
    EXPECT_FALSE(file_exists((worlds() + "/w/dimensions/dimension.json").c_str())) << "nor '.' the dimensions folder";
    EXPECT_EQ(read("worlds/w/dimensions/flat/dimension.json")["definition"], "base:dimensions/flat");
    // Exactly one copy named dimension.json.bad- plus a suffix must exist, and it holds the broken
    // text unchanged.
    int aside = 0;
    for (const std::string &name : file_dir_names((worlds() + "/w/dimensions/flat").c_str(), nullptr, false, nullptr))
        if (name.rfind("dimension.json.bad-", 0) == 0) {
            aside++;
            EXPECT_EQ(dir.read("worlds/w/dimensions/flat/" + name), "{ broken");
        }
    EXPECT_EQ(aside, 1);
}
