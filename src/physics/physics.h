// physics: the per-dimension physical constants (PhysicsParams) and the pure
// functions over them that need no chunk: the ambient temperature and
// pressure at a position and the phase of a block's matter. World generation
// reads these to give every generated cell its phase; the passes that work on
// live cells build on the same record.
//
// Ownership: a PhysicsParams is a plain value owned by whoever filled it (the
// world service per dimension, the generator per dimension); copies per
// column or region are made with physics_params_at / physics_params_at_region.
// Threads: every function here is pure over its arguments; any thread. The
// climate sampler a record carries is called from the thread that asks.
#pragma once

#include <cstdint>

struct BlockDef;
struct WorldDimension;

// Temperature offset (K) of the climate at column (x, z); `user` is the
// record's climate_user.
using PhysicsClimateSampler = double (*)(void *user, double x, double z);

// Physical constants of one dimension. Units: K, Pa, m/s², cells.
struct PhysicsParams {
    float gravity;                    // "gravity", 9.81
    float temperature;                // "temperature", 288.15: at the reference height
    float temperature_gradient;       // "temperature_gradient", 0: K per cell below the reference height
    float pressure;                   // "pressure", 100000: at the reference height
    float pressure_gradient;          // "pressure_gradient", 0: Pa per cell below the reference height
    float blackbody_min_temperature;  // "blackbody_min_temperature", 800
    float convective_coefficient;     // set per tick by the world service, 0
    float sky_convective_coefficient; // "sky_convective_coefficient", -1 (not set); negatives become -1
    float sky_radiation;              // "sky_radiation", 0.5; >= 0
    float ambient_coupling;           // "ambient_coupling", 0.2; >= 0
    float medium_heat_capacity;       // "medium_heat_capacity", 1; >= 0
    float thermal_gain;               // "thermal_gain", 10000; <= 0 becomes 10000
    float bulk_freeze_rate;           // "bulk_freeze_rate", 1; >= 0
    float bulk_flow_reach;            // "bulk_flow_reach", 6 cells; >= 0
    int32_t atmosphere_min_y;         // "atmosphere_min_y", INT32_MIN (none)
    uint32_t vapor_expansion;         // "vapor_expansion", 1000; 1..65535
    float dew_decay;                  // "dew_decay", 0; 0..1
    float atmosphere_oxygen;          // "atmosphere_oxygen", 0.21; 0..1
    float fire_min_oxygen;            // "fire_min_oxygen", 0.15; 0..1
    uint16_t empty_block;             // the dimension's empty block, set by its owner; 0 none
    uint8_t random_tick_frequency;    // "random_tick_frequency", 3; 0..255
    int64_t reference_height;         // the dimension's "base_y", 0
    PhysicsClimateSampler climate_sampler; // null: no climate term
    void *climate_user;
    // Climate samples of a localised copy: one sample (region_size 0) or the
    // four corners (x0, z0), (x0 + size, z0), (x0, z0 + size), (x0 + size, z0 + size).
    float region_samples[4];
    int32_t region_x, region_z, region_size;
};

// The record with every default (no sampler, no empty block, no climate term).
PhysicsParams physics_params_default();
// Fills `params` from a dimension: first every default, then the keys of its
// "physics" object (numbers, integer or real; other kinds keep the default;
// out-of-range values are clamped as listed above, with a warning for values
// that are not finite as 32-bit floats) and the reference height from its
// "base_y". A null dimension, or one without a "physics" object, gives the
// defaults (with its base_y). The sampler and empty block are left unset.
void physics_params_from_dimension(const WorldDimension *dimension, PhysicsParams *params);
// A copy of `params` holding one climate sample at (x, z) (0 without a
// sampler) and region size 0.
void physics_params_at(const PhysicsParams *params, double x, double z, PhysicsParams *out);
// A copy holding the climate at the four corners of the square (x0, z0) ..
// (x0 + size, z0 + size); a size of 0 or less, or no sampler, stores a single
// sample at (x0, z0) and size 0.
void physics_params_at_region(const PhysicsParams *params, int32_t x0, int32_t z0, int32_t size, PhysicsParams *out);
// Ambient temperature (K) and pressure (Pa) at a position of a localised
// copy: with d = reference height - y, temperature = temperature +
// temperature gradient * d + the climate term (the single sample, or the
// bilinear mix of the four corners), pressure = pressure + pressure gradient
// * d. Either output may be null.
void physics_ambient(const PhysicsParams *params, double x, double y, double z, double *temperature,
                     double *pressure);

// The melting and boiling points of matter with melting point `melting` and
// boiling point `boiling` (K at 101325 Pa; 0 or less: none) at `pressure`:
// with r = pressure / 101325 (1e-5 at 1 Pa or less), melt = max(1, m (1 +
// 0.01 ln r)) or 1 without m, boil = max(1, b (1 + 0.1 ln r)) or 1e30 without b.
void physics_phase_points(double melting, double boiling, double pressure, double *melt, double *boil);
// Phase (0 solid, 1 liquid, 2 gas) of a block's matter at (temperature,
// pressure): null definitions, modeled and void blocks, and blocks with
// neither point are solid; else solid below the melting point, liquid up to
// the boiling point, gas above (physics_phase_points).
int physics_phase_for(const BlockDef *def, double temperature, double pressure);
// Phase of the dimension's empty block at the ambient conditions of (x, y, z)
// of a localised copy; 0 when there is no empty block.
int physics_empty_phase(const PhysicsParams *params, double x, double y, double z);
