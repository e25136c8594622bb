/*
 * Reads a dimension's settings from its parsed JSON, falls back to a default for any missing,
 * non-numeric or non-finite value, and derives sun, irradiance and season values from them. The
 * record queries read the root document for spawn, pollution and greenhouse, the ambience object
 * for light, day, year, weather cells and seasons, and the physics object for sun and convection.
 * Season lookups go through dimension_season_index_at, which uses only its integer arguments. A
 * separate static table of atomics, indexed by dimension number, is filled by dimension_empty_set
 * and dimension_cycle_set, read by index and zeroed by dimension_empty_reset.
 */
#include "env/dimension.h"

#include <atomic>
#include <cmath>

#include "engine/json.h"
#include "engine/locale.h"
#include "world/worlds.h"

// -- Reading the document --------------------------------------------------------------

static const Json *member(const Json *object, const char *key) {
    // A null or non-object parent gives null, so callers can chain lookups on a missing parent
    // without checks.
    if (!object || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it != object->end() ? &*it : nullptr;
}

// A record without a document reads as if every key were absent.
static const Json *root_of(const WorldDimension *d) { return d && d->document ? d->document.get() : nullptr; }

// A value that is not a finite number counts as absent and gives the fallback.
static double number(const Json *object, const char *key, double fallback) {
    const Json *v = member(object, key);
    if (!v || !v->is_number()) return fallback;
    double d = v->get<double>();
    return std::isfinite(d) ? d : fallback;
}

static int64_t integer(const Json *object, const char *key, int64_t fallback) {
    const Json *v = member(object, key);
    if (!v || !v->is_number()) return fallback;
    double d = v->get<double>();
    // The ±9e18 bound keeps the cast to int64_t in range, since its limit is about 9.22e18.
    // Integers are read exactly and fractions truncate toward zero, so 2.9 gives 2.
    if (!std::isfinite(d) || d > 9.0e18 || d < -9.0e18) return fallback;
    return v->is_number_integer() ? v->get<int64_t>() : (int64_t)d;
}

// All three outputs are zeroed first, so a missing array, a short array or a non-numeric element
// leaves 0 in that place. Elements past the third are ignored.
static void triple(const Json *array, float out[3]) {
    for (int i = 0; i < 3; i++)
        out[i] = 0;
    if (!array || !array->is_array()) return;
    for (size_t i = 0; i < 3 && i < array->size(); i++)
        if ((*array)[i].is_number()) out[i] = (float)(*array)[i].get<double>();
}

void dimension_spawn_get(const WorldDimension *d, double out[3]) {
    // Each coordinate is checked on its own: [1, "x", 3] gives 1, 0, 3.
    out[0] = out[1] = out[2] = 0;
    const Json *spawn = member(root_of(d), "spawn");
    if (!spawn || !spawn->is_array()) return;
    for (size_t i = 0; i < 3 && i < spawn->size(); i++) {
        const Json &v = (*spawn)[i];
        if (v.is_number() && std::isfinite(v.get<double>())) out[i] = v.get<double>();
    }
}

void dimension_ambient_light_get(const WorldDimension *d, float color_out[3], float *intensity_out) {
    // Both outputs are optional. Without an ambient_light object the color is 0, 0, 0 and the
    // intensity is 0.
    const Json *light = member(d ? d->ambience : nullptr, "ambient_light");
    if (color_out) triple(member(light, "color"), color_out);
    if (intensity_out) *intensity_out = (float)number(light, "intensity", 0);
}

uint32_t dimension_day_length_get(const WorldDimension *d) {
    int64_t v = integer(d ? d->ambience : nullptr, "day_length", DIMENSION_DAY_LENGTH_DEFAULT);
    // Zero or negative lengths fall back to the 1500-tick default, so callers can divide by the
    // result. Values past UINT32_MAX saturate.
    if (v <= 0) return DIMENSION_DAY_LENGTH_DEFAULT;
    return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
}

uint32_t dimension_year_length_get(const WorldDimension *d) {
    int64_t v = integer(d ? d->ambience : nullptr, "year_length", 0);
    // 0 means no year, and the season queries then report no season.
    if (v <= 0) return 0;
    return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
}

uint16_t dimension_weather_blob_cells_get(const WorldDimension *d) {
    int64_t v = integer(d ? d->ambience : nullptr, "weather_blob_cells", 0);
    // Out-of-range values are clamped, not wrapped: 70000 gives 65535 and -3 gives 0.
    return v < 0 ? 0 : (v > 65535 ? 65535 : (uint16_t)v);
}

double dimension_solar_irradiance(const WorldDimension *d, uint64_t tick) {
    uint32_t day = dimension_day_length_get(d);
    // tick % day is the time of day. The sine is positive only in the first half of the day, and
    // the second half returns 0. With day 1500 and tick 375, the phase is a quarter day, s = 1 and
    // the result is the full peak.
    double s = std::sin(2.0 * M_PI * (double)(tick % day) / (double)day);
    double peak = number(d ? d->physics : nullptr, "solar_irradiance", 0);
    return s > 0 ? peak * s : 0.0;
}

double dimension_surface_irradiance(const WorldDimension *d, uint64_t tick) {
    // Transmittance defaults to 0.75 and is clamped into 0..1.
    double t = number(d ? d->physics : nullptr, "solar_transmittance", 0.75);
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    double v = dimension_solar_irradiance(d, tick) * t;
    // A negative configured peak still yields 0 rather than a negative value.
    return v > 0 ? v : 0.0;
}

double dimension_convective_coefficient(const WorldDimension *d) {
    double c = number(d ? d->physics : nullptr, "convective_coefficient", 20);
    // The coefficient defaults to 20, and negative settings become 0.
    return c < 0 ? 0 : c;
}

bool dimension_pollution_get(const WorldDimension *d, DimensionPollution *out) {
    const Json *p = member(root_of(d), "pollution");
    // `out` is written only when true is returned.
    if (!p || !p->is_object() || !out) return false;
    out->increase = (float)number(p, "increase", 0);
    out->decay = (float)number(p, "decay", 0);
    out->threshold = (float)number(p, "threshold", 0);
    const Json *color = member(p, "color");
    float c[3];
    triple(color, c);
    out->r = c[0];
    out->g = c[1];
    out->b = c[2];
    // A "color" member that is present but not an array still sets has_color, with 0, 0, 0 as the
    // color.
    out->has_color = color != nullptr;
    return true;
}

bool dimension_greenhouse_get(const WorldDimension *d, DimensionGreenhouse *out) {
    const Json *g = member(root_of(d), "greenhouse");
    if (!g || !g->is_object() || !out) return false;
    out->base = (float)number(g, "base", 0);
    out->increase = (float)number(g, "increase", 0);
    out->decay = (float)number(g, "decay", 0);
    out->sensitivity = (float)number(g, "sensitivity", 0);
    out->max_delta_k = (float)number(g, "max_delta_k", 0);
    return true;
}

// -- Seasons ---------------------------------------------------------------------------------

uint32_t dimension_season_index_at(uint32_t day_length, uint32_t year_length, uint32_t season_count, uint64_t tick) {
    // A zero for any length gives index 0 and avoids dividing by zero.
    if (!day_length || !year_length || !season_count) return 0;
    uint64_t day_of_year = (tick / day_length) % year_length;
    // The product is taken in 64 bits. Example: day 1500, year 10, 4 seasons, tick 10500 gives day
    // 7, then 4 * 7 / 10 = 2.
    uint64_t index = (uint64_t)season_count * day_of_year / year_length;
    return index >= season_count ? season_count - 1 : (uint32_t)index;
}

static const Json *seasons_of(const WorldDimension *d) {
    const Json *s = member(d ? d->ambience : nullptr, "seasons");
    // An empty array counts as having no seasons.
    return (s && s->is_array() && !s->empty()) ? s : nullptr;
}

bool dimension_season_get(const WorldDimension *d, uint64_t tick, uint32_t *index, const char **id, uint32_t *count) {
    SeasonInfo info;
    // The index and count pass straight through; only the id is taken from the info.
    if (!dimension_season_info_get(d, tick, index, &info, count)) return false;
    if (id) *id = info.id;
    return true;
}

bool dimension_season_info_get(const WorldDimension *d, uint64_t tick, uint32_t *index, SeasonInfo *info,
                               uint32_t *count) {
    const Json *seasons = seasons_of(d);
    uint32_t year = dimension_year_length_get(d);
    // The outputs are set before the checks, so on false the index is 0 and the count still
    // reports the seasons array size, even when the year length is 0.
    if (index) *index = 0;
    if (count) *count = seasons ? (uint32_t)seasons->size() : 0;
    if (!seasons || year == 0) return false;
    uint32_t n = (uint32_t)seasons->size();
    uint32_t i = dimension_season_index_at(dimension_day_length_get(d), year, n, tick);
    if (index) *index = i;
    // A null info still receives the index.
    if (!info) return true;
    const Json *s = &(*seasons)[i];
    auto text = [&](const char *key) -> const char * {
        const Json *v = member(s, key);
        return (v && v->is_string()) ? v->get_ref<const std::string &>().c_str() : nullptr;
    };
    // `d` is non-null here, because seasons were found through it. Its definition string, when
    // present, is the locale context.
    const char *context = d->definition ? d->definition->c_str() : nullptr;
    const char *name = text("name"), *description = text("description");
    info->id = text("id");
    info->name = name ? locale_key_qualify(context, name) : nullptr;
    info->description = description ? locale_key_qualify(context, description) : nullptr;
    info->temperature = (float)number(s, "temperature", 0);
    info->humidity = (float)number(s, "humidity", 0);
    info->wind = (float)number(s, "wind", 0);
    // Unlike the other season factors, precipitation, atmospheric_events and evaporation default
    // to 1 when absent.
    info->precipitation = (float)number(s, "precipitation", 1);
    info->atmospheric_events = (float)number(s, "atmospheric_events", 1);
    info->clouds = (float)number(s, "clouds", 0);
    info->evaporation = (float)number(s, "evaporation", 1);
    return true;
}

// -- Table by dimension index ---------------------------------------------------------------

namespace {
// Each field is atomic on its own, so a reader loading two fields may see them from different set
// calls.
struct DimensionSlot {
    std::atomic<uint16_t> empty{0};
    std::atomic<uint8_t> atmosphere{0};
    std::atomic<uint32_t> day_length{0};
    std::atomic<uint32_t> year_length{0};
};
} // namespace

// The table is statically zeroed and has one slot per dimension index.
static DimensionSlot g_table[DIMENSION_TABLE_SIZE];

void dimension_empty_set(uint32_t index, uint16_t block, bool atmosphere) {
    // Out-of-range indices are ignored here, and the getters return 0 or false for them.
    if (index >= DIMENSION_TABLE_SIZE) return;
    g_table[index].empty.store(block);
    g_table[index].atmosphere.store(atmosphere ? 1 : 0);
}

uint16_t dimension_empty_get(uint32_t index) { return index < DIMENSION_TABLE_SIZE ? g_table[index].empty.load() : 0; }

bool dimension_is_empty(uint32_t index, uint16_t block, uint8_t phase) {
    // Block 0 is empty everywhere. Any other block is empty only in phase 2, which the header
    // calls the gas phase, and only when it matches the slot's recorded block.
    if (block == 0) return true;
    return index < DIMENSION_TABLE_SIZE && phase == 2 && g_table[index].empty.load() == block;
}

bool dimension_atmosphere_get(uint32_t index) {
    return index < DIMENSION_TABLE_SIZE && g_table[index].atmosphere.load() != 0;
}

void dimension_cycle_set(uint32_t index, int64_t day_length, int64_t year_length) {
    if (index >= DIMENSION_TABLE_SIZE) return;
    // Negatives become 0 and large values saturate. Unlike dimension_day_length_get, 0 stays 0
    // with no default.
    auto clamp = [](int64_t v) { return v < 0 ? 0u : (v > UINT32_MAX ? UINT32_MAX : (uint32_t)v); };
    g_table[index].day_length.store(clamp(day_length));
    g_table[index].year_length.store(clamp(year_length));
}

uint32_t dimension_cycle_day_length_get(uint32_t index) {
    return index < DIMENSION_TABLE_SIZE ? g_table[index].day_length.load() : 0;
}

uint32_t dimension_cycle_year_length_get(uint32_t index) {
    return index < DIMENSION_TABLE_SIZE ? g_table[index].year_length.load() : 0;
}

// Returns every slot to the all-zero start state.
void dimension_empty_reset() {
    for (DimensionSlot &s : g_table) {
        s.empty.store(0);
        s.atmosphere.store(0);
        s.day_length.store(0);
        s.year_length.store(0);
    }
}
