// Parsing one block definition: defaults, every key, clamps and the checks
// of physical values.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "defs/blocks.h"
#include "engine/intern.h"
#include "engine/log_capture.h"

namespace {
// Each test gets a fresh intern table, started before the test and shut down after it; the parsed
// names and keys below are compared as C strings.
class BlockParse : public ::testing::Test {
  protected:
    void SetUp() override { intern_init(); }
    void TearDown() override { intern_shutdown(); }

    // Parses `text` as one block named "test:block" from asset "test:blocks/block". The returned
    // pointer owns the definition and is null when the JSON is not an object (see the last two
    // checks of the defaults test).
    static std::unique_ptr<BlockDef> parse(const std::string &text) {
        return std::unique_ptr<BlockDef>(blocks_parse("test:block", "test:blocks/block", Json::parse(text)));
    }
};
} // namespace

// With no keys at all the parser still builds a full definition, so every default a pack relies on
// is pinned here.
TEST_F(BlockParse, AnEmptyObjectGivesTheDefaults) {
    auto d = parse("{}");
    ASSERT_TRUE(d);
    EXPECT_STREQ(d->name, "test:block");
    EXPECT_STREQ(d->asset_key, "test:blocks/block");
    EXPECT_EQ(d->render_kind, BLOCK_KIND_CUBE);
    EXPECT_TRUE(d->solid);
    EXPECT_TRUE(d->item);
    EXPECT_FALSE(d->no_collision);
    EXPECT_EQ(d->tint_index, 255);
    // No "properties" object: has_properties stays false and the physical values stay 0, so
    // density below is 0 rather than a guess.
    EXPECT_FALSE(d->has_properties);
    EXPECT_EQ(d->density, 0);
    EXPECT_EQ(d->support_reach, 0);
    EXPECT_EQ(d->pollution_multiplier, 1);
    // Transparency is indexed by phase, 0 solid, 1 liquid, 2 gas (the key test fills index 0 from
    // "solid" and 2 from "gas"); each index has its own default.
    EXPECT_FLOAT_EQ(d->transparency[0], 0);
    EXPECT_FLOAT_EQ(d->transparency[1], 0.3f);
    EXPECT_FLOAT_EQ(d->transparency[2], 0.1f);
    EXPECT_FALSE(d->has_generation);
    // Range 3 is depth, the fourth generation range; unset ranges span ±1e30, so they accept any
    // value.
    EXPECT_EQ(d->generation_ranges[3].min, -1e30f);
    EXPECT_EQ(d->generation_ranges[3].max, 1e30f);
    EXPECT_EQ(d->generation_weight, 1);
    EXPECT_FALSE(d->has_fire);
    EXPECT_EQ(d->ignite_temperature, 0);
    EXPECT_EQ(d->burn_temperature, 700);
    EXPECT_EQ(d->burn_time, 30);
    EXPECT_FLOAT_EQ(d->burn_color[0], 1);
    EXPECT_FLOAT_EQ(d->burn_color[1], 0.45f);
    EXPECT_FLOAT_EQ(d->burn_color[2], 0.1f);
    EXPECT_FLOAT_EQ(d->burn_color[3], 0.6f);
    EXPECT_STREQ(d->fire_shader, "base:shaders/fire");
    EXPECT_STREQ(d->visuals[BLOCK_VISUAL_SOLID].shader, "base:shaders/solid");
    EXPECT_STREQ(d->visuals[BLOCK_VISUAL_LIQUID].shader, "base:shaders/liquid");
    EXPECT_STREQ(d->visuals[BLOCK_VISUAL_GAS].shader, "base:shaders/gas");
    EXPECT_EQ(d->visuals[BLOCK_VISUAL_FIRE].shader, nullptr);
    EXPECT_STREQ(d->visuals[BLOCK_VISUAL_LIQUID].submerged_shader, "base:shaders/submerged");
    EXPECT_STREQ(d->visuals[BLOCK_VISUAL_GAS].submerged_shader, "base:shaders/submerged_gas");
    EXPECT_EQ(d->visuals[BLOCK_VISUAL_FIRE].submerged_shader, nullptr);
    // The solid visual's override defaults to -1 and the fire visual's to 0; a state's "solid":
    // true sets 1 (see the key test).
    EXPECT_EQ(d->visuals[BLOCK_VISUAL_SOLID].solid_override, -1);
    EXPECT_EQ(d->visuals[BLOCK_VISUAL_FIRE].solid_override, 0);
    EXPECT_EQ(d->placement_mode, 0);
    EXPECT_EQ(d->block_entity_type, nullptr);
    // A top-level array or string is not a block: the parse yields null.
    EXPECT_FALSE(parse("[1, 2]"));
    EXPECT_FALSE(parse("\"stone\""));
}

// One definition that sets a key from every group, mixed with wrong-typed entries to show which
// are skipped and which keep defaults.
TEST_F(BlockParse, ReadsEveryGroupOfKeys) {
    auto d = parse(R"({
        "kind": "modeled", "model": "base:models/torch", "texture": "base:blocks/torch",
        "material": "base:oak_planks", "name_format": "base:blocks.torch_format", "short_name": "base:blocks.torch_short",
        "shapes": ["base:shapes/slab", 3, "base:shapes/stairs"], "tags": ["a", "b"],
        "collision": false, "climbable": true, "allow_shaped": true, "solid": false, "item": false,
        "tints": ["#f80", "zz", "0a0b0c"], "tint_index": 258,
        "states": {"solid": {"texture": "base:blocks/torch_on", "name": "base:blocks.lit", "color": "#f80", "solid": true,
                              "sound": ["base:a", 7, "base:b"], "sound_volume": 0.5},
                    "liquid": {"shader": "base:shaders/custom", "submerged": "base:shaders/deep"},
                    "fire": {"color": "#0f8", "shader": "base:shaders/blue_fire"}},
        "properties": {"density": 900, "heat_capacity": 1700, "thermal_conductivity": 0.15, "viscosity": 2,
                       "latent_heat": 10, "latent_heat_vaporization": 20, "emissivity": 0.9, "friction": 0.4,
                       "hardness": 1, "restitution": 0.1, "compressibility": 0.2, "strength": 3, "magnetism": 0.5,
                       "electrical_conductivity": 6, "dielectric_breakdown": 7, "radioactivity": 8,
                       "luminosity_intensity": 0.8, "luminosity_color": "#fc0", "support_reach": 5,
                       "fertility": 0.25, "melting_point": 500, "boiling_point": 900, "pollution_multiplier": -2,
                       "transparency": {"solid": 0.5, "gas": 0.9},
                       "frozen_dynamics": {"temperature": 400, "phase": "liquid", "velocity": [1, 2],
                                           "unknown": 1}},
        "generation": {"temperature": [1, "x", 2, 3], "depth": [5], "weight": 4, "in_climate": "base:desert"},
        "fire": {"ignite_temperature_k": 600, "burn_temperature_k": 1100, "burn_time_ticks": 40,
                 "burn_color": [0.5, "x", 2]},
        "sounds": {"place": "base:place", "exit": ["base:out1", "base:out2"], "walk": 5},
        "block_entity": {"type": "base:furnace", "slots": 3},
        "placement": {"mode": "yaw", "wall": "base:wall_torch", "ceiling": "base:hanging_torch"}
    })");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->render_kind, BLOCK_KIND_MODELED);
    EXPECT_STREQ(d->model, "base:models/torch");
    // A texture key gets "textures/" inserted after the namespace: "base:blocks/torch" becomes
    // "base:textures/blocks/torch".
    EXPECT_STREQ(d->texture, "base:textures/blocks/torch");
    EXPECT_STREQ(d->material, "base:oak_planks");
    EXPECT_STREQ(d->name_format, "base:blocks.torch_format");
    EXPECT_STREQ(d->short_name, "base:blocks.torch_short");
    // The number 3 in "shapes" is skipped, leaving two names, so index 1 is stairs.
    ASSERT_EQ(d->shapes.size(), 2u);
    EXPECT_STREQ(d->shapes[1], "base:shapes/stairs");
    EXPECT_EQ(d->tags.size(), 2u);
    EXPECT_TRUE(d->no_collision && d->climbable && d->allow_shaped);
    EXPECT_FALSE(d->solid || d->item);
    // "zz" is dropped. "#f80" doubles each digit to 0xFF8800, and "0a0b0c" is read as six hex
    // digits without a '#'.
    ASSERT_EQ(d->tint_count, 2);
    EXPECT_EQ(d->tints[0], 0xFF8800u);
    EXPECT_EQ(d->tints[1], 0x0A0B0Cu);
    // tint_index keeps only the low byte: 258 & 0xFF = 2.
    EXPECT_EQ(d->tint_index, 2); // low byte of 258

    const StateVisual &solid = d->visuals[BLOCK_VISUAL_SOLID];
    EXPECT_STREQ(solid.texture, "base:textures/blocks/torch_on");
    EXPECT_STREQ(solid.name, "base:blocks.lit");
    // A state colour packs one 4-bit nibble per channel, red lowest, with bit 0x1000 set: "#f80"
    // gives 0xF | 0x80 | 0x000 | 0x1000.
    EXPECT_EQ(solid.color, 0xF | 8 << 4 | 0 << 8 | 0x1000);
    EXPECT_EQ(solid.solid_override, 1);
    // The non-string 7 is skipped, leaving two sound keys.
    EXPECT_EQ(solid.sound.keys.size(), 2u);
    EXPECT_FLOAT_EQ(solid.sound_volume, 0.5f);
    EXPECT_STREQ(d->visuals[BLOCK_VISUAL_LIQUID].shader, "base:shaders/custom");
    EXPECT_STREQ(d->visuals[BLOCK_VISUAL_LIQUID].submerged_shader, "base:shaders/deep");
    // The gas visual has no texture of its own; only the solid one falls back.
    EXPECT_EQ(d->visuals[BLOCK_VISUAL_GAS].texture, nullptr);

    EXPECT_TRUE(d->has_properties);
    EXPECT_FLOAT_EQ(d->density, 900);
    EXPECT_FLOAT_EQ(d->heat_capacity, 1700);
    EXPECT_FLOAT_EQ(d->thermal_conductivity, 0.15f);
    EXPECT_FLOAT_EQ(d->viscosity, 2);
    EXPECT_FLOAT_EQ(d->latent_heat, 10);
    EXPECT_FLOAT_EQ(d->latent_heat_vaporization, 20);
    EXPECT_FLOAT_EQ(d->emissivity, 0.9f);
    EXPECT_FLOAT_EQ(d->radioactivity, 8);
    EXPECT_FLOAT_EQ(d->luminosity_intensity, 0.8f);
    EXPECT_EQ(d->luminosity_color, 0xF | 0xC << 4 | 0 << 8 | 0x1000);
    EXPECT_EQ(d->support_reach, 5);
    EXPECT_FLOAT_EQ(d->fertility, 0.25f);
    EXPECT_FLOAT_EQ(d->melting_point, 500);
    EXPECT_FLOAT_EQ(d->boiling_point, 900);
    // A negative pollution multiplier (-2) is clamped to 0.
    EXPECT_EQ(d->pollution_multiplier, 0);
    EXPECT_FLOAT_EQ(d->transparency[0], 0.5f);
    // Only "solid" and "gas" were given, so the liquid entry keeps its 0.3 default.
    EXPECT_FLOAT_EQ(d->transparency[1], 0.3f);
    EXPECT_FLOAT_EQ(d->transparency[2], 0.9f);
    // Each recognised frozen_dynamics key sets its own mask bit; "unknown" adds none. "liquid" is
    // phase 1, and a two-element velocity leaves the third component 0.
    EXPECT_EQ(d->frozen_mask, BLOCK_FROZEN_TEMPERATURE | BLOCK_FROZEN_PHASE | BLOCK_FROZEN_VELOCITY);
    EXPECT_FLOAT_EQ(d->frozen_temperature, 400);
    EXPECT_EQ(d->frozen_phase, 1);
    EXPECT_FLOAT_EQ(d->frozen_velocity[1], 2);
    EXPECT_FLOAT_EQ(d->frozen_velocity[2], 0);

    EXPECT_TRUE(d->has_generation);
    // From [1, "x", 2, 3] the range becomes 1..2.
    EXPECT_FLOAT_EQ(d->generation_ranges[0].min, 1);
    EXPECT_FLOAT_EQ(d->generation_ranges[0].max, 2);
    // "depth": [5] sets only the minimum; the maximum stays open at 1e30.
    EXPECT_FLOAT_EQ(d->generation_ranges[3].min, 5);
    EXPECT_EQ(d->generation_ranges[3].max, 1e30f);
    EXPECT_FLOAT_EQ(d->generation_weight, 4);
    ASSERT_EQ(d->in_climates.size(), 1u);
    EXPECT_STREQ(d->in_climates[0], "base:desert");

    EXPECT_TRUE(d->has_fire);
    EXPECT_FLOAT_EQ(d->ignite_temperature, 600);
    EXPECT_FLOAT_EQ(d->burn_temperature, 1100);
    // Burn time is given in ticks and stored in seconds at 20 ticks per second: 40 ticks gives 2
    // s.
    EXPECT_FLOAT_EQ(d->burn_time, 2);
    // The fire visual's colour replaces red, green and blue; alpha keeps its default.
    EXPECT_FLOAT_EQ(d->burn_color[0], 0);
    EXPECT_FLOAT_EQ(d->burn_color[1], 1);
    EXPECT_FLOAT_EQ(d->burn_color[2], 8.0f / 15);
    EXPECT_FLOAT_EQ(d->burn_color[3], 0.6f);
    EXPECT_STREQ(d->fire_shader, "base:shaders/blue_fire");

    EXPECT_EQ(d->sounds[BLOCK_SOUND_PLACE].keys.size(), 1u);
    EXPECT_EQ(d->sounds[BLOCK_SOUND_EXIT].keys.size(), 2u);
    // A number for a sound list yields no keys at all.
    EXPECT_TRUE(d->sounds[BLOCK_SOUND_WALK].keys.empty());
    EXPECT_STREQ(d->block_entity_type, "base:furnace");
    // The settings keep the whole block_entity object as JSON text, "type" included.
    EXPECT_EQ(Json::parse(d->block_entity_settings), Json::parse(R"({"type": "base:furnace", "slots": 3})"));
    EXPECT_EQ(d->placement_mode, 1);
    EXPECT_STREQ(d->wall_block, "base:wall_torch");
    EXPECT_STREQ(d->ceiling_block, "base:hanging_torch");
}

// support_reach truncates toward zero, sends any negative to -1 and caps at 15; a non-number keeps
// the default 0. Example: 3.9 gives 3, -0.5 gives 0, 40 gives 15.
TEST_F(BlockParse, SupportReachAndBurnTimeClamps) {
    struct {
        const char *json;
        int reach;
    } reaches[] = {{"-7", -1}, {"-1", -1}, {"-0.5", 0}, {"3.9", 3}, {"15", 15}, {"40", 15}, {"\"5\"", 0}};
    for (const auto &c : reaches) {
        auto d = parse(std::string(R"({"properties": {"support_reach": )") + c.json + "}}");
        EXPECT_EQ(d->support_reach, c.reach) << c.json;
    }
    struct {
        const char *fire;
        float seconds;
    } burns[] = {{R"({"burn_time_ticks": 0})", 0.05f},
                 {R"({"burn_time_ticks": -30})", 0.05f},
                 {R"({"burn_time_ticks": 100})", 5.0f},
                 {R"({})", 30.0f},
                 {R"({"burn_time_ticks": "10"})", 30.0f}};
    for (const auto &c : burns) {
        auto d = parse(std::string(R"({"fire": )") + c.fire + "}");
        EXPECT_FLOAT_EQ(d->burn_time, c.seconds) << c.fire;
    }
    // Each burn_color channel is clamped to 0..1; a three-element list leaves alpha at its 0.6
    // default.
    auto colour = parse(R"({"fire": {"burn_color": [-1, 2, 0.5]}})");
    EXPECT_FLOAT_EQ(colour->burn_color[0], 0);
    EXPECT_FLOAT_EQ(colour->burn_color[1], 1);
    EXPECT_FLOAT_EQ(colour->burn_color[2], 0.5f);
    EXPECT_FLOAT_EQ(colour->burn_color[3], 0.6f);
}

// Each unusable value is replaced and warned about once: negatives become 0, values beyond float
// range count as not finite and become 0, and emissivity above 1 becomes 1. That makes eight
// warnings for eight bad keys; boiling point 373 is valid and unchanged.
TEST_F(BlockParse, UnusablePhysicalValuesAreClampedWithAWarning) {
    LogCapture log(LOG_WARN);
    auto d = parse(R"({"properties": {"density": -5, "heat_capacity": -1, "thermal_conductivity": 1e300,
        "latent_heat": -3, "latent_heat_vaporization": 1e39, "emissivity": 1.5, "viscosity": -0.1,
        "melting_point": -1e300, "boiling_point": 373}})");
    EXPECT_EQ(d->density, 0);
    EXPECT_EQ(d->heat_capacity, 0);
    EXPECT_EQ(d->thermal_conductivity, 0);
    EXPECT_EQ(d->latent_heat, 0);
    EXPECT_EQ(d->latent_heat_vaporization, 0);
    EXPECT_EQ(d->emissivity, 1);
    EXPECT_EQ(d->viscosity, 0);
    EXPECT_EQ(d->melting_point, 0);
    EXPECT_FLOAT_EQ(d->boiling_point, 373);
    EXPECT_EQ(log.count("[W][Blocks] Block 'test:block'"), 8u);
    EXPECT_EQ(log.count("\"density\" -5 is negative, using 0"), 1u);
    EXPECT_EQ(log.count("\"thermal_conductivity\" is not a finite number, using 0"), 1u);
    EXPECT_EQ(log.count("\"emissivity\" 1.5 is above 1, using 1"), 1u);

    // Each per-phase density is checked on its own, with its own warning. The scalar density then
    // comes from the only phase that survived, gas at 2.
    auto phases = parse(R"({"properties": {"density": {"solid": -1, "liquid": 1e100, "gas": 2}}})");
    EXPECT_EQ(phases->density_solid, 0);
    EXPECT_EQ(phases->density_liquid, 0);
    EXPECT_FLOAT_EQ(phases->density, 2); // the only usable phase
    EXPECT_EQ(log.count("\"density.solid\""), 1u);
    EXPECT_EQ(log.count("\"density.liquid\""), 1u);
}

// A number sets only the scalar density. An object sets per-phase values and takes the scalar from
// liquid if given, else solid, else gas: 1000, then 917, then 1.2 in the rows below. Wrong types
// leave everything 0.
TEST_F(BlockParse, DensityForms) {
    struct {
        const char *density;
        float scalar, solid, liquid, gas;
    } cases[] = {
        {"1500", 1500, 0, 0, 0},
        {R"({"solid": 917, "liquid": 1000, "gas": 0.6})", 1000, 917, 1000, 0.6f},
        {R"({"solid": 917, "gas": 0.6})", 917, 917, 0, 0.6f},
        {R"({"gas": 1.2})", 1.2f, 0, 0, 1.2f},
        {R"({"solid": "x"})", 0, 0, 0, 0},
        {"\"heavy\"", 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        auto d = parse(std::string(R"({"properties": {"density": )") + c.density + "}}");
        EXPECT_FLOAT_EQ(d->density, c.scalar) << c.density;
        EXPECT_FLOAT_EQ(d->density_solid, c.solid) << c.density;
        EXPECT_FLOAT_EQ(d->density_liquid, c.liquid) << c.density;
        EXPECT_FLOAT_EQ(d->density_gas, c.gas) << c.density;
    }
}

// The reference phase is the block's phase at room conditions, and the scalar density belongs to
// it. Converting between condensed and gas scales by 1000: a gas of 1.2 gives 1200 as liquid, and
// a liquid of 1000 gives 1 as gas.
TEST_F(BlockParse, DensityInEachPhaseFollowsTheReferencePhase) {
    // A gas given as 1.2 is 1200 when condensed; a liquid of 1000 is 1 as gas;
    // a per-phase value wins; a frozen mass wins over everything.
    auto gas = parse(R"({"properties": {"density": 1.2, "melting_point": 50, "boiling_point": 80}})");
    EXPECT_EQ(blocks_def_reference_phase(gas.get()), BLOCK_PHASE_GAS);
    EXPECT_FLOAT_EQ(blocks_def_density(gas.get(), BLOCK_PHASE_LIQUID), 1200);
    EXPECT_FLOAT_EQ(blocks_def_density(gas.get(), BLOCK_PHASE_GAS), 1.2f);
    auto liquid = parse(R"({"properties": {"density": 1000, "melting_point": 273.15, "boiling_point": 373.15}})");
    EXPECT_EQ(blocks_def_reference_phase(liquid.get()), BLOCK_PHASE_LIQUID);
    EXPECT_FLOAT_EQ(blocks_def_density(liquid.get(), BLOCK_PHASE_GAS), 1);
    EXPECT_FLOAT_EQ(blocks_def_density(liquid.get(), BLOCK_PHASE_SOLID), 1000);
    // Rock is solid at room temperature. Its liquid has no per-phase value and reuses the solid
    // 2600, while the given gas value 0.3 is used as is.
    auto rock = parse(R"({"properties": {"density": {"solid": 2600, "gas": 0.3}, "melting_point": 1500}})");
    EXPECT_EQ(blocks_def_reference_phase(rock.get()), BLOCK_PHASE_SOLID);
    EXPECT_FLOAT_EQ(blocks_def_density(rock.get(), BLOCK_PHASE_GAS), 0.3f);
    EXPECT_FLOAT_EQ(blocks_def_density(rock.get(), BLOCK_PHASE_LIQUID), 2600);
    // A frozen_dynamics mass overrides the density in every phase.
    auto frozen = parse(R"({"properties": {"density": 5, "frozen_dynamics": {"mass": 42}}})");
    EXPECT_FLOAT_EQ(blocks_def_density(frozen.get(), BLOCK_PHASE_GAS), 42);
    auto bare = parse(R"({})");
    EXPECT_EQ(blocks_def_density(bare.get(), BLOCK_PHASE_SOLID), 0);
}

// Water-like points at 1 atm: 273 K is below melting, so solid; 374 K is above boiling, so gas. At
// ten times the pressure, 450 K is still liquid and 460 K is gas, so the boiling point rises with
// pressure. At 1 Pa or 0 Pa, 300 K is already gas.
TEST_F(BlockParse, PhaseRule) {
    auto water = parse(R"({"properties": {"melting_point": 273.15, "boiling_point": 373.15}})");
    struct {
        double t, p;
        int phase;
    } cases[] = {{273, 101325, 0},  {300, 101325, 1},  {373.1, 101325, 1}, {374, 101325, 2},
                 {450, 1013250, 1}, {460, 1013250, 2}, {300, 1, 2},        {300, 0, 2}};
    for (const auto &c : cases)
        EXPECT_EQ(blocks_def_phase_at(water.get(), c.t, c.p), c.phase) << c.t << " K " << c.p << " Pa";
    // A modeled block, a block without properties, and a null definition all stay solid whatever
    // the temperature.
    auto modeled = parse(R"({"kind": "modeled", "properties": {"melting_point": 10}})");
    EXPECT_EQ(blocks_def_phase_at(modeled.get(), 500, 101325), BLOCK_PHASE_SOLID);
    EXPECT_EQ(blocks_def_phase_at(parse("{}").get(), 5000, 101325), BLOCK_PHASE_SOLID);
    EXPECT_EQ(blocks_def_phase_at(nullptr, 5000, 101325), BLOCK_PHASE_SOLID);
    // With only a boiling point, the block is liquid at 50 K and solid at 0.5 K.
    auto boils_only = parse(R"({"properties": {"boiling_point": 100}})");
    EXPECT_EQ(blocks_def_phase_at(boils_only.get(), 50, 101325), BLOCK_PHASE_LIQUID);
    EXPECT_EQ(blocks_def_phase_at(boils_only.get(), 0.5, 101325), BLOCK_PHASE_SOLID);
}

// Shapes, tags, climates and sound lists are each capped at 255 entries, keeping the first ones.
// Tints are capped at 8. Each cap logs one warning that gives the original count.
TEST_F(BlockParse, ListsAreCappedWithAWarning) {
    LogCapture log(LOG_WARN);
    Json j = Json::object();
    j["shapes"] = Json::array();
    j["tags"] = Json::array();
    j["tints"] = Json::array();
    j["sounds"] = {{"walk", Json::array()}};
    j["generation"] = {{"in_climate", Json::array()}};
    for (int i = 0; i < 300; i++) {
        std::string s = "n:" + std::to_string(i);
        j["shapes"].push_back(s);
        j["tags"].push_back(s);
        j["sounds"]["walk"].push_back(s);
        j["generation"]["in_climate"].push_back(s);
    }
    for (int i = 0; i < 10; i++)
        j["tints"].push_back("#00" + std::to_string(i));
    std::unique_ptr<BlockDef> d(blocks_parse("test:block", "test:blocks/block", j));
    EXPECT_EQ(d->shapes.size(), 255u);
    EXPECT_STREQ(d->shapes[254], "n:254");
    EXPECT_EQ(d->tags.size(), 255u);
    EXPECT_EQ(d->in_climates.size(), 255u);
    EXPECT_EQ(d->sounds[BLOCK_SOUND_WALK].keys.size(), 255u);
    EXPECT_EQ(d->tint_count, 8);
    EXPECT_EQ(log.count("\"shapes\" lists 300 entries, keeping the first 255"), 1u);
    EXPECT_EQ(log.count("\"tags\" lists 300 entries"), 1u);
    EXPECT_EQ(log.count("\"in_climate\" lists 300 entries"), 1u);
    EXPECT_EQ(log.count("a sound list has 300 entries, keeping the first 255"), 1u);
    EXPECT_EQ(log.count("\"tints\" lists 10 colours, keeping the first 8"), 1u);
}

// Placement may be a string or an object. An object without "mode" means face (2). An unknown
// string gives 0 with a warning; a number gives 0 without one, hence a single warning in all.
TEST_F(BlockParse, PlacementAndBlockEntityForms) {
    LogCapture log(LOG_WARN);
    struct {
        const char *placement;
        int mode;
    } modes[] = {{"\"face\"", 2},     {"\"yaw\"", 1}, {"\"none\"", 0}, {"{}", 2}, {R"({"mode": "none"})", 0},
                 {"\"sideways\"", 0}, {"7", 0}};
    for (const auto &c : modes)
        EXPECT_EQ(parse(std::string(R"({"placement": )") + c.placement + "}")->placement_mode, c.mode) << c.placement;
    EXPECT_EQ(log.count("Block 'test:block': unknown placement mode 'sideways'"), 1u);

    // A string block_entity sets only the type. An object without "type" sets neither type nor
    // settings, and warns.
    auto typed = parse(R"({"block_entity": "base:chest"})");
    EXPECT_STREQ(typed->block_entity_type, "base:chest");
    EXPECT_TRUE(typed->block_entity_settings.empty());
    auto untyped = parse(R"({"block_entity": {"slots": 3}})");
    EXPECT_EQ(untyped->block_entity_type, nullptr);
    EXPECT_TRUE(untyped->block_entity_settings.empty());
    EXPECT_EQ(log.count("\"block_entity\" object without a \"type\""), 1u);
}

// The top-level texture feeds the solid visual. The solid state's "solid": true makes only the
// solid phase solid, even though the block says "solid": false.
TEST_F(BlockParse, StateVisualsAndSolidity) {
    auto d = parse(R"({"texture": "base:blocks/water", "solid": false,
        "states": {"solid": {"solid": true}, "gas": {"name": "base:blocks.steam"}}})");
    EXPECT_STREQ(d->visuals[BLOCK_VISUAL_SOLID].texture, "base:textures/blocks/water");
    EXPECT_TRUE(blocks_def_state_solid(d.get(), BLOCK_PHASE_SOLID));
    EXPECT_FALSE(blocks_def_state_solid(d.get(), BLOCK_PHASE_LIQUID));
    EXPECT_FALSE(blocks_def_state_solid(d.get(), BLOCK_PHASE_GAS));
    // A null definition counts as solid.
    EXPECT_TRUE(blocks_def_state_solid(nullptr, BLOCK_PHASE_GAS));
    EXPECT_EQ(blocks_def_state_visual(d.get(), 2), &d->visuals[BLOCK_VISUAL_GAS]);
    // An out-of-range phase (7 for a visual, 9 for a default shader) falls back to the solid one.
    EXPECT_EQ(blocks_def_state_visual(d.get(), 7), &d->visuals[BLOCK_VISUAL_SOLID]);
    EXPECT_STREQ(blocks_phase_shader_default(1), "base:shaders/liquid");
    EXPECT_STREQ(blocks_phase_shader_default(9), "base:shaders/solid");
    // A colour literal needs "#" and three hex digits.
    EXPECT_EQ(parse(R"({"states": {"solid": {"color": "f80"}}})")->visuals[0].color, 0);
    EXPECT_EQ(parse(R"({"states": {"solid": {"color": "#f8"}}})")->visuals[0].color, 0);
    EXPECT_EQ(parse(R"({"states": {"solid": {"color": "#f8g"}}})")->visuals[0].color, 0);
    // Only the first three digits are read after '#': "#f80abc" packs as "#f80", giving 0x108F.
    EXPECT_EQ(parse(R"({"states": {"solid": {"color": "#f80abc"}}})")->visuals[0].color, 0x108F);
}
