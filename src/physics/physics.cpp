/*
 * Builds a dimension's PhysicsParams: defaults first, then overrides from the dimension's JSON,
 * each clamped into range. From that record it derives the ambient temperature and pressure at a
 * position and the phase of a block's matter. A record is filled once per dimension, and a
 * localised copy is made per column or square region holding climate samples from the record's
 * sampler. That copy is passed to physics_ambient or physics_empty_phase. physics_ambient combines
 * height with the stored samples, and physics_phase_for compares the result with melting and
 * boiling points shifted by pressure. Nothing is kept between calls.
 */
#include "physics/physics.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

#include "defs/blocks.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "world/worlds.h"

// -- Parameters from a dimension ---------------------------------------------------------

PhysicsParams physics_params_default() {
    // Value-initialised first, so the region fields and anything not set below start at zero.
    PhysicsParams p{};
    p.gravity = 9.81f;
    p.temperature = 288.15f;
    p.temperature_gradient = 0;
    p.pressure = 100000.0f;
    p.pressure_gradient = 0;
    p.blackbody_min_temperature = 800.0f;
    p.convective_coefficient = 0;
    // -1 is the not-set marker; physics_params_from_dimension also turns any negative override
    // into -1.
    p.sky_convective_coefficient = -1.0f;
    p.sky_radiation = 0.5f;
    p.ambient_coupling = 0.2f;
    p.medium_heat_capacity = 1.0f;
    p.thermal_gain = 10000.0f;
    p.bulk_freeze_rate = 1.0f;
    p.bulk_flow_reach = 6.0f;
    p.atmosphere_min_y = INT32_MIN;
    p.vapor_expansion = 1000;
    p.dew_decay = 0;
    p.atmosphere_oxygen = 0.21f;
    p.fire_min_oxygen = 0.15f;
    p.empty_block = 0;
    p.random_tick_frequency = 3;
    p.reference_height = 0;
    p.climate_sampler = nullptr;
    p.climate_user = nullptr;
    p.region_size = 0;
    return p;
}

// The number under `key`, when there is one that is finite as a float.
static bool _number(const Json *object, const char *key, double *out) {
    // A missing key or a value that is not a number returns false without a warning. Only numbers
    // that cannot become a finite float warn, such as 1e39, which exceeds FLT_MAX.
    auto it = object->find(key);
    if (it == object->end() || !it->is_number()) return false;
    double v = it->get<double>();
    if (!std::isfinite(v) || std::fabs(v) > FLT_MAX) {
        logger_log(LOG_WARN, "Physics", "Ignoring physics setting '%s': not a finite number", key);
        return false;
    }
    *out = v;
    return true;
}

static void _float(const Json *object, const char *key, float *field) {
    double v;
    // On failure the field keeps its current value, which is why callers fill in defaults first.
    if (_number(object, key, &v)) *field = (float)v;
}

void physics_params_from_dimension(const WorldDimension *dimension, PhysicsParams *params) {
    if (!params) return;
    *params = physics_params_default();
    if (!dimension) return;
    // Set before the physics-object check, so a dimension without one still carries its base_y.
    params->reference_height = dimension->base_y;
    const Json *o = dimension->physics;
    if (!o || !o->is_object()) return;
    _float(o, "gravity", &params->gravity);
    _float(o, "temperature", &params->temperature);
    _float(o, "temperature_gradient", &params->temperature_gradient);
    _float(o, "pressure", &params->pressure);
    _float(o, "pressure_gradient", &params->pressure_gradient);
    _float(o, "blackbody_min_temperature", &params->blackbody_min_temperature);
    _float(o, "sky_convective_coefficient", &params->sky_convective_coefficient);
    // Each clamp runs whether or not the key was present; on a default value it changes nothing.
    if (params->sky_convective_coefficient < 0) params->sky_convective_coefficient = -1.0f;
    _float(o, "sky_radiation", &params->sky_radiation);
    params->sky_radiation = std::max(0.0f, params->sky_radiation);
    _float(o, "ambient_coupling", &params->ambient_coupling);
    params->ambient_coupling = std::max(0.0f, params->ambient_coupling);
    _float(o, "medium_heat_capacity", &params->medium_heat_capacity);
    params->medium_heat_capacity = std::max(0.0f, params->medium_heat_capacity);
    _float(o, "thermal_gain", &params->thermal_gain);
    // Zero or negative gains revert to 10000 instead of being clamped to 0.
    if (params->thermal_gain <= 0) params->thermal_gain = 10000.0f;
    _float(o, "bulk_freeze_rate", &params->bulk_freeze_rate);
    params->bulk_freeze_rate = std::max(0.0f, params->bulk_freeze_rate);
    _float(o, "bulk_flow_reach", &params->bulk_flow_reach);
    params->bulk_flow_reach = std::max(0.0f, params->bulk_flow_reach);
    double v;
    if (_number(o, "atmosphere_min_y", &v))
        params->atmosphere_min_y = (int32_t)std::clamp(std::trunc(v), (double)INT32_MIN, (double)INT32_MAX);
    // 0.5 truncates to 0 and is raised to 1; 70000 becomes 65535.
    if (_number(o, "vapor_expansion", &v)) params->vapor_expansion = (uint32_t)std::clamp(std::trunc(v), 1.0, 65535.0);
    _float(o, "dew_decay", &params->dew_decay);
    params->dew_decay = std::clamp(params->dew_decay, 0.0f, 1.0f);
    _float(o, "atmosphere_oxygen", &params->atmosphere_oxygen);
    params->atmosphere_oxygen = std::clamp(params->atmosphere_oxygen, 0.0f, 1.0f);
    _float(o, "fire_min_oxygen", &params->fire_min_oxygen);
    params->fire_min_oxygen = std::clamp(params->fire_min_oxygen, 0.0f, 1.0f);
    if (_number(o, "random_tick_frequency", &v))
        params->random_tick_frequency = (uint8_t)std::clamp(std::trunc(v), 0.0, 255.0);
}

// -- Localised copies and ambient conditions -------------------------------------------------

static float _climate(const PhysicsParams *p, double x, double z) {
    // With no sampler there is no climate term. A NaN or infinite sample also becomes 0, so it
    // cannot spread into the temperature.
    if (!p->climate_sampler) return 0;
    double t = p->climate_sampler(p->climate_user, x, z);
    return std::isfinite(t) ? (float)t : 0.0f;
}

void physics_params_at(const PhysicsParams *params, double x, double z, PhysicsParams *out) {
    if (!params || !out) return;
    // Working on a local copy lets `out` point at the same record as `params`.
    PhysicsParams copy = *params;
    copy.region_samples[0] = _climate(params, x, z);
    copy.region_samples[1] = copy.region_samples[2] = copy.region_samples[3] = 0;
    // floor rather than truncation, so x = -0.5 maps to column -1. The clamp keeps the cast
    // defined for huge coordinates.
    copy.region_x = (int32_t)std::clamp(std::floor(x), (double)INT32_MIN, (double)INT32_MAX);
    copy.region_z = (int32_t)std::clamp(std::floor(z), (double)INT32_MIN, (double)INT32_MAX);
    // Size 0 tells physics_ambient to use region_samples[0] alone.
    copy.region_size = 0;
    *out = copy;
}

void physics_params_at_region(const PhysicsParams *params, int32_t x0, int32_t z0, int32_t size, PhysicsParams *out) {
    if (!params || !out) return;
    PhysicsParams copy = *params;
    copy.region_x = x0;
    copy.region_z = z0;
    // Without a sampler all four corners would be 0, so a single sample is stored instead.
    if (size <= 0 || !params->climate_sampler) {
        copy.region_samples[0] = _climate(params, x0, z0);
        copy.region_samples[1] = copy.region_samples[2] = copy.region_samples[3] = 0;
        copy.region_size = 0;
    } else {
        // Corners are computed in double so x0 + size cannot overflow int32, for example x0 =
        // INT32_MAX - 4 with size 16.
        double x1 = (double)x0 + size, z1 = (double)z0 + size;
        // The order matters: [1] steps along x and [2] along z, matching the interpolation in
        // physics_ambient.
        copy.region_samples[0] = _climate(params, x0, z0);
        copy.region_samples[1] = _climate(params, x1, z0);
        copy.region_samples[2] = _climate(params, x0, z1);
        copy.region_samples[3] = _climate(params, x1, z1);
        copy.region_size = size;
    }
    *out = copy;
}

void physics_ambient(const PhysicsParams *params, double x, double y, double z, double *temperature,
                     double *pressure) {
    // A null record falls back to the defaults, whose zero samples and size give no climate term.
    PhysicsParams fallback = physics_params_default();
    const PhysicsParams *p = params ? params : &fallback;
    // d grows going down. With a reference height of 64, y 54 and gradient 0.5, d = 10 and 5 K is
    // added.
    double d = (double)p->reference_height - y;
    double t = p->region_samples[0];
    if (p->region_size > 0) {
        // u and v are the position's fraction across the square; x = region_x + 8 with size 16
        // gives u = 0.5. They are not clamped, so positions outside the square extrapolate
        // linearly.
        double u = (x - p->region_x) / p->region_size, v = (z - p->region_z) / p->region_size;
        double near_z = p->region_samples[0] + (p->region_samples[1] - p->region_samples[0]) * u;
        double far_z = p->region_samples[2] + (p->region_samples[3] - p->region_samples[2]) * u;
        // Interpolates along x on both z edges, then along z between the two results.
        t = near_z + (far_z - near_z) * v;
    }
    if (temperature) *temperature = (double)p->temperature + (double)p->temperature_gradient * d + t;
    if (pressure) *pressure = (double)p->pressure + (double)p->pressure_gradient * d;
}

// -- Phase of matter ---------------------------------------------------------------------------

void physics_phase_points(double melting, double boiling, double pressure, double *melt, double *boil) {
    // Pressure relative to 101325 Pa. Pressures of 1 Pa or less use r = 1e-5, so the logarithm
    // stays defined.
    double r = pressure <= 1 ? 1e-5 : pressure / 101325.0;
    double ln_r = std::log(r);
    // At a tenth of that pressure ln r ≈ -2.303, so 273.15 K melts at about 266.9 K and 373.15 K
    // boils at about 287.2 K. Neither result drops below 1 K.
    if (melt) *melt = melting > 0 ? std::max(1.0, melting * (1 + 0.01 * ln_r)) : 1.0;
    // With no boiling point the result is 1e30, so the matter never becomes gas.
    if (boil) *boil = boiling > 0 ? std::max(1.0, boiling * (1 + 0.1 * ln_r)) : 1e30;
}

int physics_phase_for(const BlockDef *def, double temperature, double pressure) {
    // Only cube blocks have a phase; every other render kind is solid, as is a null definition.
    if (!def || def->render_kind != BLOCK_KIND_CUBE) return BLOCK_PHASE_SOLID;
    if (def->melting_point <= 0 && def->boiling_point <= 0) return BLOCK_PHASE_SOLID;
    double melt, boil;
    physics_phase_points(def->melting_point, def->boiling_point, pressure, &melt, &boil);
    // Exactly at the melting point the matter is already liquid, and exactly at the boiling point
    // it is still liquid.
    if (temperature < melt) return BLOCK_PHASE_SOLID;
    return temperature <= boil ? BLOCK_PHASE_LIQUID : BLOCK_PHASE_GAS;
}

int physics_empty_phase(const PhysicsParams *params, double x, double y, double z) {
    // empty_block 0 means none, so solid is returned without sampling the ambient conditions.
    if (!params || !params->empty_block) return BLOCK_PHASE_SOLID;
    double t, p;
    physics_ambient(params, x, y, z, &t, &p);
    // The climate term comes from the copy's region samples, so pass a copy made for this column
    // or for a square containing it. A null definition is solid in physics_phase_for.
    return physics_phase_for(blocks_def_by_id(params->empty_block), t, p);
}
