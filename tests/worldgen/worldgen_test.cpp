// The terrain generator over the bundled content pack plus small test
// definitions: the layer fast path, block selection, climate filters,
// layers, carvers, channel and expression warnings, phases at the ambient
// temperature, wetting, column summaries, determinism and concurrent fills.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "content_fixture.h"
#include "engine/json.h"
#include "engine/log_capture.h"
#include "engine/string.h"
#include "net/buffer.h"
#include "net/packet_world.h"
#include "world/chunk.h"
#include "world/chunk_serialize.h"
#include "world/worlds.h"
#include "worldgen/worldgen.h"

namespace {

// Deleter that lets std::unique_ptr release a generator through worldgen_destroy rather than
// delete.
struct WorldgenFree {
    void operator()(Worldgen *w) const { worldgen_destroy(w); }
};
// Deleter that lets std::unique_ptr release a chunk through chunk_destroy.
struct ChunkFree {
    void operator()(Chunk *c) const { chunk_destroy(c); }
};
using WorldgenPtr = std::unique_ptr<Worldgen, WorldgenFree>;
using ChunkPtr = std::unique_ptr<Chunk, ChunkFree>;

// Fixture that starts from the bundled content pack and gives each test helpers to write a
// definition into the test folder, build a generator from it, fill chunks and compare them as
// serialized bytes.
class WorldgenTest : public ContentTest {
  protected:
    void SetUp() override { start(content_pack_dir()); }

    // Adds a definition as asset "test:worldgen/<name>" and loads it.
    void define(const std::string &name, const std::string &json) {
        // The whole test folder is reloaded after each write, so block and tag files the test
        // wrote earlier load together with the new definition.
        dir.write("test/worldgen/" + name + ".json", json);
        assets_folder_load(dir.path.c_str());
        events_flush();
    }
    // Every generator built here uses base:air as its empty block, and seed 1 unless a test pins
    // another; a failed create gives an empty pointer, which the tests check with ASSERT_TRUE.
    WorldgenPtr make(const std::string &name, uint64_t seed = 1) {
        std::string key = "test:worldgen/" + name;
        return WorldgenPtr(worldgen_create(key.c_str(), seed, id("base:air")));
    }
    // A failed fill is only an EXPECT failure, so the chunk is still returned and the test goes on
    // to inspect it.
    static ChunkPtr fill(const Worldgen *wg, ChunkPos pos) {
        ChunkPtr chunk(chunk_create(pos));
        EXPECT_TRUE(worldgen_chunk_fill(wg, chunk.get(), nullptr));
        return chunk;
    }
    // The buffer is sized to the serializer's upper bound and then cut to the bytes actually
    // written, so two chunks compare equal only when their encodings match exactly.
    static std::vector<uint8_t> bytes(const Chunk *chunk) {
        std::vector<uint8_t> out(chunk_serialized_bound(chunk));
        NetBuffer w;
        net_buffer_write_init(&w, out.data(), out.size());
        EXPECT_TRUE(chunk_serialize(chunk, &w));
        out.resize(w.position);
        return out;
    }
    static uint16_t block_at(const Chunk *c, int x, int y, int z) { return block_word_block_id(chunk_block_get(c, x, y, z)); }
    static uint8_t phase_at(const Chunk *c, int x, int y, int z) { return block_word_phase(chunk_block_get(c, x, y, z)); }
};

// The only rule is a plain comparison of height against sea level, so creation must report all
// three slower modes as off.
TEST_F(WorldgenTest, OneUniformRuleTakesTheLayerPathAndFillsTheRestWithTheEmptyBlock) {
    define("fast", R"({"surface": {"level": 40},
        "strata": {"solid": [{"condition": "current_y < sea_level", "block": "base:stone"}]}})");
    // The capture has to exist before make, because the mode line is logged while the generator is
    // created.
    LogCapture log(LOG_DEBUG);
    WorldgenPtr wg = make("fast");
    ASSERT_TRUE(wg);
    EXPECT_EQ(log.count("per-cell off, selection off, layers off"), 1u);
    ChunkPtr c = fill(wg.get(), {0, 0, 0});
    // y 0 and 39 are the lowest cell and the last cell below the level of 40.
    for (int y : {0, 39})
        EXPECT_EQ(block_at(c.get(), 5, y, 9), id("base:stone")) << y;
    EXPECT_EQ(block_at(c.get(), 5, 40, 9), id("base:air"));
    EXPECT_EQ(phase_at(c.get(), 5, 40, 9), BLOCK_PHASE_GAS);
    // Two palette entries: stone below the level and air above it.
    EXPECT_EQ(chunk_palette_count(c.get()), 2u);
    // Chunk y -1 lies wholly below 40, so the whole chunk is settled as one block; the odd x and z
    // show that the flat surface ignores the column.
    ChunkPtr below = fill(wg.get(), {3, -1, -7});
    EXPECT_TRUE(chunk_is_uniform(below.get()));
    EXPECT_EQ(block_at(below.get(), 0, 0, 0), id("base:stone"));
    // Chunk y 1 spans 64 to 127, all above the level, so even its far corner is air.
    ChunkPtr above = fill(wg.get(), {0, 1, 0});
    EXPECT_TRUE(chunk_is_uniform(above.get()));
    EXPECT_EQ(block_at(above.get(), 63, 63, 63), id("base:air"));
    EXPECT_EQ(worldgen_surface_y(wg.get(), 123, -4), 40);
}

TEST_F(WorldgenTest, TwoEqualCandidatesShareALargeAreaEvenly) {
    dir.write("test/tags/blocks/pair.json", R"({"values": ["base:granite", "base:basalt"]})");
    define("pair", R"({"noise_pipeline": {"block_selection": {"noise_type": "Perlin", "frequency": 0.05}},
        "strata": {"solid": [{"condition": "1", "block": "#test:pair"}]}})");
    WorldgenPtr wg = make("pair", 99);
    ASSERT_TRUE(wg);
    ChunkPtr c = fill(wg.get(), {0, 0, 0});
    size_t granite = 0, basalt = 0;
    // The condition "1" holds in every cell, so every cell must be one of the two tagged blocks.
    for (uint32_t i = 0; i < CHUNK_CELLS; i++) {
        uint16_t b = block_word_block_id(chunk_block_get_index(c.get(), i));
        granite += b == id("base:granite");
        basalt += b == id("base:basalt");
    }
    EXPECT_EQ(granite + basalt, CHUNK_CELLS);
    // With equal weights the selection noise should split the chunk about half and half, within
    // six points.
    EXPECT_NEAR((double)granite / CHUNK_CELLS, 0.5, 0.06);
}

TEST_F(WorldgenTest, GenerationSettingsKeepCandidatesWhereTheirRangesHold) {
    // A shallow-only rock and one that lists a climate (never eligible here).
    dir.write("test/blocks/shallow_rock.json", R"({"properties": {"density": 2500, "melting_point": 1500},
        "generation": {"depth": [-100, 3], "weight": 3}})");
    dir.write("test/blocks/polar_rock.json", R"({"properties": {"density": 2500, "melting_point": 1500},
        "generation": {"in_climate": "base:polar"}})");
    dir.write("test/tags/blocks/mixed.json", R"({"values": ["base:stone", "test:shallow_rock", "test:polar_rock"]})");
    // Surface level 32 and the condition depth > 0 make the solid rule cover y 0 to 31 in chunk 0.
    define("settings", R"({"surface": {"level": 32}, "noise_pipeline": {"block_selection": {"frequency": 0.3}},
        "strata": {"solid": [{"condition": "depth > 0", "block": "#test:mixed"}]}})");
    WorldgenPtr wg = make("settings", 3);
    ASSERT_TRUE(wg);
    ChunkPtr c = fill(wg.get(), {0, 0, 0});
    size_t deep_other = 0, shallow = 0, shallow_rock = 0, polar = 0;
    for (int z = 0; z < 64; z++)
        for (int x = 0; x < 64; x++)
            for (int y = 0; y < 32; y++) {
                uint16_t b = block_at(c.get(), x, y, z);
                polar += b == id("test:polar_rock");
                // The test takes depth as 32 - y: y = 28 gives 4, outside the shallow rock's range
                // up to 3, while y = 29, 30 and 31 give 3, 2 and 1 and fall in the shallow band.
                if (32 - y > 3) {
                    deep_other += b != id("base:stone");
                } else {
                    shallow++;
                    shallow_rock += b == id("test:shallow_rock");
                }
            }
    EXPECT_EQ(deep_other, 0u);
    EXPECT_EQ(polar, 0u);
    // Only in the shallow band are both stone and the shallow rock eligible, so it should be three
    // quarters shallow rock, 3 / (3 + 1).
    EXPECT_NEAR((double)shallow_rock / shallow, 0.75, 0.08); // weight 3 against stone's 1
}

TEST_F(WorldgenTest, ClimateFiltersNeverMatchWithoutAClimateMap) {
    define("climate", R"({"strata": {"solid": [
        {"condition": "1", "in_climate": ["base:temperate"], "block": "base:obsidian"},
        {"condition": "current_y < 10", "block": "base:stone"}]},
        "carvers": [{"condition": "1", "in_climate": "base:temperate"}]})");
    WorldgenPtr wg = make("climate");
    ASSERT_TRUE(wg);
    ChunkPtr c = fill(wg.get(), {0, 0, 0});
    // The obsidian rule comes first and its condition always holds, yet stone is found at y = 5,
    // so the climate filter kept the rule out; the carver's filter kept it out too, or this cell
    // would be air.
    EXPECT_EQ(block_at(c.get(), 1, 5, 1), id("base:stone"));
    // At y = 20 neither rule holds, so the cell keeps the empty block.
    EXPECT_EQ(block_at(c.get(), 1, 20, 1), id("base:air"));
    // -1 is what the generator returns when it has no climate map to read.
    EXPECT_EQ(worldgen_climate_id(wg.get(), 0, 0), -1);
}

TEST_F(WorldgenTest, LayeredRuleStacksItsLayersAndTheUnsizedOneTakesTheRest) {
    define("layers", R"({"strata": {"solid": [{"condition": "current_y == 2", "layers": [
        {"block": "base:sand", "height": 4}, {"block": "base:gravel"}]}]}})");
    WorldgenPtr wg = make("layers");
    ASSERT_TRUE(wg);
    ChunkPtr c = fill(wg.get(), {0, 0, 0});
    // Only y == 2 matches, so this one cell holds both layers: sand as the cell's own block, and
    // its height of 4 stored as the fill on a 256 scale.
    BlockWord w = chunk_block_get(c.get(), 7, 2, 7);
    EXPECT_EQ(block_word_block_id(w), id("base:sand"));
    EXPECT_EQ(block_word_fill(w), 64); // 4 sixteenths
    // The unsized gravel layer is kept as a separate stratum record on the same cell index.
    ChunkStrata strata;
    ASSERT_TRUE(chunk_strata_get(c.get(), chunk_cell_index(7, 2, 7), &strata));
    ASSERT_EQ(strata.count, 1);
    EXPECT_EQ(strata.strata[0].block_id, id("base:gravel"));
    EXPECT_EQ(strata.strata[0].top, 255); // 4 + 12 = the whole cell
    // The cell above has no rule that matches and stays empty.
    EXPECT_EQ(block_at(c.get(), 7, 3, 7), id("base:air"));
}

TEST_F(WorldgenTest, CarverWithoutFillLeavesTheEmptyGasAndOneWithFillPutsItsBlock) {
    define("carve", R"({"strata": {"solid": [{"condition": "current_y < 32", "block": "base:stone"}]},
        "carvers": [{"condition": "current_y >= 10 && current_y < 20 && tunnels > -2"},
                    {"condition": "current_y < 5", "fill": "base:granite"}]})");
    WorldgenPtr wg = make("carve");
    ASSERT_TRUE(wg);
    ChunkPtr c = fill(wg.get(), {0, 0, 0});
    // y = 15 lies in the first carver's band, so the stone there is cut back to the empty block in
    // its gas phase.
    EXPECT_EQ(block_at(c.get(), 3, 15, 3), id("base:air"));
    EXPECT_EQ(phase_at(c.get(), 3, 15, 3), BLOCK_PHASE_GAS);
    // y = 25 lies below 32 but outside both carvers, so the stone stays.
    EXPECT_EQ(block_at(c.get(), 3, 25, 3), id("base:stone"));
    // y = 4 matches the second carver, whose fill replaces the stone with granite.
    EXPECT_EQ(block_at(c.get(), 3, 4, 3), id("base:granite"));
    // y = 40 is above the stone rule and empty whether or not a carver runs.
    EXPECT_EQ(block_at(c.get(), 3, 40, 3), id("base:air"));
}

// The same single comparison rule as the fast-path test, so here the carver has to act on a layer
// settled for the whole chunk.
TEST_F(WorldgenTest, CarversAlsoCutUniformLayers) {
    define("carve_fast", R"({"strata": {"solid": [{"condition": "current_y < 32", "block": "base:stone"}]},
        "carvers": [{"condition": "current_y == 12"}]})");
    WorldgenPtr wg = make("carve_fast");
    ASSERT_TRUE(wg);
    ChunkPtr c = fill(wg.get(), {0, 0, 0});
    EXPECT_EQ(block_at(c.get(), 0, 12, 0), id("base:air"));
    EXPECT_EQ(block_at(c.get(), 0, 11, 0), id("base:stone"));
}

TEST_F(WorldgenTest, BadChannelsConditionsAndSurfaceExpressionsAreWarnedAbout) {
    LogCapture log(LOG_DEBUG);
    // One definition holds a bad item of each kind, and each warning below must be logged exactly
    // once.
    define("warnings", R"({"surface": {"height": "10 + depth"},
        "noise_pipeline": {"depth": {}, "2x": {}, "ridges": {"per_column": true}},
        "strata": {"solid": [{"condition": "current_y <"}, {"block": "base:stone"},
                             {"condition": "current_y < surface", "block": "base:stone"}]},
        "carvers": [{"condition": "nope > 1"}]})");
    WorldgenPtr wg = make("warnings");
    ASSERT_TRUE(wg);
    EXPECT_EQ(log.count("Ignoring noise channel 'depth': that name is a derived variable, not a noise layer"), 1u);
    EXPECT_EQ(log.count("Ignoring noise channel '2x': not a legal identifier, or the channel limit (32) is reached"), 1u);
    EXPECT_EQ(log.count("Surface height expression reads a variable that is derived from the surface itself; it will sample 0"), 1u);
    EXPECT_EQ(log.count("Skipping worldgen stratum with bad condition 'current_y <'"), 1u);
    EXPECT_EQ(log.count("Skipping worldgen stratum with bad condition '(none)'"), 1u);
    EXPECT_EQ(log.count("Skipping carver with bad condition 'nope > 1'"), 1u);
    // Only the last stratum survives, and only ridges is kept as a channel, because depth and 2x
    // were refused.
    EXPECT_EQ(log.count("(1 solid, 0 fluid, 0 gas strata, 1 channels"), 1u);
    // The height expression reads depth, which samples 0, so the surface is 10 everywhere.
    EXPECT_EQ(worldgen_surface_y(wg.get(), 5, 5), 10); // depth reads 0 there
    ChunkPtr c = fill(wg.get(), {0, 0, 0});
    // The surviving rule current_y < surface puts stone at 9 and leaves 10 empty.
    EXPECT_EQ(block_at(c.get(), 0, 9, 0), id("base:stone"));
    EXPECT_EQ(block_at(c.get(), 0, 10, 0), id("base:air"));
}

TEST_F(WorldgenTest, MalformedDefinitionsLoadWhatTheyCanAndNeverCrash) {
    // Each case gives fields of the wrong type or value: containers where objects are expected,
    // non-numeric or huge layer heights, unknown tags and blocks, division by zero, and heights
    // that overflow to infinity or become NaN.
    const char *cases[] = {
        R"j({"surface": [], "strata": "x", "carvers": {}, "noise_pipeline": [], "features": 3})j",
        R"j({"surface": {"level": "high", "height": 12}, "climate": null})j",
        R"j({"strata": {"solid": [7, {"condition": 1}, {"condition": "1", "block": 5},
            {"condition": "current_y < 3", "layers": [1, {}, {"block": "base:sand", "height": "x"},
             {"block": "base:sand", "height": -4}, {"block": "base:sand", "height": 1e300}]}]}})j",
        R"j({"noise_pipeline": {"tunnels": 5, "block_selection": "Perlin", "a": {"per_column": 1}},
            "strata": {"solid": [{"condition": "tunnels > 0 && a < 2", "block": "#nonsense"}]},
            "carvers": [{"condition": "1 / 0", "fill": "base:nothing"}]})j",
        R"j({"surface": {"height": "1e308 * 1e308"}, "strata": {"solid": [{"condition": "depth > 0", "block": "base:stone"}]}})j",
        R"j({"surface": {"height": "0 / 0 + spline(base, 1, 2, 1, 3, 0, 4)"},
            "strata": {"solid": [{"condition": "depth > -1 || surface != surface", "block": "base:stone"}]}})j",
    };
    int n = 0;
    for (const char *json : cases) {
        // Each case gets its own name, so every definition is a separate asset and not an
        // overwrite of the one before.
        std::string name = "malformed" + std::to_string(n++);
        define(name, json);
        WorldgenPtr wg = make(name);
        ASSERT_TRUE(wg) << json;
        // Chunk coordinates of INT32_MAX / 64 and INT32_MIN / 64 put the cells, at 64 per chunk,
        // near the ends of the int32 range.
        for (ChunkPos pos : {ChunkPos{0, 0, 0}, ChunkPos{-1, -1, 2}, ChunkPos{INT32_MAX / 64, INT32_MIN / 64, 0}})
            fill(wg.get(), pos);
        PacketHeightRegionData region{};
        // Nothing is checked on the results; the extreme origin and the ±1e300 sample below only
        // have to finish without crashing.
        worldgen_height_region_sample(wg.get(), INT32_MAX, INT32_MIN, 4, &region);
        int32_t y;
        worldgen_surface_sample(wg.get(), 1e300, -1e300, &y, nullptr, nullptr);
    }
}

TEST_F(WorldgenTest, MissingDefinitionIsAnError) {
    LogCapture log(LOG_DEBUG);
    // A null key must fail the same way as an unknown one, and the log names it '(none)'.
    EXPECT_EQ(worldgen_create("test:worldgen/absent", 1, 0), nullptr);
    EXPECT_EQ(worldgen_create(nullptr, 1, 0), nullptr);
    EXPECT_EQ(log.count("Worldgen definition 'test:worldgen/absent' not found"), 1u);
    EXPECT_EQ(log.count("Worldgen definition '(none)' not found"), 1u);
}

TEST_F(WorldgenTest, WaterInColdAmbientIsGeneratedFrozen) {
    define("sea", R"({"surface": {"level": 0},
        "strata": {"solid": [{"condition": "current_y < -8", "block": "base:stone"}],
                   "fluid": [{"condition": "current_y < sea_level", "block": "base:water"}]}})");
    WorldgenPtr wg = make("sea");
    ASSERT_TRUE(wg);
    // Chunk y -1 spans -64 to -1; local 60 is y = -4, above the stone below -8 and below sea level
    // 0, so it holds water.
    ChunkPtr warm = fill(wg.get(), {0, -1, 0});
    EXPECT_EQ(block_at(warm.get(), 0, 60, 0), id("base:water"));
    EXPECT_EQ(phase_at(warm.get(), 0, 60, 0), BLOCK_PHASE_LIQUID);
    // Full water fills the cell at 255.
    EXPECT_EQ(block_word_fill(chunk_block_get(warm.get(), 0, 60, 0)), 255);

    // The dimension's physics JSON supplies the ambient temperature; the two null arguments leave
    // out the per-column climate callback and its context.
    Json cold = Json::parse(R"({"temperature": 250})");
    WorldDimension dimension;
    dimension.physics = &cold;
    worldgen_ambient_set(wg.get(), &dimension, nullptr, nullptr);
    EXPECT_DOUBLE_EQ(worldgen_ambient_at(wg.get(), 0, 0, 0), 250);
    // The same cell is filled again under the colder ambient: the block is still water but it is
    // placed solid.
    ChunkPtr frozen = fill(wg.get(), {0, -1, 0});
    EXPECT_EQ(block_at(frozen.get(), 0, 60, 0), id("base:water"));
    EXPECT_EQ(phase_at(frozen.get(), 0, 60, 0), BLOCK_PHASE_SOLID);
}

// Climate callback for the tests: +40 at x >= 32 and -40 west of that, with z ignored.
double warm_east(void *, double x, double) { return x >= 32 ? 40 : -40; }

TEST_F(WorldgenTest, ClimateDeltaMovesThePhasePerColumn) {
    define("sea_cells", R"({"surface": {"level": 0, "height": "base * 0"},
        "strata": {"fluid": [{"condition": "current_y < sea_level && depth > -1000", "block": "base:water"}]}})");
    WorldgenPtr wg = make("sea_cells");
    ASSERT_TRUE(wg);
    worldgen_ambient_set(wg.get(), nullptr, warm_east, nullptr);
    ChunkPtr c = fill(wg.get(), {0, -1, 0});
    // Local y 63 is world y -1. The cell at x = 10 gets -40 and freezes, while the one at x = 40
    // gets +40 and stays liquid.
    EXPECT_EQ(phase_at(c.get(), 10, 63, 0), BLOCK_PHASE_SOLID);
    EXPECT_EQ(phase_at(c.get(), 40, 63, 0), BLOCK_PHASE_LIQUID);
    // With no dimension the base ambient is 288.15; the expected value keeps that base in float
    // precision and adds the callback's 40 at x = 40.
    EXPECT_DOUBLE_EQ(worldgen_ambient_at(wg.get(), 40, 0, 0), 288.15f + 40.0);
}

TEST_F(WorldgenTest, SoilUnderWaterIsWetAndTheWetStopsAtTheFirstSolid) {
    define("wet", R"({"surface": {"level": 0},
        "strata": {"solid": [{"condition": "current_y < -10", "block": "base:dirt"}],
                   "fluid": [{"condition": "current_y < sea_level", "block": "base:water"}]}})");
    WorldgenPtr wg = make("wet");
    ASSERT_TRUE(wg);
    ChunkPtr c = fill(wg.get(), {0, -1, 0});
    DynamicsEntry e;
    // Local 64 - 11 = 53 in chunk y -1 is the top dirt cell, directly under the water that reaches
    // down to y = -10.
    ASSERT_TRUE(chunk_dynamics_get(c.get(), chunk_cell_index(4, 64 - 11, 4), &e)); // y = -11
    EXPECT_EQ(e.wet, id("base:water"));
    EXPECT_EQ(e.tiers, 0);
    // The next cell down, y = -12, has no entry: wetting goes no deeper than the first solid cell.
    EXPECT_FALSE(chunk_dynamics_get(c.get(), chunk_cell_index(4, 64 - 12, 4), &e));
    // 4096 is 64 × 64, one wet entry for each column of the chunk.
    EXPECT_EQ(chunk_dynamics_count(c.get()), 4096u);
}

TEST_F(WorldgenTest, SameSeedGivesTheSameBytesAndAnotherSeedAnotherWorld) {
    WorldgenPtr a(worldgen_create("base:worldgen/overworld", 77, id("base:air")));
    WorldgenPtr b(worldgen_create("base:worldgen/overworld", 77, id("base:air")));
    WorldgenPtr other(worldgen_create("base:worldgen/overworld", 78, id("base:air")));
    ASSERT_TRUE(a && b && other);
    for (ChunkPos pos : {ChunkPos{0, 0, 0}, ChunkPos{-3, -1, 5}, ChunkPos{2, -3, -2}}) {
        // Each position is filled by all three generators; same-seed chunks must match byte for
        // byte and the other seed must differ at every position.
        ChunkPtr ca = fill(a.get(), pos), cb = fill(b.get(), pos), co = fill(other.get(), pos);
        EXPECT_EQ(bytes(ca.get()), bytes(cb.get()));
        EXPECT_NE(bytes(ca.get()), bytes(co.get()));
    }
}

// Generated terrain is saved with every world: a change to these values
// changes the worlds players already have.
TEST_F(WorldgenTest, GoldenValuesOfAPinnedDefinition) {
    define("golden", R"({"surface": {"sea_level": 4, "continental_amplitude": 50, "base_amplitude": 10},
        "noise_pipeline": {"continentalness": {"noise_type": "Perlin", "fractal_type": "FBm", "frequency": 0.004},
                           "base": {"frequency": 0.03}, "custom": {"noise_type": "Value", "frequency": 0.1},
                           "block_selection": {"noise_type": "OpenSimplex2S", "frequency": 0.2}},
        "strata": {"solid": [{"condition": "depth > 0 && custom > -0.5", "block": "#base:rocks"}]}})");
    WorldgenPtr wg = make("golden", 0x1234567890ABCDEFull);
    ASSERT_TRUE(wg);
    const double expected[][3] = {
        {0, 0, 17.058946579694748}, {100.5, -37, -5.6803334355354309}, {-2000, 913, -11.482847094535828}};
    for (const auto &e : expected)
        EXPECT_DOUBLE_EQ(worldgen_surface_y(wg.get(), e[0], e[1]), e[2]) << e[0] << ", " << e[1];
    ChunkPtr c = fill(wg.get(), {1, -1, -2});
    std::vector<uint8_t> b = bytes(c.get());
    // The serialized chunk is reduced to one 64-bit hash, so any change to the placed blocks,
    // phases or encoding changes this value.
    EXPECT_EQ(string_hash_n((const char *)b.data(), b.size()), 0x20A6A52BB41BAE72ull);
}

TEST_F(WorldgenTest, ColumnSummariesAgreeWithTheFilledChunk) {
    WorldgenPtr wg(worldgen_create("base:worldgen/overworld", 5, id("base:air")));
    ASSERT_TRUE(wg);
    PacketHeightRegionData region{};
    // The field is set before sampling and checked afterwards, so the sampler must leave the
    // dimension untouched.
    region.dimension = 3;
    worldgen_height_region_sample(wg.get(), 0, 0, 4, &region);
    EXPECT_EQ(region.dimension, 3);
    EXPECT_EQ(region.step, 4);
    int land = 0, sea = 0;
    for (int i = 0; i < 16; i++)
        for (int j = 0; j < 16; j++) {
            // With step 4 the region is a 16 × 16 grid read at cell centres; for example k = 17
            // gives i = 1, j = 1 and the column x = 6, z = 6.
            int k = i * 16 + j;
            double x = j * 4 + 2, z = i * 4 + 2;
            // The summary's ground height is the ceiling of the continuous surface height.
            EXPECT_EQ(region.ground_y[k], (int32_t)std::ceil(worldgen_surface_y(wg.get(), x, z)));
            int32_t y;
            uint16_t block;
            uint8_t phase;
            worldgen_surface_sample(wg.get(), x, z, &y, &block, &phase);
            // A non-zero top block marks a column with water above ground; the single-column
            // sample must then report the water, and otherwise the ground.
            if (region.top_block[k]) {
                sea++;
                EXPECT_EQ(region.top_y[k], 1); // sea level 0
                EXPECT_EQ(region.top_block[k], id("base:water"));
                EXPECT_EQ(block, region.top_block[k]);
                EXPECT_EQ(y, region.top_y[k]);
            } else {
                land++;
                EXPECT_EQ(block, region.ground_block[k]);
                EXPECT_EQ(y, region.ground_y[k]);
            }
        }
    EXPECT_EQ(land + sea, 256);
    // The surface cells of generated chunks hold the summary's ground block
    // wherever no cave opens at the surface.
    int checked = 0, agree = 0;
    // Every seventh entry, 37 columns in all: each one fills the chunk that holds the cell just
    // under the ground height and reads it back.
    for (int k = 0; k < 256; k += 7) {
        int32_t gy = region.ground_y[k];
        int x = (k % 16) * 4 + 2, z = (k / 16) * 4 + 2;
        ChunkPtr c = fill(wg.get(), {0, chunk_coord_of(gy - 1), 0});
        BlockWord w = chunk_block_get(c.get(), x, (int)chunk_local_of(gy - 1), z);
        checked++;
        agree += block_word_block_id(w) == region.ground_block[k];
    }
    // Up to two columns may differ, where a cave opens at the surface.
    EXPECT_GE(agree, checked - 2);

    // Only the odd step and the first entry are checked for an unaligned origin.
    PacketHeightRegionData odd{};
    worldgen_height_region_sample(wg.get(), 1, 1, 3, &odd);
    EXPECT_EQ(odd.step, 3);
    EXPECT_EQ(odd.ground_y[0], 0);
    double noise[4];
    EXPECT_TRUE(worldgen_column_noise(wg.get(), 10, 10, noise));
    double t, h;
    // At y = 0 the climate sample must equal the first two column noise values, temperature and
    // humidity.
    worldgen_climate_sample(wg.get(), 10, 0, 10, &t, &h);
    EXPECT_DOUBLE_EQ(t, noise[0]);
    EXPECT_DOUBLE_EQ(h, noise[1]);
    worldgen_climate_sample(wg.get(), 10, 100, 10, &t, &h);
    // Temperature falls 0.004 per block of height, so at y = 100 it is 0.4 below the column value.
    EXPECT_NEAR(t, noise[0] - 0.004 * 100, 1e-12);
}

TEST_F(WorldgenTest, TheDefaultWorldHasOceansLandRiversAndCaves) {
    WorldgenPtr wg(worldgen_create("base:worldgen/overworld", 1, id("base:air")));
    ASSERT_TRUE(wg);
    int ocean = 0, land = 0, high = 0;
    for (int i = 0; i < 40; i++)
        for (int j = 0; j < 40; j++) {
            // Samples 1600 columns 97 blocks apart; below -4 counts as ocean, above 2 as land and
            // above 120 as high ground.
            double h = worldgen_surface_y(wg.get(), i * 97.0, j * 97.0);
            ocean += h < -4;
            land += h > 2;
            high += h > 120;
        }
    EXPECT_GT(ocean, 100);
    EXPECT_GT(land, 100);
    EXPECT_GT(high, 0);
    // Somewhere below the surface the carvers open caves.
    size_t carved = 0;
    for (int cx = 0; cx < 4; cx++)
        for (int cz = 0; cz < 4; cz++) {
            // Sixteen chunks at y -2, spanning -128 to -65, spaced three chunks apart; any air or
            // water cell there counts as carved.
            ChunkPtr c = fill(wg.get(), {cx * 3, -2, cz * 3});
            for (uint32_t i = 0; i < CHUNK_CELLS; i++) {
                uint16_t b = block_word_block_id(chunk_block_get_index(c.get(), i));
                carved += b == id("base:air") || b == id("base:water");
            }
        }
    EXPECT_GT(carved, 0u);
    // Far above and far below, whole chunks are settled at once.
    ChunkPtr sky = fill(wg.get(), {3, 9, 3});
    EXPECT_TRUE(chunk_is_uniform(sky.get()));
    EXPECT_EQ(block_at(sky.get(), 0, 0, 0), id("base:air"));
    ChunkPtr deep = fill(wg.get(), {3, -30, 3});
    EXPECT_TRUE(chunk_is_uniform(deep.get()));
    // The deep chunk must hold bedrock placed in its solid phase in every cell.
    EXPECT_EQ(chunk_block_get(deep.get(), 5, 5, 5), block_word_placed(id("base:bedrock"), BLOCK_PHASE_SOLID));
}

TEST_F(WorldgenTest, ListsResolvedLaterAreSharedSafelyByConcurrentFills) {
    LogCapture log(LOG_DEBUG);
    define("late", R"({"noise_pipeline": {"block_selection": {"frequency": 0.2}},
        "strata": {"solid": [{"condition": "current_y < 40", "block": "#test:late"}]}})");
    WorldgenPtr wg = make("late");
    ASSERT_TRUE(wg);
    // The tag does not exist yet when the generator is created, so the block list resolves to
    // nothing and is logged once.
    EXPECT_EQ(log.count("block '#test:late' resolves to no block yet"), 1u);
    ChunkPtr before = fill(wg.get(), {0, 0, 0});
    EXPECT_EQ(block_at(before.get(), 0, 0, 0), id("base:air")); // nothing to place yet

    dir.write("test/tags/blocks/late.json", R"({"values": ["base:granite", "base:sandstone"]})");
    // The tag is loaded into the same generator object, which is not recreated, so the next fills
    // see the list resolved later.
    assets_folder_load(dir.path.c_str());
    events_flush();
    std::vector<std::vector<uint8_t>> results(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            ChunkPtr c(chunk_create({0, 0, 0}));
            worldgen_chunk_fill(wg.get(), c.get(), nullptr);
            results[t] = bytes(c.get());
        });
    for (std::thread &t : threads)
        t.join();
    for (int t = 1; t < 4; t++)
        EXPECT_EQ(results[t], results[0]);
    ChunkPtr after = fill(wg.get(), {0, 0, 0});
    uint16_t b = block_at(after.get(), 0, 0, 0);
    EXPECT_TRUE(b == id("base:granite") || b == id("base:sandstone"));
}

TEST_F(WorldgenTest, NestedTagsAreFollowedButCyclesStop) {
    LogCapture log(LOG_DEBUG);
    dir.write("test/tags/blocks/outer.json", R"({"values": ["#test:inner"]})");
    dir.write("test/tags/blocks/inner.json", R"({"values": ["base:clay"]})");
    dir.write("test/tags/blocks/loop.json", R"({"values": ["base:gravel", "#test:loop"]})");
    // Rules are tried in order: y = 5 matches the first, which reaches clay through the nested
    // tag, and y = 15 only the second.
    define("tags", R"({"strata": {"solid": [{"condition": "current_y < 10", "block": "#test:outer"},
        {"condition": "current_y < 20", "block": "#test:loop"}]}})");
    WorldgenPtr wg = make("tags");
    ASSERT_TRUE(wg);
    // The self-referencing tag is reported once, yet its own gravel entry still resolves.
    EXPECT_EQ(log.count("Tag 'test:loop' nested too deep (cycle?), ignoring"), 1u);
    ChunkPtr c = fill(wg.get(), {0, 0, 0});
    EXPECT_EQ(block_at(c.get(), 0, 5, 0), id("base:clay"));
    EXPECT_EQ(block_at(c.get(), 0, 15, 0), id("base:gravel"));
}

TEST_F(WorldgenTest, FlatTestWorldIsGrassOverDirtOverStone) {
    WorldgenPtr wg(worldgen_create("base:worldgen/flat", 1, id("base:air")));
    ASSERT_TRUE(wg);
    ChunkPtr c = fill(wg.get(), {0, -1, 0});
    // Chunk y -1, local 63 down to 60, is world y -1 to -4: grass, then dirt, then stone; local 3
    // is y -61 and holds bedrock.
    EXPECT_EQ(block_at(c.get(), 9, 63, 9), id("base:grass"));
    EXPECT_EQ(block_at(c.get(), 9, 62, 9), id("base:dirt"));
    EXPECT_EQ(block_at(c.get(), 9, 60, 9), id("base:stone"));
    EXPECT_EQ(block_at(c.get(), 9, 3, 9), id("base:bedrock"));
    int32_t y;
    uint16_t block;
    uint8_t phase;
    EXPECT_TRUE(worldgen_surface_sample(wg.get(), 100, -100, &y, &block, &phase));
    EXPECT_EQ(y, 0);
    EXPECT_EQ(block, id("base:grass"));
    // The generator reports the empty block it was created with.
    EXPECT_EQ(worldgen_empty_def(wg.get()), id("base:air"));
}

} // namespace
