// The bundled content pack: it loads cleanly, and its physical data makes
// physical sense at room conditions.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "content_fixture.h"
#include "defs/registry.h"
#include "defs/shapes.h"
#include "engine/log_capture.h"
#include "engine/names.h"

namespace {
class BasePack : public ContentTest {
  protected:
    void SetUp() override { start(content_pack_dir()); }

    // Every live block but void.
    static std::vector<const BlockDef *> blocks() {
        std::vector<const BlockDef *> out;
        uint32_t slots = registry_slot_count(blocks_registry_get());
        for (uint32_t i = 1; i < slots; i++)
            if (const BlockDef *d = blocks_def_by_id(i)) out.push_back(d);
        return out;
    }
};
} // namespace

class BasePackLoad : public ContentTest {};

TEST_F(BasePackLoad, LoadsWithoutAWarning) {
    LogCapture log(LOG_DEBUG);
    start(content_pack_dir());
    // Every block has a translated name in every phase.
    char buf[128];
    uint32_t slots = registry_slot_count(blocks_registry_get());
    for (uint32_t i = 0; i < slots; i++)
        if (const BlockDef *d = blocks_def_by_id(i)) {
            for (int phase = 0; phase < 3; phase++)
                names_block_phased(d, phase, buf, sizeof buf);
            names_block_mist(d, buf, sizeof buf);
        }
    EXPECT_EQ(log.count("[W]"), 0u) << log.text();
    EXPECT_EQ(log.count("[E]"), 0u);
    EXPECT_EQ(log.count("[D][Blocks] Block registry ready: 23 block(s) + 5 variant(s) of 1 template(s), 0 dropped"), 1u)
        << log.text();
    EXPECT_EQ(log.count("[D][Shapes] Shape registry ready: 6 shape(s), 0 dropped"), 1u);
}

TEST_F(BasePack, PhasesAtRoomConditionsMatchTheDefinitions) {
    const double T = 288.15, P = 101325;
    // What each block is at 15 °C and one atmosphere. Ice and snow are water
    // that melts at room temperature; lava is molten rock that has set.
    std::map<std::string, int> expected = {
        {"base:air", 2},        {"base:smoke", 2},      {"base:carbon_dioxide", 2}, {"base:water", 1},
        {"base:ice", 1},        {"base:snow", 1},       {"base:lava", 0},           {"base:stone", 0},
        {"base:granite", 0},    {"base:basalt", 0},     {"base:obsidian", 0},       {"base:sandstone", 0},
        {"base:bedrock", 0},    {"base:dirt", 0},       {"base:grass", 0},          {"base:sand", 0},
        {"base:gravel", 0},     {"base:clay", 0},       {"base:oak_log", 0},        {"base:oak_planks", 0},
        {"base:oak_leaves", 0}, {"base:tall_grass", 0}, {"base:glass", 0},
    };
    auto table = blocks_table_get();
    size_t checked = 0;
    for (const BlockDef *d : blocks()) {
        SCOPED_TRACE(d->name);
        int phase = blocks_def_phase_at(d, T, P);
        auto it = expected.find(d->name);
        if (it != expected.end()) {
            EXPECT_EQ(phase, it->second);
            checked++;
        } else {
            EXPECT_NE(d->template_name, nullptr); // only variants are not listed
            EXPECT_EQ(phase, BLOCK_PHASE_SOLID);
        }
        // The scalar density refers to the phase the block has here, and the
        // table agrees with the definition.
        if (d->render_kind == BLOCK_KIND_CUBE) {
            EXPECT_EQ(blocks_def_reference_phase(d), phase);
        }
        const BlockPhysics &e = blocks_table_entry(*table, blocks_id_get(d->name));
        EXPECT_EQ(blocks_phase_at(e, T, P), phase);
        // Real matter: mass, heat capacity, conductivity and emissivity in
        // the phase it has; latent heats wherever it changes phase.
        ASSERT_TRUE(d->has_properties);
        EXPECT_GT(blocks_def_density(d, phase), 0);
        EXPECT_GT(d->heat_capacity, 0);
        EXPECT_GT(d->thermal_conductivity, 0);
        EXPECT_GT(d->emissivity, 0);
        EXPECT_LE(d->emissivity, 1);
        if (d->melting_point > 0) {
            EXPECT_GT(d->latent_heat, 0);
            EXPECT_GT(d->boiling_point, d->melting_point);
            EXPECT_GT(d->latent_heat_vaporization, 0);
            EXPECT_GT(d->viscosity, 0); // its liquid flows
            for (int p = 0; p < 3; p++)
                EXPECT_GT(blocks_def_density(d, p), 0) << "phase " << p;
            // Condensed matter is denser than its gas; a liquid or gas is not solid.
            EXPECT_GT(blocks_def_density(d, BLOCK_PHASE_LIQUID), 100 * blocks_def_density(d, BLOCK_PHASE_GAS));
            EXPECT_FALSE(blocks_def_state_solid(d, BLOCK_PHASE_LIQUID));
            EXPECT_FALSE(blocks_def_state_solid(d, BLOCK_PHASE_GAS));
        }
        EXPECT_EQ(blocks_def_state_solid(d, phase), phase == BLOCK_PHASE_SOLID && d->solid);
        if (d->has_fire) {
            EXPECT_GT(d->ignite_temperature, T);
            EXPECT_GT(d->burn_temperature, d->ignite_temperature);
        }
    }
    EXPECT_EQ(checked, expected.size());

    // Water at 1 atm: ice below 273.15 K, steam above 373.15 K.
    const BlockDef *water = def("base:water");
    EXPECT_EQ(blocks_def_phase_at(water, 273.0, P), BLOCK_PHASE_SOLID);
    EXPECT_EQ(blocks_def_phase_at(water, 373.0, P), BLOCK_PHASE_LIQUID);
    EXPECT_EQ(blocks_def_phase_at(water, 374.0, P), BLOCK_PHASE_GAS);
    // The overworld's empty block is a gas here, with an air-like density.
    const BlockDef *air = def("base:air");
    EXPECT_LT(air->boiling_point, 288);
    EXPECT_NEAR(blocks_def_density(air, BLOCK_PHASE_GAS), 1.225, 0.01);
}

TEST_F(BasePack, EverySimulationFlagIsUsed) {
    uint16_t seen = 0;
    for (const BlockDef *d : blocks())
        seen |= blocks_sim_flags(blocks_id_get(d->name));
    EXPECT_EQ(seen, 0x1FF);
    EXPECT_EQ(blocks_sim_flags(id("base:tall_grass")) & BLOCK_FLAG_CAN_BURN, BLOCK_FLAG_CAN_BURN);
    EXPECT_NE(blocks_sim_flags(id("base:air")) & BLOCK_FLAG_FEEDS_FIRE, 0);
    EXPECT_NE(blocks_sim_flags(id("base:oak_leaves")) & BLOCK_FLAG_CAN_BURN, 0); // through #base:leaves
    EXPECT_NE(blocks_sim_flags(id("base:bricks/base.granite")) & BLOCK_FLAG_RECEIVES_PRECIPITATION, 0);
    for (const char *gas : {"base:air", "base:smoke", "base:carbon_dioxide"})
        EXPECT_TRUE(blocks_def_has_tag(id(gas), "base:atmosphere")) << gas;
    EXPECT_TRUE(blocks_def_replaceable(id("base:air")));
    EXPECT_FALSE(blocks_def_replaceable(id("base:stone")));
}

TEST_F(BasePack, NamesShapesAndVariants) {
    char buf[128];
    struct {
        const char *block;
        int phase;
        const char *name;
    } cases[] = {
        {"base:water", 0, "Ice"},
        {"base:water", 1, "Water"},
        {"base:water", 2, "Steam"},
        {"base:air", 2, "Air Gas"},
        {"base:air", 1, "Liquid Air"},
        {"base:air", 0, "Frozen Air"},
        {"base:lava", 1, "Lava"},
        {"base:basalt", 1, "Lava"},
        {"base:carbon_dioxide", 0, "Dry Ice"},
        {"base:grass", 0, "Grass Block"},
        {"base:bricks/base.granite", 0, "Granite Bricks"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(names_block_phased(def(c.block), c.phase, buf, sizeof buf), c.name);
    EXPECT_STREQ(names_tag("blocks", "base:rocks", buf, sizeof buf) ? buf : "", "Rocks");
    const struct {
        const char *shape;
        uint32_t units;
    } shapes[] = {{"base:shapes/full", 16},  {"base:shapes/slab", 8},  {"base:shapes/stairs", 12},
                  {"base:shapes/pillar", 4}, {"base:shapes/layer", 2}, {"base:shapes/pane", 2}};
    for (const auto &s : shapes)
        EXPECT_EQ(shapes_units(shapes_id_get(s.shape)), s.units) << s.shape;
    for (const BlockDef *d : blocks())
        for (const char *shape : d->shapes)
            EXPECT_NE(shapes_id_get(shape), 0) << d->name << " " << shape;
    // Bricks take the rock's physics but their own support reach.
    const BlockDef *bricks = def("base:bricks/base.granite");
    EXPECT_EQ(bricks->density, def("base:granite")->density);
    EXPECT_EQ(bricks->support_reach, 12);
}
