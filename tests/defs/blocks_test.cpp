// The block registry over the asset store: scans, templates, reloads, flags,
// the dense table and display names.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "content_fixture.h"
#include "defs/registry.h"
#include "engine/log_capture.h"

namespace {
// JSON for one rock asset, filled in by rock() with the texture path and the density. Every other
// property, the single tint and the fire group are the same for all rocks, so variant checks below
// can compare against fixed numbers such as melting_point 1500 and support_reach 8.
const char *ROCK = R"({"texture": "base:blocks/%s", "properties": {"density": %d, "heat_capacity": 790,
    "thermal_conductivity": 2.5, "melting_point": 1500, "boiling_point": 2900, "support_reach": 8,
    "emissivity": 0.9, "fertility": 0.5, "pollution_multiplier": 3}, "tints": ["#123"],
    "fire": {"burn_time_ticks": 200}})";

// Formats ROCK into a fixed 512-byte buffer. snprintf truncates rather than overflows, so a name
// long enough to push the text past 511 characters would give broken JSON, not a crash.
std::string rock(const char *name, int density) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, ROCK, name, density);
    return buffer;
}

class Blocks : public ContentTest {
  protected:
    // Writes stone, granite and basalt under base/blocks/rock/ with densities 2600, 2700 and 3000,
    // plus the tag base:rocks naming all three. Templates reach them through "#base:rocks", so a
    // test that expands templates must call this before start().
    void write_rocks() {
        dir.write("base/blocks/rock/stone.json", rock("stone", 2600));
        dir.write("base/blocks/rock/granite.json", rock("granite", 2700));
        dir.write("base/blocks/rock/basalt.json", rock("basalt", 3000));
        dir.write("base/tags/blocks/rocks.json", R"({"values": ["base:stone", "base:granite", "base:basalt"]})");
    }
};
} // namespace

// Index 0 belongs to base:void, which is built in with properties but no fire. Unknown names
// resolve to 0 and to the void definition, while an index past the table, such as 70000, gives
// null. Sim flags are 0 both for void and for an index far out of range like 1 << 20, so callers
// need no bounds check first.
TEST_F(Blocks, VoidIsPinnedAndLookupsFallBack) {
    start();
    const BlockDef *v = blocks_def_by_id(0);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->name, "base:void");
    EXPECT_EQ(v->render_kind, BLOCK_KIND_VOID);
    EXPECT_TRUE(v->has_properties);
    EXPECT_EQ(v->pollution_multiplier, 1);
    EXPECT_FALSE(v->has_fire);
    EXPECT_EQ(v->burn_time, 30);
    EXPECT_STREQ(v->fire_shader, "base:shaders/fire");
    EXPECT_EQ(blocks_id_get("base:nothing"), 0);
    EXPECT_EQ(blocks_def_get("base:nothing"), v);
    EXPECT_EQ(blocks_def_by_id(70000), nullptr);
    EXPECT_TRUE(blocks_def_replaceable(0));
    EXPECT_EQ(blocks_sim_flags(0), 0);
    EXPECT_EQ(blocks_sim_flags(1u << 20), 0);
}

// A block's name is its namespace plus the file's basename, whatever folders lie between. a/thing
// and b/thing both become base:thing, and mod/blocks/deep/er/gadget becomes mod:gadget. A file
// beside blocks/ rather than inside it, like base/blockstone.json, is not a block.
TEST_F(Blocks, BlockNamesComeFromTheBasenameAndDuplicatesWarn) {
    LogCapture log(LOG_WARN);
    dir.write("base/blocks/a/thing.json", R"({"properties": {"density": 1}})");
    dir.write("base/blocks/b/thing.json", R"({"properties": {"density": 2}})");
    dir.write("mod/blocks/deep/er/gadget.json", R"({})");
    dir.write("base/blocks/void.json", R"({"properties": {"density": 5}})");
    dir.write("base/blockstone.json", R"({})"); // not under blocks/
    start();
    ASSERT_NE(id("base:thing"), 0);
    EXPECT_FLOAT_EQ(def("base:thing")->density, 2); // the later asset wins
    EXPECT_STREQ(def("base:thing")->asset_key, "base:blocks/b/thing");
    EXPECT_NE(id("mod:gadget"), 0);
    EXPECT_EQ(id("base:blockstone"), 0);
    EXPECT_EQ(blocks_def_by_id(0)->render_kind, BLOCK_KIND_VOID);
    EXPECT_EQ(log.count("Block 'base:thing' is defined by both 'base:blocks/a/thing' and 'base:blocks/b/thing' "
                        "(folders do not namespace)"),
              1u);
    // A base/blocks/void.json cannot replace the built-in void: it is logged and skipped, and
    // index 0 keeps BLOCK_KIND_VOID.
    EXPECT_EQ(log.count("Block 'base:void' is built in; ignoring 'base:blocks/void'"), 1u);
    // On reload the duplicate is resolved the same way, and the name keeps the index it was first
    // given.
    uint16_t kept = id("base:thing");
    reload();
    EXPECT_EQ(id("base:thing"), kept);
    EXPECT_FLOAT_EQ(def("base:thing")->density, 2);
}

// A file with a "variants" group is a template. It gets no index of its own, but one variant per
// member of the named tag, named template/namespace.path, e.g. base:bricks/base.stone. bricks
// overrides density and the fire group; tiles gives an empty properties object and its own
// texture.
TEST_F(Blocks, TemplatesExpandIntoOneVariantPerMember) {
    write_rocks();
    dir.write("base/blocks/made/bricks.json", R"({"variants": {"materials": "#base:rocks"},
        "name_format": "base:blocks.bricks_format", "properties": {"density": 1800},
        "fire": {"ignite_temperature_k": 900}})");
    dir.write("base/blocks/made/tiles.json", R"({"variants": {"materials": "#base:rocks"}, "texture": "base:tiles",
        "properties": {}})");
    start();
    // The template name resolves to 0 like an unknown block, yet the registry still knows it as a
    // template and keeps its asset key, which its variants share.
    EXPECT_EQ(id("base:bricks"), 0);
    EXPECT_TRUE(blocks_template_is("base:bricks"));
    EXPECT_FALSE(blocks_template_is("base:stone"));
    EXPECT_STREQ(blocks_asset_key_get("base:bricks"), "base:blocks/made/bricks");
    EXPECT_STREQ(blocks_asset_key_get("base:stone"), "base:blocks/rock/stone");
    EXPECT_EQ(blocks_asset_key_get("base:nothing"), nullptr);

    const char *members[] = {"base:stone", "base:granite", "base:basalt"};
    std::vector<uint16_t> ids;
    for (const char *m : members) {
        // Builds the variant name from the material's path after the colon: base:granite gives
        // base:bricks/base.granite.
        std::string name = std::string("base:bricks/base.") + (std::strchr(m, ':') + 1);
        uint16_t vid = id(name.c_str());
        ASSERT_NE(vid, 0) << name;
        EXPECT_EQ(blocks_variant_get("base:bricks", m), vid);
        EXPECT_STREQ(blocks_asset_key_get(name.c_str()), "base:blocks/made/bricks");
        ids.push_back(vid);
        const BlockDef *v = blocks_def_by_id(vid);
        const BlockDef *mat = def(m);
        EXPECT_STREQ(v->template_name, "base:bricks");
        EXPECT_STREQ(v->material, m);
        EXPECT_EQ(v->template_tag, nullptr);
        // The template's own density; every other property from the material.
        EXPECT_FLOAT_EQ(v->density, 1800);
        EXPECT_FLOAT_EQ(v->heat_capacity, mat->heat_capacity);
        EXPECT_FLOAT_EQ(v->melting_point, 1500);
        EXPECT_EQ(v->support_reach, 8);
        EXPECT_EQ(v->fertility, 0);            // never inherited
        EXPECT_EQ(v->pollution_multiplier, 1); // never inherited
        EXPECT_EQ(v->texture, mat->texture);   // the template gives none
        EXPECT_EQ(v->visuals[0].texture, mat->texture);
        EXPECT_EQ(v->tint_count, 1);
        EXPECT_TRUE(v->has_fire); // the template's fire group, not the material's
        EXPECT_FLOAT_EQ(v->ignite_temperature, 900);
        // The template's fire group sets only the ignite temperature. burn_time therefore stays at
        // the 30 the void definition also shows, rather than coming from the rock's
        // burn_time_ticks.
        EXPECT_FLOAT_EQ(v->burn_time, 30);
        // An empty "properties" object inherits all of them.
        std::string tiles = std::string("base:tiles/base.") + (std::strchr(m, ':') + 1);
        const BlockDef *t = def(tiles.c_str());
        ASSERT_NE(t, nullptr) << tiles;
        EXPECT_FLOAT_EQ(t->density, mat->density);
        // A template texture of base:tiles is stored as base:textures/tiles.
        EXPECT_STREQ(t->texture, "base:textures/tiles");
        EXPECT_FLOAT_EQ(t->burn_time, 10); // the material's fire group
    }
    // blocks_id_expand writes the three variant ids in ascending order, hence the sorted
    // comparison, and with room for 2 it stops at 2. A plain block expands to itself, while void
    // and unknown names expand to nothing.
    uint16_t expanded[8];
    ASSERT_EQ(blocks_id_expand("base:bricks", expanded, 8), 3u);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::vector<uint16_t>(expanded, expanded + 3), ids);
    EXPECT_EQ(blocks_id_expand("base:bricks", expanded, 2), 2u);
    ASSERT_EQ(blocks_id_expand("base:stone", expanded, 8), 1u);
    EXPECT_EQ(expanded[0], id("base:stone"));
    EXPECT_EQ(blocks_id_expand("base:void", expanded, 8), 0u);
    EXPECT_EQ(blocks_id_expand("base:nothing", expanded, 8), 0u);
    // A material outside the template's tag has no variant and yields 0.
    EXPECT_EQ(blocks_variant_get("base:bricks", "base:dirt"), 0);
}

// Bad tag members are logged and skipped one by one. base:void is refused as a material just like
// an unknown block, so only base:walls/base.stone is built. A materials value without '#' is still
// read as a tag, as the logged '#base:no_such_tag' shows, and an empty expansion is reported
// rather than ignored.
TEST_F(Blocks, TemplateProblemsAreReported) {
    LogCapture log(LOG_WARN);
    write_rocks();
    dir.write("base/tags/blocks/mixed.json", R"({"values": ["base:stone", "base:unobtainium", "base:void"]})");
    dir.write("base/blocks/walls.json", R"({"variants": {"materials": "#base:mixed"}})");
    dir.write("base/blocks/empty.json", R"({"variants": {"materials": "base:no_such_tag"}})");
    start();
    EXPECT_NE(id("base:walls/base.stone"), 0);
    EXPECT_EQ(id("base:walls/base.unobtainium"), 0);
    EXPECT_EQ(log.count("Block template 'base:walls': unknown material block 'base:unobtainium'"), 1u);
    EXPECT_EQ(log.count("Block template 'base:walls': unknown material block 'base:void'"), 1u);
    EXPECT_EQ(log.count("Block template 'base:empty' expands over '#base:no_such_tag', which has no members"), 1u);
}

// An unchanged asset keeps its parsed definition across a reload. The same pointers come back and
// no 'Registering' line is logged, even though a new dense table is built each time.
TEST_F(Blocks, ReloadsOfUnchangedAssetsKeepTheSameDefinitions) {
    write_rocks();
    dir.write("base/blocks/bricks.json", R"({"variants": {"materials": "#base:rocks"}})");
    start();
    std::vector<std::string> names = {"base:stone", "base:granite", "base:basalt", "base:bricks/base.stone",
                                      "base:bricks/base.granite"};
    std::vector<const BlockDef *> before;
    for (const std::string &n : names)
        before.push_back(def(n.c_str()));
    auto table = blocks_table_get();
    LogCapture log(LOG_INFO);
    reload();
    for (size_t i = 0; i < names.size(); i++)
        EXPECT_EQ(def(names[i].c_str()), before[i]) << names[i];
    EXPECT_EQ(log.count("Registering '"), 0u); // nothing was parsed or registered again
    EXPECT_NE(blocks_table_get(), table);      // the table is rebuilt all the same
    EXPECT_EQ(blocks_table_get()->count, table->count);

    // A changed material makes new definitions for itself and its variant only.
    dir.write("base/blocks/rock/granite.json", rock("granite", 2750));
    reload();
    EXPECT_EQ(def("base:stone"), before[0]);
    EXPECT_EQ(def("base:bricks/base.stone"), before[3]);
    // bricks.json here sets no properties, so the variant's density follows its material: 2750
    // after the rewrite.
    EXPECT_NE(def("base:granite"), before[1]);
    EXPECT_NE(def("base:bricks/base.granite"), before[4]);
    EXPECT_FLOAT_EQ(def("base:bricks/base.granite")->density, 2750);
    // The replaced definitions are retired, not freed: readers may still hold them.
    EXPECT_FLOAT_EQ(before[1]->density, 2700);
}

// Three kinds of failure are covered: unparsable JSON, JSON that is not an object, and a truncated
// template. All are logged as parse failures and leave the previous definition and its index in
// place, including the variant built from the old stone.
TEST_F(Blocks, ABrokenAssetKeepsThePreviousDefinitionAndIndex) {
    write_rocks();
    dir.write("base/blocks/bricks.json", R"({"variants": {"materials": "#base:rocks"}})");
    start();
    uint16_t stone = id("base:stone"), granite = id("base:granite"), variant = id("base:bricks/base.stone");
    const BlockDef *stone_def = def("base:stone"), *granite_def = def("base:granite");
    LogCapture log(LOG_WARN);
    dir.write("base/blocks/rock/stone.json", R"({"properties": {"density": 1,,}})"); // does not parse
    dir.write("base/blocks/rock/granite.json", R"(["not", "an", "object"])");        // parses, not a block
    dir.write("base/blocks/bricks.json", R"({"variants": )");                        // broken template
    reload();
    EXPECT_EQ(id("base:stone"), stone);
    EXPECT_EQ(def("base:stone"), stone_def);
    EXPECT_EQ(id("base:granite"), granite);
    EXPECT_EQ(def("base:granite"), granite_def);
    EXPECT_EQ(id("base:bricks/base.stone"), variant);
    EXPECT_EQ(log.count("Failed to parse block definition 'base:blocks/rock/stone'"), 1u);
    EXPECT_EQ(log.count("Failed to parse block definition 'base:blocks/rock/granite'"), 1u);
    EXPECT_EQ(log.count("Failed to parse block definition 'base:blocks/bricks'"), 1u);

    // Mended again, the new content is taken.
    dir.write("base/blocks/rock/stone.json", rock("stone", 2650));
    reload();
    EXPECT_EQ(id("base:stone"), stone);
    EXPECT_FLOAT_EQ(def("base:stone")->density, 2650);
}

// Deleting an asset drops its definition, its flags and its table bits, yet the index stays
// reserved for the name. Writing the file back puts basalt at the same index again.
TEST_F(Blocks, RemovedAssetsAreDroppedButKeepTheirIndex) {
    write_rocks();
    dir.write("base/tags/blocks/wetting.json", R"({"values": ["base:basalt"]})");
    start();
    uint16_t basalt = id("base:basalt");
    EXPECT_EQ(blocks_sim_flags(basalt), BLOCK_FLAG_WETTING);
    file_remove(dir.file("base/blocks/rock/basalt.json").c_str());
    reload();
    EXPECT_EQ(id("base:basalt"), 0);
    EXPECT_EQ(blocks_def_by_id(basalt), nullptr);
    EXPECT_EQ(blocks_sim_flags(basalt), 0);
    EXPECT_EQ(blocks_table_entry(*blocks_table_get(), basalt).bits, 0);
    dir.write("base/blocks/rock/basalt.json", rock("basalt", 3000));
    reload();
    EXPECT_EQ(id("base:basalt"), basalt);
}

// Each flag follows membership of a tag of the same name. Membership may be nested, as floodable
// lists #base:plants. grass also carries CAN_BURN although no can_burn tag is written, and has_tag
// accepts a tag with or without its '#'.
TEST_F(Blocks, SimulationFlagsComeFromTags) {
    write_rocks();
    dir.write("base/blocks/grass.json", R"({"kind": "modeled"})");
    dir.write("base/blocks/water.json", R"({})");
    dir.write("base/blocks/bricks.json", R"({"variants": {"materials": "#base:rocks"}})");
    dir.write("base/tags/blocks/instant_burn.json", R"({"values": ["base:grass"]})");
    dir.write("base/tags/blocks/floodable.json", R"({"values": ["#base:plants"]})");
    dir.write("base/tags/blocks/plants.json", R"({"values": ["base:grass"]})");
    dir.write("base/tags/blocks/wetting.json", R"({"values": ["base:water"]})");
    dir.write("base/tags/blocks/evaporates.json", R"({"values": ["base:water"]})");
    dir.write("base/tags/blocks/kills_fire.json", R"({"values": ["base:water", "base:bricks"]})");
    dir.write("base/tags/blocks/receives_precipitation.json", R"({"values": ["#base:rocks"]})");
    dir.write("base/tags/blocks/replaceable.json", R"({"values": ["base:grass"]})");
    start();
    EXPECT_EQ(blocks_sim_flags(id("base:grass")), BLOCK_FLAG_INSTANT_BURN | BLOCK_FLAG_CAN_BURN | BLOCK_FLAG_FLOODABLE);
    EXPECT_EQ(blocks_sim_flags(id("base:water")), BLOCK_FLAG_WETTING | BLOCK_FLAG_EVAPORATES | BLOCK_FLAG_KILLS_FIRE);
    EXPECT_EQ(blocks_sim_flags(id("base:stone")), BLOCK_FLAG_RECEIVES_PRECIPITATION);
    // A variant is a member through its template's name, not its material's.
    EXPECT_EQ(blocks_sim_flags(id("base:bricks/base.stone")), BLOCK_FLAG_KILLS_FIRE);
    EXPECT_TRUE(blocks_def_has_tag(id("base:bricks/base.granite"), "#base:kills_fire"));
    EXPECT_TRUE(blocks_def_has_tag(id("base:grass"), "base:plants"));
    EXPECT_FALSE(blocks_def_has_tag(id("base:water"), "base:plants"));
    EXPECT_TRUE(blocks_def_replaceable(id("base:grass")));
    EXPECT_FALSE(blocks_def_replaceable(id("base:stone")));
    // After start() no flag recomputation is pending, and the dense table's sim_flags match
    // blocks_sim_flags for plain blocks and variants alike.
    EXPECT_FALSE(blocks_sim_flags_dirty());
    auto table = blocks_table_get();
    for (const char *n : {"base:grass", "base:water", "base:stone", "base:bricks/base.basalt"})
        EXPECT_EQ(blocks_table_entry(*table, id(n)).sim_flags, blocks_sim_flags(id(n))) << n;

    const char *tags[8];
    // blocks_tags_get fills up to 8 names. The expected list is in name order and includes
    // base:floodable, which grass reaches only through #base:plants.
    size_t n = blocks_tags_get(id("base:grass"), tags, 8);
    std::vector<std::string> got(tags, tags + n);
    EXPECT_EQ(got,
              (std::vector<std::string>{"base:floodable", "base:instant_burn", "base:plants", "base:replaceable"}));
    n = blocks_tags_get(id("base:bricks/base.stone"), tags, 8);
    EXPECT_EQ(std::vector<std::string>(tags, tags + n), (std::vector<std::string>{"base:kills_fire"}));

    // Tags follow reloads.
    dir.write("base/tags/blocks/feeds_fire.json", R"({"values": ["base:stone"]})");
    // A tag file added between reloads changes the flags of a block whose own asset did not
    // change.
    reload();
    EXPECT_EQ(blocks_sim_flags(id("base:stone")), BLOCK_FLAG_RECEIVES_PRECIPITATION | BLOCK_FLAG_FEEDS_FIRE);
}

// Each slot of the dense table mirrors the definition at that index, and count equals the
// registry's slot count, so any index below it can be read. A density object gives one value per
// phase, and bedrock's single density still fills a gas entry. A file without properties leaves
// density 0 and only BLOCK_PHYS_DEFINED set.
TEST_F(Blocks, DenseTableMirrorsTheDefinitions) {
    dir.write("base/blocks/air.json", R"({"properties": {"density": {"solid": 1000, "liquid": 870, "gas": 1.2},
        "heat_capacity": 1005, "melting_point": 60, "boiling_point": 78}})");
    dir.write("base/blocks/bedrock.json", R"({"properties": {"density": 3000, "support_reach": -1,
        "luminosity_intensity": 0.5}, "fire": {}})");
    dir.write("base/blocks/plain.json", R"({"solid": false})");
    start();
    auto table = blocks_table_get();
    ASSERT_TRUE(table);
    EXPECT_EQ(table->count, registry_slot_count(blocks_registry_get()));
    const BlockPhysics &air = blocks_table_entry(*table, id("base:air"));
    EXPECT_FLOAT_EQ(air.density[BLOCK_PHASE_GAS], 1.2f);
    EXPECT_FLOAT_EQ(air.density[BLOCK_PHASE_LIQUID], 870);
    EXPECT_FLOAT_EQ(air.heat_capacity, 1005);
    EXPECT_EQ(air.reference_phase, BLOCK_PHASE_GAS);
    // air has BLOCK_PHYS_SOLID without asking for it, while plain's "solid": false clears it.
    EXPECT_EQ(air.bits, BLOCK_PHYS_DEFINED | BLOCK_PHYS_PROPERTIES | BLOCK_PHYS_SOLID);
    // With melting and boiling points of 60 and 78, both below 288.15, the expected phase at that
    // temperature and 101325 Pa is gas, matching the reference phase.
    EXPECT_EQ(blocks_phase_at(air, 288.15, 101325), BLOCK_PHASE_GAS);
    const BlockPhysics &bedrock = blocks_table_entry(*table, id("base:bedrock"));
    EXPECT_EQ(bedrock.support_reach, -1);
    EXPECT_FLOAT_EQ(bedrock.density[BLOCK_PHASE_GAS], 3);
    EXPECT_EQ(bedrock.bits & (BLOCK_PHYS_FIRE | BLOCK_PHYS_LUMINOUS), BLOCK_PHYS_FIRE | BLOCK_PHYS_LUMINOUS);
    const BlockPhysics &plain = blocks_table_entry(*table, id("base:plain"));
    EXPECT_EQ(plain.bits, BLOCK_PHYS_DEFINED);
    EXPECT_EQ(plain.density[0], 0);
    EXPECT_EQ(blocks_table_entry(*table, 0).render_kind, BLOCK_KIND_VOID);
    // Index 65535 holds no block, so all its bits are 0, and blocks_phase_at still answers solid
    // even at 5000.
    EXPECT_EQ(blocks_table_entry(*table, 65535).bits, 0);
    EXPECT_EQ(blocks_phase_at(blocks_table_entry(*table, 65535), 5000, 1), BLOCK_PHASE_SOLID);
}

// Phase -1 selects names_block, 0 to 2 select names_block_phased, and 3 selects names_block_mist.
// A phase format wraps the whole name, so liquid bricks become 'Liquid Stone Bricks'. A block
// without a translation shows its path, a visual name without a translation falls back to the
// phase format, and a template format without a translation falls back to the material's name.
TEST_F(Blocks, DisplayNamesInEachPhase) {
    write_rocks();
    dir.write("base/blocks/water.json", R"({"states": {"solid": {"name": "base:blocks.ice"},
        "gas": {"name": "base:blocks.unnamed_steam"}}})");
    dir.write("base/blocks/bricks.json", R"({"variants": {"materials": "#base:rocks"},
        "name_format": "base:blocks.bricks_format"})");
    dir.write("base/blocks/tiles.json", R"({"variants": {"materials": "#base:rocks"},
        "name_format": "base:blocks.no_such_format"})");
    dir.write("base/blocks/granite.json", "{}"); // a second granite, to keep the rock untranslated below
    dir.write("base/lang/en_us.json", R"({"blocks": {"stone": "Stone", "water": "Water", "ice": "Ice",
        "bricks_format": "%s Bricks", "solid_format": "%s", "fluid_format": "Liquid %s", "gas_format": "%s Gas",
        "mist_format": "%s Mist"}})");
    start();
    char buf[128];
    struct {
        const char *block;
        int phase; // -1: names_block, 3: mist
        const char *name;
    } cases[] = {
        {"base:stone", -1, "Stone"},
        {"base:stone", 0, "Stone"},
        {"base:stone", 1, "Liquid Stone"},
        {"base:stone", 2, "Stone Gas"},
        {"base:stone", 3, "Stone Mist"},
        {"base:basalt", -1, "basalt"}, // no translation: the path
        {"base:water", 0, "Ice"},      // the phase visual's own name wins
        {"base:water", 1, "Liquid Water"},
        {"base:water", 2, "Water Gas"}, // the visual's name does not translate
        {"base:bricks/base.stone", -1, "Stone Bricks"},
        {"base:bricks/base.stone", 1, "Liquid Stone Bricks"},
        {"base:bricks/base.basalt", -1, "basalt Bricks"},
        {"base:tiles/base.stone", -1, "Stone"}, // a format without translation: the material's name
    };
    for (const auto &c : cases) {
        const BlockDef *d = def(c.block);
        ASSERT_NE(d, nullptr) << c.block;
        const char *got = c.phase < 0    ? names_block(d, buf, sizeof buf)
                          : c.phase == 3 ? names_block_mist(d, buf, sizeof buf)
                                         : names_block_phased(d, c.phase, buf, sizeof buf);
        EXPECT_STREQ(got, c.name) << c.block << " phase " << c.phase;
    }
    // A null definition gives '?' from all three functions.
    EXPECT_STREQ(names_block(nullptr, buf, sizeof buf), "?");
    EXPECT_STREQ(names_block_phased(nullptr, 1, buf, sizeof buf), "?");
    EXPECT_STREQ(names_block_mist(nullptr, buf, sizeof buf), "?");
    char tiny[5];
    // Output is cut to fit: a 5-byte buffer holds 'Liqu' and its terminator.
    EXPECT_STREQ(names_block_phased(def("base:stone"), 1, tiny, sizeof tiny), "Liqu");
}

// Two reader threads read definitions, table entries and flags for the three rocks while the main
// thread rewrites and reloads stone 20 times, with densities 2600 to 2619. Replaced definitions
// must stay readable throughout, and the last reload leaves 2619.
TEST_F(Blocks, ReadersNeverSeeFreedDefinitionsDuringReloads) {
    write_rocks();
    start();
    uint16_t ids[3] = {id("base:stone"), id("base:granite"), id("base:basalt")};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; t++)
        readers.emplace_back([&] {
            // sink sums every value read so the reads have an effect. All of those values are
            // densities, sizes or flags, none negative, so the final check holds.
            float sink = 0;
            while (!stop.load()) {
                auto table = blocks_table_get();
                for (uint16_t i : ids) {
                    if (const BlockDef *d = blocks_def_by_id(i)) sink += d->density + (float)d->shapes.size();
                    sink += blocks_table_entry(*table, i).density[0] + blocks_sim_flags(i);
                }
                reads++;
            }
            EXPECT_GE(sink, 0);
        });
    // Reloading starts only after a reader has finished a pass, so the reloads overlap live reads.
    while (reads.load() == 0)
        std::this_thread::yield();
    for (int i = 0; i < 20; i++) {
        dir.write("base/blocks/rock/stone.json", rock("stone", 2600 + i));
        reload();
    }
    stop = true;
    for (auto &r : readers)
        r.join();
    EXPECT_FLOAT_EQ(def("base:stone")->density, 2619);
}
