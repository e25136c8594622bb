// worldgen: the terrain generator of a dimension. A Worldgen is built once
// from a generator definition (a JSON asset: surface model, noise channels,
// three ordered strata lists, carvers, placed features) and a world seed, and
// then fills new chunks, answers surface heights, summarises columns for
// distant-terrain maps and reports noise values to the climate code.
//
// Ownership: worldgen_create returns a Worldgen the caller frees with
// worldgen_destroy (after every generation job has finished). It owns its
// noises, expressions and candidate lists.
// Threads: set-up (worldgen_ambient_set, worldgen_climate_map_set) happens
// before generation starts, on one thread. After that a Worldgen is shared
// read-only: any number of threads may fill different chunks and sample at
// once. The only state that changes is a candidate list that resolved to
// nothing at creation (a tag not loaded yet): it is resolved again under a
// mutex and the new immutable list is published atomically, so readers never
// see a half-built list. Log lines use the category "Worldgen".
#pragma once

#include <cstdint>
#include <vector>

struct Chunk;
struct ClimateMap;
struct PacketHeightRegionData;
struct WorldDimension;
struct Worldgen;

// An item the features of a chunk want spawned in the world.
struct WorldgenItemSpawn {
    int32_t x, y, z;
    char item[128]; // item key
    uint32_t count;
};

// Builds the generator of definition `definition_key` (a JSON asset key) for
// world seed `seed`; `empty_block` is the dimension's empty block id (0:
// none). Null, with the error "Worldgen definition '%s' not found", when the
// key or its asset is missing (or memory fails). Definition errors are warned
// about and skipped, never fatal. Until worldgen_ambient_set is called the
// ambient model is the default one (288.15 K and 100000 Pa everywhere).
Worldgen *worldgen_create(const char *definition_key, uint64_t seed, uint16_t empty_block);
// Frees the generator; nothing for null. No other call may be running.
void worldgen_destroy(Worldgen *worldgen);

// Sets the ambient model: the physics parameters of `dimension` (temperature
// and pressure at its base_y and their gradients) plus `climate_delta`, which
// adds the live climate offset (K) at a column (null: none; `data` is passed
// back). Set-up only: not while chunks are being generated.
void worldgen_ambient_set(Worldgen *worldgen, const WorldDimension *dimension,
                          double (*climate_delta)(void *data, double x, double z), void *data);
// Sets the climate map (borrowed; null: none). Without one, no cell has a
// climate: "in_climate" filters never match and candidates that list climates
// are never eligible. Set-up only.
void worldgen_climate_map_set(Worldgen *worldgen, ClimateMap *map);
// The climate id of the column's chunk column, or -1 without a climate map.
int32_t worldgen_climate_id(const Worldgen *worldgen, double x, double z);

// Fills `chunk`, fresh from chunk_create, in place: strata, carvers, placed
// features, empty cells with the empty block, wet marks under wetting
// liquids. Items the features want spawned are appended to `spawns` (may be
// null). False for null arguments or when the chunk refuses a write (memory).
// Thread-safe for different chunks.
bool worldgen_chunk_fill(const Worldgen *worldgen, Chunk *chunk, std::vector<WorldgenItemSpawn> *spawns);
// The surface height of column (x, z) (surface expression or linear model);
// 0 for null.
double worldgen_surface_y(const Worldgen *worldgen, double x, double z);
// Fills the samples of region (rx, rz) (columns rx*64 .. rx*64+63, likewise z)
// at spacing `step`, which must divide 64 and give at most 16 samples a row
// (4 gives the 16 x 16 of the packet): sample i*16 + j is the column
// (rx*64 + j*step + step/2, rz*64 + i*step + step/2). Sets region x, region z
// and step, leaves the dimension field alone; other steps give all-zero samples.
void worldgen_height_region_sample(const Worldgen *worldgen, int32_t rx, int32_t rz, uint8_t step,
                                   PacketHeightRegionData *out);
// The top sample of column (x, z): the cover (what lies at sea level over a
// drowned ground) when there is one, else the ground. `y` gets the first cell
// above it. False (block 0, phase 0, y the ground height) when neither holds a
// non-gas block.
bool worldgen_surface_sample(const Worldgen *worldgen, double x, double z, int32_t *y, uint16_t *block,
                             uint8_t *phase);
// The climate temperature (temperature channel - lapse * (y - sea level)) and
// humidity channel at column (x, z). Zeros for null.
void worldgen_climate_sample(const Worldgen *worldgen, double x, double y, double z, double *temperature,
                             double *humidity);
// Temperature, humidity, continentalness and erosion channel values of column
// (x, z) into out[0..3]; false (zeros) for null.
bool worldgen_column_noise(const Worldgen *worldgen, double x, double z, double out[4]);
// The ambient temperature (K) of the cell at (x, y, z) under the ambient model.
double worldgen_ambient_at(const Worldgen *worldgen, double x, double y, double z);
// The empty block id given at creation.
uint16_t worldgen_empty_def(const Worldgen *worldgen);
