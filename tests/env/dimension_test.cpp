/*
 * Exercises the dimension settings read from a dimension's JSON document: fallbacks when sections
 * are absent, the irradiance curve over a day, season lookup across a year, clamping of
 * out-of-range values, and the process-wide per-index table of empty-block ids and cycle lengths.
 * Each WorldDimension comes from make, which parses the text and points physics and ambience at
 * the matching top-level members. The document is held by shared_ptr, so those pointers stay valid
 * while the returned value is copied around.
 */
#include <gtest/gtest.h>

#include <memory>

#include "engine/intern.h"
#include "engine/json.h"
#include "env/dimension.h"
#include "world/worlds.h"

namespace {
WorldDimension make(const char *text) {
    Json doc;
    // A failed parse only marks the test failed; make still goes on and builds a dimension from
    // doc.
    EXPECT_TRUE(json_parse(text, doc));
    WorldDimension d;
    d.folder_name = "test";
    // The document must be moved into its shared home before the lookups, because m hands out
    // pointers into that stored copy.
    d.document = std::make_shared<const Json>(std::move(doc));
    // A missing key yields null, which is how the tests express an absent section.
    auto m = [&](const char *k) -> const Json * {
        auto it = d.document->find(k);
        return it != d.document->end() ? &*it : nullptr;
    };
    d.physics = m("physics");
    d.ambience = m("ambience");
    return d;
}
} // namespace

// With neither section the expected fallbacks are a 1500-tick day, a year of 0, no season, a
// convective coefficient of 20 and a spawn height of 0.
TEST(Dimension, DefaultsWithoutAmbience) {
    WorldDimension d = make("{}");
    EXPECT_EQ(dimension_day_length_get(&d), 1500u);
    EXPECT_EQ(dimension_year_length_get(&d), 0u);
    uint32_t index = 9, count = 9;
    // The null id pointer is passed on purpose, and index and count must be reset from 9 to 0 even
    // though the call returns false.
    EXPECT_FALSE(dimension_season_get(&d, 12345, &index, nullptr, &count));
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(dimension_convective_coefficient(&d), 20.0);
    double spawn[3] = {1, 1, 1};
    dimension_spawn_get(&d, spawn);
    EXPECT_EQ(spawn[1], 0.0);
}

// With a 1000-tick day, tick 250 gets the full 1000 at the top of the atmosphere but 750 at the
// surface. Ticks 600 and 1600 are both expected to be dark.
TEST(Dimension, IrradianceOverTheDay) {
    WorldDimension d = make(R"({"physics": {"solar_irradiance": 1000}, "ambience": {"day_length": 1000}})");
    EXPECT_NEAR(dimension_solar_irradiance(&d, 250), 1000.0, 1e-9);
    EXPECT_NEAR(dimension_surface_irradiance(&d, 250), 750.0, 1e-9);
    EXPECT_EQ(dimension_solar_irradiance(&d, 600), 0.0);
    EXPECT_EQ(dimension_surface_irradiance(&d, 1600), 0.0);
}

// Names are expected to take the namespace of the definition, so "season.spring" reads back as
// "base:season.spring". The cases show year_length counted in days: 8 days of 1000 ticks is 8000
// ticks, or 2000 ticks per season. So 7999 / 2000 gives index 3, and 8000 wraps to 0.
TEST(Dimension, SeasonsAcrossTheYear) {
    intern_init();
    WorldDimension d = make(R"({"definition": "base:dimensions/overworld",
        "ambience": {"day_length": 1000, "year_length": 8,
                     "seasons": [{"id": "spring", "name": "season.spring"}, {"id": "summer"}, {"id": "autumn"},
                                 {"id": "winter", "precipitation": 2.5}]}})");
    // make fills only physics and ambience, so the definition is set on the struct by hand.
    d.definition = "base:dimensions/overworld";
    struct {
        uint64_t tick;
        uint32_t index;
    } cases[] = {{0, 0}, {2000, 1}, {7999, 3}, {8000, 0}};
    for (auto &c : cases) {
        uint32_t index = 99, count = 0;
        const char *id = nullptr;
        ASSERT_TRUE(dimension_season_get(&d, c.tick, &index, &id, &count));
        EXPECT_EQ(index, c.index) << c.tick;
        EXPECT_EQ(count, 4u);
    }
    SeasonInfo info;
    uint32_t index;
    ASSERT_TRUE(dimension_season_info_get(&d, 0, &index, &info, nullptr));
    EXPECT_STREQ(info.id, "spring");
    EXPECT_STREQ(info.name, "base:season.spring");
    // A season without precipitation gets 1.0. Tick 7000 falls in the fourth season, winter, which
    // sets 2.5.
    EXPECT_EQ(info.precipitation, 1.0f);
    ASSERT_TRUE(dimension_season_info_get(&d, 7000, &index, &info, nullptr));
    EXPECT_EQ(info.precipitation, 2.5f);
}

// Out-of-range values: a negative coefficient is expected to clamp to 0, 100000 weather cells to
// 65535, a negative day length to fall back to 1500, and a negative year length to 0. Pollution
// and greenhouse are top-level members that make does not wire up, so their getters must find them
// in the document.
TEST(Dimension, ClampsAndSettings) {
    WorldDimension d = make(R"({"physics": {"convective_coefficient": -3, "solar_transmittance": 7},
        "ambience": {"weather_blob_cells": 100000, "day_length": -5, "year_length": -2},
        "pollution": {"increase": 0.5, "color": [1, 0.5, 0]}, "greenhouse": {"base": 2}})");
    EXPECT_EQ(dimension_convective_coefficient(&d), 0.0);
    EXPECT_EQ(dimension_weather_blob_cells_get(&d), 65535);
    EXPECT_EQ(dimension_day_length_get(&d), 1500u);
    EXPECT_EQ(dimension_year_length_get(&d), 0u);
    DimensionPollution p;
    ASSERT_TRUE(dimension_pollution_get(&d, &p));
    EXPECT_TRUE(p.has_color);
    EXPECT_EQ(p.g, 0.5f);
    DimensionGreenhouse g;
    ASSERT_TRUE(dimension_greenhouse_get(&d, &g));
    EXPECT_EQ(g.base, 2.0f);
    WorldDimension bare = make("{}");
    EXPECT_FALSE(dimension_pollution_get(&bare, &p));
}

// The empty and cycle table is process-wide state, so the test resets it first and again at the
// end. Otherwise entries from one test would leak into another.
TEST(Dimension, IndexTable) {
    dimension_empty_reset();
    dimension_empty_set(1, 7, true);
    dimension_empty_set(64, 9, false); // ignored
    EXPECT_EQ(dimension_empty_get(1), 7);
    EXPECT_TRUE(dimension_atmosphere_get(1));
    EXPECT_TRUE(dimension_is_empty(1, 0, 0));
    // For id 7 the third argument decides the answer: 2 is expected to count as empty, 1 not.
    EXPECT_TRUE(dimension_is_empty(1, 7, 2));
    EXPECT_FALSE(dimension_is_empty(1, 7, 1));
    EXPECT_EQ(dimension_empty_get(64), 0);
    // A negative year length is expected to be stored as 0, while the day length is kept.
    dimension_cycle_set(2, 1200, -4);
    EXPECT_EQ(dimension_cycle_day_length_get(2), 1200u);
    EXPECT_EQ(dimension_cycle_year_length_get(2), 0u);
    dimension_empty_reset();
    EXPECT_EQ(dimension_empty_get(1), 0);
}
