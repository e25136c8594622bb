// The ambient model and the phase rule that generation and physics share.
#include <gtest/gtest.h>

#include <cmath>

#include "defs/blocks.h"
#include "engine/json.h"
#include "physics/physics.h"
#include "world/worlds.h"

namespace {

// Only physics and base_y are set on the dimension; base_y becomes reference_height, as the
// clamping test checks with -12.
PhysicsParams from(const char *physics_json, int64_t base_y = 0) {
    static Json doc; // outlives the call: the dimension record borrows it
    doc = Json::parse(physics_json);
    WorldDimension d;
    d.physics = &doc;
    d.base_y = base_y;
    PhysicsParams p;
    physics_params_from_dimension(&d, &p);
    return p;
}

// A null dimension, an empty object and a non-object document all produce the same default column.
TEST(PhysicsParams, MissingKeysGiveTheDefaultColumn) {
    PhysicsParams none;
    physics_params_from_dimension(nullptr, &none);
    PhysicsParams empty = from("{}");
    PhysicsParams not_object = from("[1, 2]");
    for (const PhysicsParams *p : {&none, &empty, &not_object}) {
        EXPECT_FLOAT_EQ(p->gravity, 9.81f);
        EXPECT_FLOAT_EQ(p->temperature, 288.15f);
        EXPECT_FLOAT_EQ(p->pressure, 100000.0f);
        EXPECT_EQ(p->temperature_gradient, 0);
        EXPECT_EQ(p->pressure_gradient, 0);
        EXPECT_FLOAT_EQ(p->blackbody_min_temperature, 800);
        EXPECT_FLOAT_EQ(p->sky_convective_coefficient, -1);
        EXPECT_FLOAT_EQ(p->sky_radiation, 0.5f);
        EXPECT_FLOAT_EQ(p->ambient_coupling, 0.2f);
        EXPECT_FLOAT_EQ(p->thermal_gain, 10000);
        EXPECT_FLOAT_EQ(p->bulk_flow_reach, 6);
        EXPECT_EQ(p->atmosphere_min_y, INT32_MIN);
        EXPECT_EQ(p->vapor_expansion, 1000u);
        EXPECT_FLOAT_EQ(p->atmosphere_oxygen, 0.21f);
        EXPECT_FLOAT_EQ(p->fire_min_oxygen, 0.15f);
        EXPECT_EQ(p->random_tick_frequency, 3);
        EXPECT_EQ(p->reference_height, 0);
        EXPECT_EQ(p->climate_sampler, nullptr);
    }
}

// Each bad value is handled differently: 300 clamps to 255, a vapor_expansion of 0 rises to 1, a
// thermal_gain of 0 falls back to its default, -5 rises to -1, negatives clamp to 0, a dew_decay
// of 3 clamps to 1, and -64.7 truncates to -64. An in-range 250 passes unchanged.
TEST(PhysicsParams, OutOfRangeValuesAreClamped) {
    PhysicsParams p = from(R"({"random_tick_frequency": 300, "vapor_expansion": 0, "thermal_gain": 0,
        "sky_convective_coefficient": -5, "sky_radiation": -1, "dew_decay": 3, "atmosphere_oxygen": -0.5,
        "atmosphere_min_y": -64.7, "temperature": 250, "gravity": "heavy"})",
                           -12);
    EXPECT_EQ(p.random_tick_frequency, 255);
    EXPECT_EQ(p.vapor_expansion, 1u);
    EXPECT_FLOAT_EQ(p.thermal_gain, 10000);
    EXPECT_FLOAT_EQ(p.sky_convective_coefficient, -1);
    EXPECT_FLOAT_EQ(p.sky_radiation, 0);
    EXPECT_FLOAT_EQ(p.dew_decay, 1);
    EXPECT_FLOAT_EQ(p.atmosphere_oxygen, 0);
    EXPECT_EQ(p.atmosphere_min_y, -64);
    EXPECT_FLOAT_EQ(p.temperature, 250);
    EXPECT_FLOAT_EQ(p.gravity, 9.81f); // wrong kind keeps the default
    EXPECT_EQ(p.reference_height, -12);
}

// The sampler ignores its first and third arguments and returns x / 10, so it is linear in x; the
// test below relies on this for an exact interpolation.
double offset_of_x(void *, double x, double) { return x / 10.0; }

// With reference height 10: at y = -90 (100 cells below), t = 290 + 0.1·100 = 300 and pa = 100000
// + 12·100 = 101200; at y = 110 (100 cells above), t = 290 − 10 = 280.
TEST(PhysicsAmbient, GradientsCountCellsBelowTheReferenceHeight) {
    PhysicsParams p = from(R"({"temperature": 290, "temperature_gradient": 0.1, "pressure": 100000,
        "pressure_gradient": 12})",
                           10);
    PhysicsParams local;
    physics_params_at(&p, 0, 0, &local);
    double t, pa;
    physics_ambient(&local, 0, 10, 0, &t, &pa);
    EXPECT_DOUBLE_EQ(t, 290);
    EXPECT_DOUBLE_EQ(pa, 100000);
    physics_ambient(&local, 0, -90, 0, &t, &pa); // 100 cells below
    EXPECT_NEAR(t, 300, 1e-4);
    EXPECT_NEAR(pa, 101200, 1e-6);
    physics_ambient(&local, 0, 110, 0, &t, nullptr); // 100 above
    EXPECT_NEAR(t, 280, 1e-4);
}

TEST(PhysicsAmbient, ClimateTermIsOneSampleOrTheBilinearMixOfFourCorners) {
    PhysicsParams p = from("{}");
    p.climate_sampler = offset_of_x;
    PhysicsParams one, region, flat;
    // A single sample at x = 30 adds 30 / 10 = 3 K, and that offset is used at any queried
    // position.
    physics_params_at(&p, 30, 5, &one);
    EXPECT_EQ(one.region_size, 0);
    double t;
    physics_ambient(&one, 1000, 0, 0, &t, nullptr); // the single sample holds anywhere
    EXPECT_NEAR(t, 288.15 + 3, 1e-4);
    // A 64-cell region mixes the four corner samples; because the sampler is linear in x, the
    // value at x = 16 is exactly 16 / 10 = 1.6.
    physics_params_at_region(&p, 0, 0, 64, &region);
    EXPECT_EQ(region.region_size, 64);
    physics_ambient(&region, 16, 0, 40, &t, nullptr); // linear in x: exact at x = 16
    EXPECT_NEAR(t, 288.15 + 1.6, 1e-4);
    // A region size of 0 falls back to one sample at x = 20, adding 2 K even when the query is at
    // x = 50.
    physics_params_at_region(&p, 20, 0, 0, &flat);
    EXPECT_EQ(flat.region_size, 0);
    physics_ambient(&flat, 50, 0, 0, &t, nullptr);
    EXPECT_NEAR(t, 288.15 + 2, 1e-4);
}

TEST(PhysicsPhase, WaterLikeMatterFollowsTemperatureAndPressure) {
    BlockDef water;
    water.melting_point = 273.15f;
    water.boiling_point = 373.15f;
    // 273 K is just under the 273.15 K melting point, so the result is solid.
    EXPECT_EQ(physics_phase_for(&water, 273, 101325), BLOCK_PHASE_SOLID);
    EXPECT_EQ(physics_phase_for(&water, 300, 101325), BLOCK_PHASE_LIQUID);
    EXPECT_EQ(physics_phase_for(&water, 374, 101325), BLOCK_PHASE_GAS);
    double melt, boil;
    physics_phase_points(273.15, 373.15, 10 * 101325.0, &melt, &boil);
    EXPECT_NEAR(boil, 373.15 * (1 + 0.1 * std::log(10.0)), 1e-9); // about 459 K
    // At ten atmospheres the boiling point rises to about 459 K, so 450 K is still liquid.
    EXPECT_EQ(physics_phase_for(&water, 450, 10 * 101325.0), BLOCK_PHASE_LIQUID);
    EXPECT_EQ(physics_phase_for(&water, 300, 0.5), BLOCK_PHASE_GAS); // near vacuum: r = 1e-5

    BlockDef modeled = water;
    modeled.render_kind = BLOCK_KIND_MODELED;
    BlockDef inert; // no points
    // Modeled blocks, blocks with no phase points and a null definition are all reported solid,
    // whatever the temperature.
    EXPECT_EQ(physics_phase_for(&modeled, 500, 101325), BLOCK_PHASE_SOLID);
    EXPECT_EQ(physics_phase_for(&inert, 5000, 101325), BLOCK_PHASE_SOLID);
    EXPECT_EQ(physics_phase_for(nullptr, 5000, 101325), BLOCK_PHASE_SOLID);
}

TEST(PhysicsPhase, AgreesWithTheBlockTableRule) {
    BlockDef def;
    // The pairs include a zero melting point and a zero boiling point, so the edges of the rule
    // are checked too.
    const float points[][2] = {{273.15f, 373.15f}, {0, 78.8f}, {1473, 0}, {60, 78.8f}};
    for (auto &pt : points) {
        def.melting_point = pt[0];
        def.boiling_point = pt[1];
        // Temperatures grow geometrically by 1.37 from 1 K up to 3000 K; each is tested at every
        // pressure, including 0 Pa, and ASSERT stops at the first disagreement with its
        // temperature and pressure printed.
        for (double t = 1; t < 3000; t *= 1.37)
            for (double p : {0.0, 1.0, 5e3, 101325.0, 2e6})
                ASSERT_EQ(physics_phase_for(&def, t, p), blocks_def_phase_at(&def, t, p)) << t << " K " << p << " Pa";
    }
}

} // namespace
