// worldgen_internal: the Worldgen record and the helpers that the definition
// side (worldgen.cpp: creation, candidates, column values, picking, queries)
// and the chunk fill (worldgen_fill.cpp) share. Not for other modules.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "defs/blocks.h"
#include "physics/physics.h"
#include "world/chunk.h"
#include "worldgen/noise.h"
#include "worldgen/worldgen.h"
#include "worldgen/worldgen_batch.h"
#include "worldgen/worldgen_expr.h"

namespace worldgen_detail {

constexpr int SELECTION_BINS = 4096;
constexpr int LAYERS_MAX = 16;
constexpr int STRATA_LISTS = 3; // solid, fluid, gases
constexpr uint64_t ALL_LANES = ~0ull;

// Variables that hold per-cell noise (sampled at (x, y, z)).
constexpr uint64_t CELL_NOISE_BUILTINS =
    1ull << WORLDGEN_VAR_TUNNELS | 1ull << WORLDGEN_VAR_TUNNELS2 | 1ull << WORLDGEN_VAR_CAVERNS;
// Column channels the surface height may read.
constexpr uint64_t SURFACE_ALLOWED = 1ull << WORLDGEN_VAR_SEA_LEVEL | 1ull << WORLDGEN_VAR_CONTINENTALNESS |
                                     1ull << WORLDGEN_VAR_BASE | 1ull << WORLDGEN_VAR_EROSION |
                                     1ull << WORLDGEN_VAR_TEMPERATURE | 1ull << WORLDGEN_VAR_HUMIDITY |
                                     1ull << WORLDGEN_VAR_MOUNTAINS;

// Generation ranges of a candidate, in the block definition's order.
enum CandidateRange : int { RANGE_TEMPERATURE = 0, RANGE_HUMIDITY, RANGE_CONTINENTALNESS, RANGE_DEPTH };

struct Candidate {
    BlockWord word;      // id, reserved 255, phase at 288.15 K / 100000 Pa, fill 255 when liquid
    bool settings;       // the block's generation settings are enabled
    BlockRange ranges[4];
    double weight;       // > 0
    std::vector<const char *> climates; // interned
};

// A resolved block text; immutable once published.
struct CandidateList {
    std::vector<Candidate> items;
    bool any_settings = false;
    double total_weight = 0;
};

// A block text as written, and its current candidate list. The list pointer
// only ever moves from an empty list to a resolved one, under the worldgen's
// resolve mutex; lists are freed with the worldgen.
struct BlockSpec {
    std::string text;
    std::atomic<const CandidateList *> list{nullptr};
    std::atomic<uint64_t> tried_version{0}; // asset version of the last resolution
};

struct Layer {
    BlockSpec *bspec;
    int height; // 1..16
};

// A condition compiled whole (for scalar use) and split into its "&&"
// operands, cheap ones first (for column batches).
struct Condition {
    WorldgenExpr *expr = nullptr;
    WorldgenProgram whole{};
    std::vector<WorldgenProgram> conjuncts;
    uint32_t depth = 1; // deepest stack over the conjuncts
};

struct StratumRule {
    Condition condition;
    std::vector<const char *> climates; // interned; empty: no filter
    BlockSpec *block = nullptr;         // plain rule
    std::vector<Layer> layers;          // layered rule when not empty
};

struct Carver {
    Condition condition;
    std::vector<const char *> climates;
    BlockSpec *fill = nullptr; // null: the empty block
};

} // namespace worldgen_detail

struct Worldgen {
    std::string key;
    uint64_t seed = 0;
    uint16_t empty_block = 0;
    BlockWord empty_word = 0;

    std::vector<worldgen_detail::StratumRule> strata[worldgen_detail::STRATA_LISTS];
    std::vector<worldgen_detail::Carver> carvers;

    WorldgenVars *vars = nullptr;
    Noise *noises[WORLDGEN_VARS_MAX] = {};
    Noise *selection = nullptr;
    uint64_t per_column_mask = 0;     // custom channels sampled once per column
    uint64_t custom_cell_mask = 0;    // custom channels sampled per cell
    uint64_t cell_noise_mask = 0;     // every variable whose value needs per-cell noise
    float cdf[worldgen_detail::SELECTION_BINS + 1] = {};

    WorldgenExpr *surface = nullptr;
    uint64_t surface_mask = 0;        // allowed variables the surface expression reads
    double sea_level = 16, continental_amplitude = 0, base_amplitude = 0, cave_amplitude = 0, temperature_lapse = 0;

    uint64_t used_mask = 0;
    bool per_cell = false, selection_on = false, layers_on = false, climate_filters = false;

    PhysicsParams physics{};
    ClimateMap *climate_map = nullptr;

    // Block specs (stable addresses) and every candidate list ever published.
    std::vector<std::unique_ptr<worldgen_detail::BlockSpec>> specs;
    std::mutex resolve_mutex;
    std::vector<std::unique_ptr<worldgen_detail::CandidateList>> lists;

    ~Worldgen();
};

namespace worldgen_detail {

// The channel values of a column that the surface and cells read: index by
// variable (continentalness, base, erosion, temperature, humidity, mountains
// and per-column custom channels; sea_level too). `have` marks sampled ones.
struct ColumnValues {
    double x, z;
    double v[WORLDGEN_VARS_MAX];
    uint64_t have;
    double h; // surface height
};

// Starts a column at (x, z) and computes its surface height.
void column_begin(const Worldgen *wg, double x, double z, ColumnValues *col);
// The column channel `var` (sampled at (x, 0, z) on first use; 0 when the
// variable has no column meaning or no noise).
double column_channel(const Worldgen *wg, ColumnValues *col, int var);

// The current candidate list of a bspec, resolved again when it is empty and
// the assets have changed since the last try. Never null.
const CandidateList &spec_candidates(const Worldgen *wg, BlockSpec *bspec);

// What picking a block for one cell needs besides the rule.
struct CellInputs {
    double x, y, z;      // world cell
    double temperature;  // the cell's climate temperature variable
    double humidity, continentalness, depth;
    double ambient_t;    // ambient temperature (K)
    double pressure;     // ambient pressure (Pa), raw
    int32_t climate;     // -1: none
};

// Phase of a block at the cell's ambient conditions; `raw` uses the raw
// pressure, otherwise 101325 Pa stands in for a pressure not above 0. The
// chunk fill caches the melting and boiling points per height.
struct PhaseSource {
    virtual int phase(uint16_t block, const CellInputs &in, bool raw) const = 0;
};
// The direct rule (no cache).
struct DirectPhase final : PhaseSource {
    int phase(uint16_t block, const CellInputs &in, bool raw) const override;
};

// Candidate of `list` for the cell (0 for an empty list); the selection
// noise is sampled only when the list has two or more entries.
BlockWord candidate_pick(const Worldgen *wg, const CandidateList &list, const CellInputs &in);
// `word` with the phase of its block at the cell; fill 255 when liquid.
BlockWord word_rephase(BlockWord word, const CellInputs &in, const PhaseSource &phases, bool raw);
// Applies a rule whose condition holds: the cell's descriptor (void when the
// rule yields nothing).
void rule_apply(const Worldgen *wg, const StratumRule &rule, const CellInputs &in, const PhaseSource &phases,
                CellDesc *out);
// The carved form of a cell: the carver's fill, else the empty word re-phased
// at the raw pressure (void without an empty block).
void carve_apply(const Worldgen *wg, const Carver &carver, const CellInputs &in, const PhaseSource &phases,
                 CellDesc *out);
// Whether a filter (climate keys) passes for a cell's climate.
bool climate_passes(const Worldgen *wg, const std::vector<const char *> &climates, int32_t climate);

// The climate of the chunk column holding (x, z), -1 without a climate map.
int32_t climate_at(const Worldgen *wg, double x, double z);

} // namespace worldgen_detail
