// Shapes, sound references, ambience sets and tags.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "content_fixture.h"
#include "defs/registry.h"
#include "defs/shapes.h"
#include "defs/sounds.h"
#include "defs/tags.h"
#include "engine/log_capture.h"

namespace {
// Inherits the content folder `dir` and the `start()` and `reload()` steps from ContentTest, and
// adds nothing of its own.
class Shapes : public ContentTest {};
// Parsing alone: only the intern arena.
class Parsing : public ::testing::Test {
  protected:
    void SetUp() override { intern_init(); }
    // Paired with SetUp so that each parsing test starts with a freshly initialised arena and
    // leaves none behind.
    void TearDown() override { intern_shutdown(); }
};
} // namespace

// -- Shapes --------------------------------------------------------------------------

TEST_F(Shapes, UnitsFollowTheVolume) {
    // Collects warnings and above, so the clamping and parse-failure messages asserted at the end
    // can be counted.
    LogCapture log(LOG_WARN);
    // The second box gives only min[0] and a string for "max", and the third entry is a bare
    // number; the checks below show the number is dropped and the missing parts read as 0.
    dir.write("base/shapes/slab.json", R"({"model": "base:models/slab", "volume": 0.5,
        "collision": [{"min": [0, 0, 0], "max": [1, 0.5, 1]}, {"min": [0.5], "max": "x"}, 3]})");
    // The next files probe the volume rule: 0.01 is tiny, {} has no volume, 4 and -1 are out of
    // range, and a top-level array is not a shape at all.
    dir.write("base/shapes/sliver.json", R"({"volume": 0.01})");
    dir.write("base/shapes/none.json", R"({})");
    dir.write("base/shapes/huge.json", R"({"volume": 4})");
    dir.write("base/shapes/minus.json", R"({"volume": -1})");
    dir.write("base/shapes/broken.json", R"([1])");
    start();
    // Id 0 has no definition (shapes_def_by_id(0) is null below), yet it reports the full 16
    // units.
    EXPECT_EQ(shapes_units(0), 16u);
    uint8_t slab = shapes_id_get("base:shapes/slab");
    ASSERT_NE(slab, 0);
    // The volume of 0.5 times the full 16 units gives 8.
    EXPECT_EQ(shapes_units(slab), 8u);
    // 0.01 × 16 = 0.16, which is still raised to 1 unit, so a registered shape never reports fewer
    // than one.
    EXPECT_EQ(shapes_units(shapes_id_get("base:shapes/sliver")), 1u);
    EXPECT_EQ(shapes_units(shapes_id_get("base:shapes/none")), 1u);
    // The volume of 4 is clamped to 1, giving 16; the volume of -1 below is clamped to 0 and then
    // raised to the 1-unit floor.
    EXPECT_EQ(shapes_units(shapes_id_get("base:shapes/huge")), 16u);
    EXPECT_EQ(shapes_units(shapes_id_get("base:shapes/minus")), 1u);
    EXPECT_EQ(shapes_id_get("base:shapes/broken"), 0);
    // An id that was never assigned reports 0 units, unlike id 0.
    EXPECT_EQ(shapes_units(255), 0u);
    const ShapeDef *d = shapes_def_by_id(slab);
    // Lookup by id and lookup by name must return the same pointer, so both paths share one
    // definition.
    ASSERT_EQ(d, shapes_def_get("base:shapes/slab"));
    EXPECT_STREQ(d->model, "base:models/slab");
    ASSERT_EQ(d->box_count, 2);
    EXPECT_FLOAT_EQ(d->boxes[0].max[1], 0.5f);
    // In box 1, "min": [0.5] fills only x and leaves y at 0. The string "max" yields an all-zero
    // corner.
    EXPECT_FLOAT_EQ(d->boxes[1].min[0], 0.5f);
    EXPECT_FLOAT_EQ(d->boxes[1].min[1], 0);
    EXPECT_FLOAT_EQ(d->boxes[1].max[2], 0);
    EXPECT_EQ(shapes_def_by_id(0), nullptr);
    EXPECT_EQ(log.count("Shape 'base:shapes/huge': \"volume\" 4 is outside 0..1, using 1"), 1u);
    EXPECT_EQ(log.count("Shape 'base:shapes/minus': \"volume\" -1 is outside 0..1, using 0"), 1u);
    EXPECT_EQ(log.count("Failed to parse shape definition 'base:shapes/broken'"), 1u);
}

TEST_F(Parsing, CollisionBoxesAreCapped) {
    LogCapture log(LOG_WARN);
    Json j = {{"volume", 1}, {"collision", Json::array()}};
    for (int i = 0; i < 20; i++)
        j["collision"].push_back({{"min", {i, 0, 0}}, {"max", {i + 1, 1, 1}}});
    std::unique_ptr<ShapeDef> d(shapes_parse("test:shapes/many", j));
    // Only the first 15 boxes are kept; box 14 starting at x = 14 shows they stay in file order.
    EXPECT_EQ(d->box_count, 15);
    EXPECT_FLOAT_EQ(d->boxes[14].min[0], 14);
    EXPECT_EQ(log.count("\"collision\" lists 20 boxes, keeping the first 15"), 1u);
    // A non-object root makes shapes_parse return null rather than an empty definition.
    EXPECT_EQ(shapes_parse("test:shapes/x", Json::array()), nullptr);
}

TEST_F(Shapes, ReloadsKeepUnchangedShapesAndBrokenOnes) {
    dir.write("base/shapes/slab.json", R"({"volume": 0.5})");
    dir.write("base/shapes/stairs.json", R"({"volume": 0.75})");
    dir.write("base/shapes/layer.json", R"({"volume": 0.125})");
    start();
    const ShapeDef *slab = shapes_def_get("base:shapes/slab");
    const ShapeDef *stairs = shapes_def_get("base:shapes/stairs");
    uint8_t layer = shapes_id_get("base:shapes/layer");
    // The doubled comma makes stairs.json fail to parse on reload.
    dir.write("base/shapes/stairs.json", R"({"volume": 0.75,,})");
    file_remove(dir.file("base/shapes/layer.json").c_str());
    reload();
    // The unchanged and the now-broken shapes both keep their old definition pointers across the
    // reload.
    EXPECT_EQ(shapes_def_get("base:shapes/slab"), slab);
    EXPECT_EQ(shapes_def_get("base:shapes/stairs"), stairs);
    EXPECT_EQ(shapes_id_get("base:shapes/layer"), 0);
    // The removed shape's old id now reports 0 units, like any id that is not assigned.
    EXPECT_EQ(shapes_units(layer), 0u);
}

// -- Sounds ------------------------------------------------------------------------

TEST_F(Parsing, SoundReferenceForms) {
    SoundRef ref;
    EXPECT_TRUE(sound_ref_parse(Json("base:step"), &ref));
    ASSERT_EQ(ref.keys.size(), 1u);
    EXPECT_STREQ(ref.keys[0], "base:step");
    // Inside an array only string elements become keys; 1 and null are skipped, leaving "a" and
    // "b".
    EXPECT_TRUE(sound_ref_parse(Json::parse(R"(["a", 1, null, "b"])"), &ref));
    EXPECT_EQ(ref.keys.size(), 2u);
    // The same ref is reused: a failed parse clears the keys left from the previous call.
    EXPECT_FALSE(sound_ref_parse(Json(5), &ref));
    EXPECT_TRUE(ref.keys.empty());
    EXPECT_FALSE(sound_ref_parse(Json::object(), &ref));
    sound_ref_free(&ref);
}

TEST_F(Parsing, AmbienceLeavesFallBack) {
    AmbienceSounds set;
    // "high_altitude" is not an object, so it adds no leaves; the cases below show that it still
    // falls back to the surface.
    ASSERT_TRUE(ambience_sounds_parse(Json::parse(R"({
        "fire": "base:crackle", "submerged": "base:bubbles",
        "environment": {
            "surface": {"day": {"loop": "base:birds", "effects": ["base:wind"]}, "any": {"loop": "base:breeze"}},
            "underground": {"night": {"loop": "base:drips"}},
            "deep_underground": {"day": {"loop": "base:rumble", "music": "base:depths"}},
            "high_altitude": "not an object"
        }})"),
                                      &set));
    EXPECT_STREQ(set.fire, "base:crackle");
    EXPECT_STREQ(set.submerged, "base:bubbles");
    // Each case is a band and time query, plus the loop key of the leaf that is expected to answer
    // it.
    struct {
        int band, time;
        const char *loop; // null: no leaf
    } cases[] = {
        {AMBIENCE_SURFACE, AMBIENCE_DAY, "base:birds"},
        {AMBIENCE_SURFACE, AMBIENCE_NIGHT, "base:breeze"},
        {AMBIENCE_SURFACE, AMBIENCE_ANY, "base:breeze"},
        {AMBIENCE_HIGH_ALTITUDE, AMBIENCE_DAY, "base:birds"},    // falls back to the surface
        {AMBIENCE_HIGH_ALTITUDE, AMBIENCE_NIGHT, "base:breeze"}, // surface, any
        {AMBIENCE_UNDERGROUND, AMBIENCE_DAY, nullptr},           // no fallback band
        {AMBIENCE_UNDERGROUND, AMBIENCE_NIGHT, "base:drips"},
        {AMBIENCE_DEEP_UNDERGROUND, AMBIENCE_DAY, "base:rumble"},
        {AMBIENCE_DEEP_UNDERGROUND, AMBIENCE_NIGHT, "base:drips"}, // underground, night
        {AMBIENCE_DEEP_UNDERGROUND, AMBIENCE_ANY, nullptr},        // only "any" leaves are asked
        {4, AMBIENCE_DAY, nullptr},
        {AMBIENCE_SURFACE, 3, nullptr},
        {-1, 0, nullptr},
    };
    for (const auto &c : cases) {
        const AmbienceLeaf *leaf = ambience_sounds_leaf(&set, c.band, c.time);
        if (!c.loop) {
            EXPECT_EQ(leaf, nullptr) << c.band << "/" << c.time;
            continue;
        }
        ASSERT_NE(leaf, nullptr) << c.band << "/" << c.time;
        EXPECT_STREQ(leaf->loop, c.loop) << c.band << "/" << c.time;
    }
    // The "effects" list and "music" value are parsed as sound references inside the leaf.
    EXPECT_EQ(ambience_sounds_leaf(&set, AMBIENCE_SURFACE, AMBIENCE_DAY)->effects.keys.size(), 1u);
    EXPECT_EQ(ambience_sounds_leaf(&set, AMBIENCE_DEEP_UNDERGROUND, AMBIENCE_DAY)->music.keys.size(), 1u);
    EXPECT_EQ(ambience_sounds_leaf(nullptr, 0, 0), nullptr);
    // An array root fails. The checks after it show that the earlier contents of `set` are
    // cleared, not kept.
    EXPECT_FALSE(ambience_sounds_parse(Json::array(), &set));
    EXPECT_EQ(set.fire, nullptr);
    EXPECT_EQ(ambience_sounds_leaf(&set, AMBIENCE_SURFACE, AMBIENCE_DAY), nullptr);
    ambience_sounds_free(&set);
}

// -- Tags --------------------------------------------------------------------------------

namespace {
class Tags : public ContentTest {};
} // namespace

TEST_F(Tags, NestedReferencesAreFollowedToTheirDepthLimits) {
    // chain0 -> chain1 -> ... -> chain9; chain<n> holds the member m<n>.
    for (int i = 0; i < 10; i++) {
        std::string values = "\"base:m" + std::to_string(i) + "\"";
        // Every tag except the last also references the next tag with a leading '#'.
        if (i < 9) values += ", \"#base:chain" + std::to_string(i + 1) + "\"";
        dir.write("base/tags/blocks/chain" + std::to_string(i) + ".json", "{\"values\": [" + values + "]}");
    }
    // The loop tag references itself three times and holds a non-string 5; membership must still
    // end and find base:x.
    dir.write("base/tags/blocks/loop.json", R"({"values": ["#base:loop", "#base:loop", "base:x", 5, "#base:loop"]})");
    dir.write("base/tags/items/chain0.json", R"({"values": ["base:item"]})");
    start();
    EXPECT_TRUE(tags_member_has("blocks", "base:chain0", "base:m0"));
    // A leading '#' on the queried tag name is accepted. Going from chain0 to chain7 takes seven
    // references.
    EXPECT_TRUE(tags_member_has("blocks", "#base:chain0", "base:m7")); // seven levels down
    EXPECT_FALSE(tags_member_has("blocks", "base:chain0", "base:m8")); // eight: not followed
    // Tag sets are per category: the items tag of the same name does not feed the blocks tag.
    EXPECT_FALSE(tags_member_has("blocks", "base:chain0", "base:item"));
    EXPECT_TRUE(tags_member_has("items", "base:chain0", "base:item"));
    EXPECT_FALSE(tags_member_has("blocks", "chain0", "base:m0")); // no namespace: no tag
    EXPECT_FALSE(tags_member_has("blocks", "base:absent", "base:m0"));
    EXPECT_TRUE(tags_member_has("blocks", "base:loop", "base:x"));
    EXPECT_FALSE(tags_member_has("blocks", "base:loop", "base:y"));

    const char *out[16];
    size_t n = tags_members_get("blocks", "base:chain0", out, 16);
    // Collection follows one level deeper than membership (m8 is collected but not found by
    // tags_member_has), while m9 is still left out.
    ASSERT_EQ(n, 9u); // m0 .. m8: collection follows eight levels
    EXPECT_STREQ(out[0], "base:m0");
    EXPECT_STREQ(out[8], "base:m8");
    // The count returned is capped at the given capacity.
    EXPECT_EQ(tags_members_get("blocks", "base:chain0", out, 3), 3u);
    // The self-references add nothing, so only base:x is collected.
    EXPECT_EQ(tags_members_get("blocks", "base:loop", out, 16), 1u);

    n = tags_of_member("blocks", "base:m2", out, 16);
    std::vector<std::string> tags(out, out + n);
    // m2 belongs to chain2 directly and to chain0 and chain1 through their references; the result
    // lists them in this order.
    EXPECT_EQ(tags, (std::vector<std::string>{"base:chain0", "base:chain1", "base:chain2"}));
    EXPECT_EQ(tags_of_member("blocks", "base:m2", out, 2), 2u);
    // The '#' is dropped and the path is rebuilt as "<namespace>:tags/<category>/<name>"; a name
    // with an empty path gives "".
    EXPECT_EQ(tags_asset_key("blocks", "#base:stone/hard"), "base:tags/blocks/stone/hard");
    EXPECT_EQ(tags_asset_key("blocks", "base:"), "");
}

TEST_F(Tags, ManyRepeatedReferencesStayCheap) {
    // Eight levels, each naming the next one 64 times: without remembering
    // walked tags this would be 64^8 walks.
    for (int i = 0; i < 8; i++) {
        std::string values = "\"base:leaf" + std::to_string(i) + "\"";
        for (int k = 0; k < 64 && i < 7; k++)
            values += ", \"#base:fan" + std::to_string(i + 1) + "\"";
        dir.write("base/tags/blocks/fan" + std::to_string(i) + ".json", "{\"values\": [" + values + "]}");
    }
    start();
    // A miss has to walk every reachable level, so this is the costliest membership query.
    EXPECT_FALSE(tags_member_has("blocks", "base:fan0", "base:nothing"));
    const char *out[16];
    // Each leaf is collected once, giving eight members despite 64 references per level.
    EXPECT_EQ(tags_members_get("blocks", "base:fan0", out, 16), 8u);
}
