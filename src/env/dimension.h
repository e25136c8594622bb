// dimension: the environment of each dimension — day and year, seasons, sun,
// convection, ambient light, weather grid, pollution and greenhouse settings —
// read from its dimension.json (the open world's WorldDimension records), and
// a process-wide 64-entry table by dimension index holding the empty block
// and the day/year lengths for code that only has an index. The records are
// read-only after the world opens; the table is atomic and any thread may read it.
#pragma once

#include <cstddef>
#include <cstdint>

struct WorldDimension;

constexpr int DIMENSION_TABLE_SIZE = 64;
constexpr uint32_t DIMENSION_DAY_LENGTH_DEFAULT = 1500;

struct SeasonInfo {
    const char *id;          // points into the dimension's document, or null
    const char *name;        // qualified locale key (interned), or null
    const char *description; // qualified locale key (interned), or null
    float temperature;
    float humidity;
    float wind;
    float precipitation;
    float atmospheric_events;
    float clouds;
    float evaporation;
};

struct DimensionPollution {
    float increase, decay, threshold;
    float r, g, b;
    bool has_color;
};

struct DimensionGreenhouse {
    float base, increase, decay, sensitivity, max_delta_k;
};

// Queries on one dimension record (null gives the defaults).
void dimension_spawn_get(const WorldDimension *dimension, double out[3]);
void dimension_ambient_light_get(const WorldDimension *dimension, float color_out[3], float *intensity_out);
uint32_t dimension_day_length_get(const WorldDimension *dimension);
uint32_t dimension_year_length_get(const WorldDimension *dimension);
uint16_t dimension_weather_blob_cells_get(const WorldDimension *dimension);
// Irradiance at the top of the atmosphere at `tick` (0 at night).
double dimension_solar_irradiance(const WorldDimension *dimension, uint64_t tick);
// The same times the solar transmittance.
double dimension_surface_irradiance(const WorldDimension *dimension, uint64_t tick);
double dimension_convective_coefficient(const WorldDimension *dimension);
// False when the dimension has no such object.
bool dimension_pollution_get(const WorldDimension *dimension, DimensionPollution *out);
bool dimension_greenhouse_get(const WorldDimension *dimension, DimensionGreenhouse *out);

// Season index at `tick`: floor(count * day_of_year / year_length), 0 without seasons.
uint32_t dimension_season_index_at(uint32_t day_length, uint32_t year_length, uint32_t season_count, uint64_t tick);
// Current season's index, id and the season count; false without seasons.
bool dimension_season_get(const WorldDimension *dimension, uint64_t tick, uint32_t *index, const char **id,
                          uint32_t *count);
bool dimension_season_info_get(const WorldDimension *dimension, uint64_t tick, uint32_t *index, SeasonInfo *info,
                               uint32_t *count);

// -- Table by dimension index (indices of 64 or more are ignored) ------------
// Records the empty block; `atmosphere` tells whether it carries "base:atmosphere".
void dimension_empty_set(uint32_t index, uint16_t block, bool atmosphere);
uint16_t dimension_empty_get(uint32_t index);
// Block 0 is always empty; otherwise the dimension's empty block in gas phase.
bool dimension_is_empty(uint32_t index, uint16_t block, uint8_t phase);
bool dimension_atmosphere_get(uint32_t index);
void dimension_cycle_set(uint32_t index, int64_t day_length, int64_t year_length);
uint32_t dimension_cycle_day_length_get(uint32_t index);
uint32_t dimension_cycle_year_length_get(uint32_t index);
void dimension_empty_reset();
