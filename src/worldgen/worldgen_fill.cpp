// worldgen_fill: filling one chunk.
//
// Uniform definitions (conditions read only current_y and sea_level; no
// selection, layers or climate filters) take the layer path: one evaluation
// per height, carvers included. Otherwise:
//   1. Every column's surface height is computed (channels sampled once per
//      column, and only when something reads them). Each "&&" operand of each
//      rule and carver is bounded over the whole chunk: one that fails
//      everywhere drops its rule, one that holds everywhere is skipped. When
//      that settles every cell (sky, deep rock) the columns are not visited.
//   2. Each column is evaluated as a batch of 64 lanes (one per height): the
//      rules in order over the lanes still undecided, each operand first
//      bounded over the run of lanes in question, then evaluated over the
//      smallest run that covers the rest; per-cell noise is sampled only for
//      the lanes an operand still needs. Carvers likewise over picked lanes.
// The bounds are sound (worldgen_batch.h), so the result is the same as
// evaluating every cell. Cells are collected as indices into a local palette
// and written at the end in the chunk's own order, so a chunk of one
// descriptor stays uniform. Then placed features, the empty block in any
// cell left void, and wet marks under wetting liquids.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

#include "world/block_edit.h"
#include "worldgen/worldgen_internal.h"

using namespace worldgen_detail;

namespace {

constexpr int N = CHUNK_SIZE;
constexpr uint32_t COLUMNS = N * N;

// -- Phases by height ----------------------------------------------------------------------------

// Melting and boiling points of each block met in the chunk, per local
// height (the ambient pressure depends on the height only). Gives exactly
// physics_phase_for at the cell's ambient temperature.
class ChunkPhases final : public PhaseSource {
  public:
    struct Entry {
        uint16_t block;
        bool always_solid;
        double melt[2][N], boil[2][N]; // [raw pressure?][local y]
    };

    ChunkPhases(double origin_y, const double *pressure) : origin_y_(origin_y), pressure_(pressure) {}

    const Entry &entry(uint16_t block) const {
        for (const Entry &e : entries_)
            if (e.block == block) return e;
        Entry e{};
        e.block = block;
        const BlockDef *def = blocks_def_by_id(block);
        e.always_solid = !def || def->render_kind != BLOCK_KIND_CUBE || (def->melting_point <= 0 && def->boiling_point <= 0);
        if (!e.always_solid)
            for (int y = 0; y < N; y++) {
                double p = pressure_[y];
                physics_phase_points(def->melting_point, def->boiling_point, p, &e.melt[1][y], &e.boil[1][y]);
                physics_phase_points(def->melting_point, def->boiling_point, p > 0 ? p : 101325.0, &e.melt[0][y],
                                     &e.boil[0][y]);
            }
        entries_.push_back(e);
        return entries_.back();
    }

    static int phase_of(const Entry &e, int y, double t, bool raw) {
        if (e.always_solid) return BLOCK_PHASE_SOLID;
        if (t < e.melt[raw][y]) return BLOCK_PHASE_SOLID;
        return t <= e.boil[raw][y] ? BLOCK_PHASE_LIQUID : BLOCK_PHASE_GAS;
    }

    int phase(uint16_t block, const CellInputs &in, bool raw) const override {
        int y = (int)(in.y - origin_y_);
        if (y < 0 || y >= N) return DirectPhase().phase(block, in, raw);
        return phase_of(entry(block), y, in.ambient_t, raw);
    }

  private:
    double origin_y_;
    const double *pressure_;
    mutable std::deque<Entry> entries_; // few blocks per chunk; references stay valid
};

// -- Local palette ---------------------------------------------------------------------------------

bool desc_equal(const CellDesc &a, const CellDesc &b) {
    if (a.word != b.word || a.strata_count != b.strata_count) return false;
    for (int i = 0; i < a.strata_count; i++)
        if (a.strata[i].block_id != b.strata[i].block_id || a.strata[i].top != b.strata[i].top ||
            a.strata[i].phase != b.strata[i].phase)
            return false;
    return true;
}

uint64_t desc_hash(const CellDesc &d) {
    uint64_t h = d.word * 0x9E3779B97F4A7C15ull ^ d.strata_count;
    for (int i = 0; i < d.strata_count; i++) {
        uint32_t s = (uint32_t)d.strata[i].block_id | (uint32_t)d.strata[i].top << 16 | (uint32_t)d.strata[i].phase << 24;
        h = (h ^ s) * 0xC2B2AE3D27D4EB4Full;
    }
    return h ^ (h >> 29);
}

// The distinct descriptors of the chunk being generated; index 0 is void.
class LocalPalette {
  public:
    LocalPalette() : table_(1024, 0) {
        CellDesc v{};
        descs_.push_back(v);
    }
    // Index of `d`, added when new; 0 (void) when the chunk palette limit is reached.
    uint16_t intern(const CellDesc &d) {
        if (!d.strata_count && d.word == last_word_) return last_index_;
        if (!block_word_block_id(d.word) && !d.strata_count && d.word == 0) return 0;
        size_t mask = table_.size() - 1;
        for (size_t slot = desc_hash(d) & mask;; slot = (slot + 1) & mask) {
            uint32_t at = table_[slot];
            if (!at) break;
            if (desc_equal(descs_[at - 1], d)) return remember(d, (uint16_t)(at - 1));
        }
        if (descs_.size() >= CHUNK_PALETTE_MAX) return 0;
        descs_.push_back(d);
        uint16_t index = (uint16_t)(descs_.size() - 1);
        if (descs_.size() * 2 > table_.size()) rehash();
        else insert(index);
        return remember(d, index);
    }
    const std::vector<CellDesc> &descs() const { return descs_; }

  private:
    uint16_t remember(const CellDesc &d, uint16_t index) {
        if (!d.strata_count) {
            last_word_ = d.word;
            last_index_ = index;
        }
        return index;
    }
    void insert(uint16_t index) {
        size_t mask = table_.size() - 1;
        size_t slot = desc_hash(descs_[index]) & mask;
        while (table_[slot])
            slot = (slot + 1) & mask;
        table_[slot] = index + 1u;
    }
    void rehash() {
        table_.assign(table_.size() * 2, 0);
        for (size_t i = 0; i < descs_.size(); i++)
            insert((uint16_t)i);
    }
    std::vector<CellDesc> descs_;
    std::vector<uint32_t> table_;
    BlockWord last_word_ = 0;
    uint16_t last_index_ = 0;
};

// -- One chunk --------------------------------------------------------------------------------------

class ChunkFill {
  public:
    ChunkFill(const Worldgen *wg, ChunkPos pos, uint16_t *cells, std::vector<ColumnValues> &columns)
        : wg_(wg), ox_((double)((int64_t)pos.x * N)), oy_((double)((int64_t)pos.y * N)),
          oz_((double)((int64_t)pos.z * N)), phases_(oy_, pressure_), cells_(cells), columns_(columns) {
        PhysicsParams flat = wg->physics;
        flat.region_size = 0;
        flat.region_samples[0] = 0;
        for (int y = 0; y < N; y++) {
            // The ambient model without its climate term, by height: the climate
            // term is added per column (same sums as physics_ambient).
            double d = (double)flat.reference_height - (oy_ + y);
            base_t_[y] = (double)flat.temperature + (double)flat.temperature_gradient * d;
            pressure_[y] = (double)flat.pressure + (double)flat.pressure_gradient * d;
        }
        climate_ = climate_at(wg, ox_, oz_);
        uint32_t depth = 1;
        for (const auto &list : wg->strata)
            for (const StratumRule &r : list)
                depth = std::max(depth, r.condition.depth);
        for (const Carver &c : wg->carvers)
            depth = std::max(depth, c.condition.depth);
        stack_.resize((size_t)depth * WORLDGEN_LANES);
        interval_stack_.resize(depth);
        for (int v = 0; v < WORLDGEN_VARS_MAX; v++)
            ptr_[v] = vals_[v];
    }

    void run_fast();
    void run_columns();
    const LocalPalette &palette() const { return palette_; }

  private:
    // -- Column state
    void column_start(int x, int z);
    void ensure(uint64_t mask, uint64_t lanes);
    void ensure_ambient();
    uint64_t condition_lanes(const Condition &c, const int8_t *decided, uint64_t lanes);
    uint64_t conjunct_lanes(const WorldgenProgram &p, uint64_t lanes, int splits);
    void bounds(uint64_t mask, int first, int last);
    void columns_prepare();
    bool chunk_settled();
    void chunk_bounds(uint64_t mask);
    void decide(const Condition &c, std::vector<int8_t> *out);
    CellInputs inputs(int lane);
    void strata_pick(uint64_t *picked);
    void plain_single(BlockWord word, uint64_t lanes);
    void carve(uint64_t picked);

    const Worldgen *wg_;
    double ox_, oy_, oz_;
    double base_t_[N], pressure_[N];
    ChunkPhases phases_;
    LocalPalette palette_;
    uint16_t *cells_; // [column * 64 + y], column = z * 64 + x
    int32_t climate_;
    std::vector<double> stack_;
    std::vector<WorldgenInterval> interval_stack_;
    WorldgenInterval bounds_[WORLDGEN_VARS_MAX];

    std::vector<ColumnValues> &columns_;  // pass 1: every column's values (thread scratch)
    std::vector<double> climate_t_;       // climate term per column, when the ambient variable is read
    // Per rule (solid, fluid, gases in order) and per carver: each conjunct
    // decided for the whole chunk (1 holds, 0 fails, -1 per column).
    std::vector<std::vector<int8_t>> rule_decided_, carver_decided_;
    ColumnValues col_{};
    int column_ = 0;
    bool ambient_ready_ = false;
    double ambient_t_[N];
    alignas(64) double vals_[WORLDGEN_VARS_MAX][N];
    const double *ptr_[WORLDGEN_VARS_MAX];
    uint64_t have_[WORLDGEN_VARS_MAX];
    double out_[N];
    CellDesc lane_[N];
};

void ChunkFill::column_start(int x, int z) {
    column_ = z * N + x;
    col_ = columns_[column_];
    ambient_ready_ = false;
    std::fill(std::begin(have_), std::end(have_), 0);
}

void ChunkFill::ensure_ambient() {
    if (ambient_ready_) return;
    double t;
    if (!climate_t_.empty()) {
        t = climate_t_[column_];
    } else {
        PhysicsParams local;
        physics_params_at(&wg_->physics, col_.x, col_.z, &local);
        t = local.region_samples[0];
    }
    for (int i = 0; i < N; i++)
        ambient_t_[i] = base_t_[i] + t;
    ambient_ready_ = true;
}

// Computes the variables of `mask` for `lanes` (a column value or a linear
// one for all lanes at once, per-cell noise only for the lanes asked).
void ChunkFill::ensure(uint64_t mask, uint64_t lanes) {
    for (uint64_t m = mask; m; m &= m - 1) {
        int v = __builtin_ctzll(m);
        uint64_t missing = lanes & ~have_[v];
        if (!missing) continue;
        double *out = vals_[v];
        double h = col_.h;
        switch (v) {
        case WORLDGEN_VAR_CURRENT_Y:
            for (int i = 0; i < N; i++)
                out[i] = oy_ + i;
            missing = ALL_LANES;
            break;
        case WORLDGEN_VAR_SURFACE:
            std::fill(out, out + N, h);
            missing = ALL_LANES;
            break;
        case WORLDGEN_VAR_DEPTH:
            for (int i = 0; i < N; i++)
                out[i] = h - (oy_ + i);
            missing = ALL_LANES;
            break;
        case WORLDGEN_VAR_DENSITY:
            if (wg_->cave_amplitude != 0) {
                ensure(1ull << WORLDGEN_VAR_TUNNELS, missing);
                const double *t = vals_[WORLDGEN_VAR_TUNNELS];
                for (uint64_t l = missing; l; l &= l - 1) {
                    int i = __builtin_ctzll(l);
                    out[i] = h - (oy_ + i) + t[i] * wg_->cave_amplitude;
                }
            } else {
                for (int i = 0; i < N; i++)
                    out[i] = h - (oy_ + i);
                missing = ALL_LANES;
            }
            break;
        case WORLDGEN_VAR_TEMPERATURE: {
            double t = column_channel(wg_, &col_, v);
            for (int i = 0; i < N; i++)
                out[i] = t - ((oy_ + i) - wg_->sea_level) * wg_->temperature_lapse;
            missing = ALL_LANES;
            break;
        }
        case WORLDGEN_VAR_MOUNTAINS:
            std::fill(out, out + N, 0.0);
            missing = ALL_LANES;
            break;
        case WORLDGEN_VAR_AMBIENT_TEMPERATURE:
            ensure_ambient();
            std::copy(ambient_t_, ambient_t_ + N, out);
            missing = ALL_LANES;
            break;
        default:
            if ((wg_->cell_noise_mask >> v) & 1) {
                const Noise *noise = wg_->noises[v];
                for (uint64_t l = missing; l; l &= l - 1) {
                    int i = __builtin_ctzll(l);
                    out[i] = noise ? noise_get(noise, col_.x, oy_ + i, col_.z) : 0.0;
                }
            } else {
                std::fill(out, out + N, column_channel(wg_, &col_, v));
                missing = ALL_LANES;
            }
            break;
        }
        have_[v] |= missing;
    }
}

// Bounds of the variables of `mask` over lanes first..last: per-cell noise
// lies in [-1, 1]; every other variable is constant or monotone along the
// column, so its values at the two ends bound it.
void ChunkFill::bounds(uint64_t mask, int first, int last) {
    constexpr uint64_t lanes_all = ALL_LANES;
    for (uint64_t m = mask; m; m &= m - 1) {
        int v = __builtin_ctzll(m);
        if (v == WORLDGEN_VAR_DENSITY && wg_->cave_amplitude != 0) {
            // (h - y) + tunnels * amplitude with |tunnels| <= 1, widened.
            double a = std::fabs(wg_->cave_amplitude) * 1.01;
            double top = col_.h - (oy_ + last), bottom = col_.h - (oy_ + first);
            bounds_[v] = WorldgenInterval{top - a, bottom + a, !(std::isfinite(top - a) && std::isfinite(bottom + a))};
            continue;
        }
        if ((wg_->cell_noise_mask >> v) & 1) {
            bounds_[v] = WorldgenInterval{-1, 1, false};
            continue;
        }
        ensure(1ull << v, lanes_all);
        double a = vals_[v][first], b = vals_[v][last];
        double lo = std::min(a, b), hi = std::max(a, b);
        bounds_[v] = WorldgenInterval{lo, hi, !(std::isfinite(lo) && std::isfinite(hi))};
    }
}

// The lanes of `lanes` where conjunct `p` holds: decided by bounds where
// they can (halving runs that do not read per-cell noise up to twice), the
// rest evaluated over the smallest run of lanes that covers them.
uint64_t ChunkFill::conjunct_lanes(const WorldgenProgram &p, uint64_t lanes, int splits) {
    if (!lanes) return 0;
    int first = __builtin_ctzll(lanes), last = 63 - __builtin_clzll(lanes);
    bounds(p.used_mask, first, last);
    int truth = worldgen_interval_truth(worldgen_batch_interval(p, bounds_, interval_stack_.data()));
    if (truth == 1) return lanes;
    if (truth == 0) return 0;
    if (splits > 0 && last - first >= 8 && !(p.used_mask & wg_->cell_noise_mask)) {
        int mid = (first + last) / 2;
        uint64_t low = lanes & (~0ull >> (63 - mid));
        return conjunct_lanes(p, low, splits - 1) | conjunct_lanes(p, lanes & ~low, splits - 1);
    }
    ensure(p.used_mask, lanes);
    worldgen_batch_run(p, ptr_, out_, stack_.data(), first, last + 1);
    uint64_t pass = 0;
    for (int i = first; i <= last; i++)
        pass |= (uint64_t)(out_[i] != 0) << i;
    return lanes & pass;
}

uint64_t ChunkFill::condition_lanes(const Condition &c, const int8_t *decided, uint64_t lanes) {
    for (size_t k = 0; k < c.conjuncts.size() && lanes; k++)
        if (decided[k] != 1) lanes = conjunct_lanes(c.conjuncts[k], lanes, 1);
    return lanes;
}

CellInputs ChunkFill::inputs(int lane) {
    ensure_ambient();
    constexpr uint64_t settings_vars = 1ull << WORLDGEN_VAR_TEMPERATURE | 1ull << WORLDGEN_VAR_HUMIDITY |
                                       1ull << WORLDGEN_VAR_CONTINENTALNESS | 1ull << WORLDGEN_VAR_DEPTH;
    uint64_t bit = 1ull << lane;
    if (wg_->used_mask & settings_vars) ensure(wg_->used_mask & settings_vars, bit);
    CellInputs in;
    in.x = col_.x;
    in.y = oy_ + lane;
    in.z = col_.z;
    in.temperature = (have_[WORLDGEN_VAR_TEMPERATURE] & bit) ? vals_[WORLDGEN_VAR_TEMPERATURE][lane] : 0;
    in.humidity = (have_[WORLDGEN_VAR_HUMIDITY] & bit) ? vals_[WORLDGEN_VAR_HUMIDITY][lane] : 0;
    in.continentalness = (have_[WORLDGEN_VAR_CONTINENTALNESS] & bit) ? vals_[WORLDGEN_VAR_CONTINENTALNESS][lane] : 0;
    in.depth = (have_[WORLDGEN_VAR_DEPTH] & bit) ? vals_[WORLDGEN_VAR_DEPTH][lane] : col_.h - in.y;
    in.ambient_t = ambient_t_[lane];
    in.pressure = pressure_[lane];
    in.climate = climate_;
    return in;
}

// A plain rule of one candidate: only the phase varies along the column.
void ChunkFill::plain_single(BlockWord word, uint64_t lanes) {
    ensure_ambient();
    const ChunkPhases::Entry &e = phases_.entry(block_word_block_id(word));
    for (uint64_t l = lanes; l; l &= l - 1) {
        int i = __builtin_ctzll(l);
        int phase = ChunkPhases::phase_of(e, i, ambient_t_[i], false);
        BlockWord w = block_word_with_phase(word, (uint8_t)phase);
        lane_[i].word = phase == BLOCK_PHASE_LIQUID ? block_word_with_fill(w, 255) : w;
        lane_[i].strata_count = 0;
    }
}

// Runs the strata lists over the column; `picked` gets the lanes that hold a block.
void ChunkFill::strata_pick(uint64_t *picked) {
    uint64_t undecided = ALL_LANES;
    size_t r = 0;
    for (const auto &list : wg_->strata)
        for (const StratumRule &rule : list) {
            const std::vector<int8_t> &decided = rule_decided_[r++];
            if (!undecided) break;
            if (decided.empty()) continue; // fails in the whole chunk
            uint64_t hit = condition_lanes(rule.condition, decided.data(), undecided);
            if (!hit) continue;
            undecided &= ~hit;
            const CandidateList *single = nullptr;
            if (rule.layers.empty()) {
                const CandidateList &l = spec_candidates(wg_, rule.block);
                if (l.items.size() == 1) single = &l;
            }
            if (single) {
                plain_single(single->items[0].word, hit);
            } else {
                for (uint64_t l = hit; l; l &= l - 1) {
                    int i = __builtin_ctzll(l);
                    rule_apply(wg_, rule, inputs(i), phases_, &lane_[i]);
                }
            }
        }
    uint64_t p = 0;
    for (int i = 0; i < N; i++)
        if (!(undecided >> i & 1) && (lane_[i].word || lane_[i].strata_count)) p |= 1ull << i;
    for (uint64_t l = ~p; l; l &= l - 1) {
        int i = __builtin_ctzll(l);
        lane_[i].word = 0;
        lane_[i].strata_count = 0;
    }
    *picked = p;
}

void ChunkFill::carve(uint64_t picked) {
    for (size_t k = 0; k < wg_->carvers.size(); k++) {
        const Carver &carver = wg_->carvers[k];
        const std::vector<int8_t> &decided = carver_decided_[k];
        if (!picked) break;
        if (decided.empty()) continue;
        uint64_t hit = condition_lanes(carver.condition, decided.data(), picked);
        picked &= ~hit;
        for (uint64_t l = hit; l; l &= l - 1) {
            int i = __builtin_ctzll(l);
            carve_apply(wg_, carver, inputs(i), phases_, &lane_[i]);
        }
    }
}

// Pass 1: the values of every column (surface height and the column
// channels the definition reads), and what each condition does over the
// whole chunk.
void ChunkFill::columns_prepare() {
    if (columns_.size() < COLUMNS) columns_.resize(COLUMNS);
    bool climate = (wg_->used_mask >> WORLDGEN_VAR_AMBIENT_TEMPERATURE & 1) && wg_->physics.climate_sampler;
    if (climate) climate_t_.resize(COLUMNS);
    for (int z = 0; z < N; z++)
        for (int x = 0; x < N; x++) {
            ColumnValues &c = columns_[z * N + x];
            column_begin(wg_, ox_ + x, oz_ + z, &c);
            if (climate) {
                PhysicsParams local;
                physics_params_at(&wg_->physics, c.x, c.z, &local);
                climate_t_[z * N + x] = local.region_samples[0];
            }
        }
    for (const auto &list : wg_->strata)
        for (const StratumRule &rule : list) {
            rule_decided_.emplace_back();
            if (rule.climates.empty() || climate_passes(wg_, rule.climates, climate_))
                decide(rule.condition, &rule_decided_.back());
        }
    for (const Carver &carver : wg_->carvers) {
        carver_decided_.emplace_back();
        if (carver.climates.empty() || climate_passes(wg_, carver.climates, climate_))
            decide(carver.condition, &carver_decided_.back());
    }
}

// Bounds of the variables of `mask` over every cell of the chunk.
void ChunkFill::chunk_bounds(uint64_t mask) {
    auto range = [&](auto get) {
        double lo = INFINITY, hi = -INFINITY;
        for (ColumnValues &c : columns_) {
            double v = get(c);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        return WorldgenInterval{lo, hi, !(std::isfinite(lo) && std::isfinite(hi))};
    };
    WorldgenInterval h = range([](ColumnValues &c) { return c.h; });
    double y0 = oy_, y1 = oy_ + (N - 1);
    for (uint64_t m = mask; m; m &= m - 1) {
        int v = __builtin_ctzll(m);
        WorldgenInterval &b = bounds_[v];
        switch (v) {
        case WORLDGEN_VAR_CURRENT_Y: b = WorldgenInterval{y0, y1, false}; break;
        case WORLDGEN_VAR_SURFACE: b = h; break;
        case WORLDGEN_VAR_SEA_LEVEL: b = WorldgenInterval{wg_->sea_level, wg_->sea_level, false}; break;
        case WORLDGEN_VAR_DEPTH:
        case WORLDGEN_VAR_DENSITY: {
            double a = v == WORLDGEN_VAR_DENSITY ? std::fabs(wg_->cave_amplitude) * 1.01 : 0;
            b = WorldgenInterval{h.lo - y1 - a, h.hi - y0 + a, h.unknown};
            b.unknown = b.unknown || !(std::isfinite(b.lo) && std::isfinite(b.hi));
            break;
        }
        case WORLDGEN_VAR_TEMPERATURE: {
            WorldgenInterval t = range([this](ColumnValues &c) { return column_channel(wg_, &c, WORLDGEN_VAR_TEMPERATURE); });
            double d0 = (y0 - wg_->sea_level) * wg_->temperature_lapse, d1 = (y1 - wg_->sea_level) * wg_->temperature_lapse;
            b = WorldgenInterval{t.lo - std::max(d0, d1), t.hi - std::min(d0, d1), t.unknown};
            b.unknown = b.unknown || !(std::isfinite(b.lo) && std::isfinite(b.hi));
            break;
        }
        case WORLDGEN_VAR_MOUNTAINS: b = WorldgenInterval{0, 0, false}; break;
        case WORLDGEN_VAR_AMBIENT_TEMPERATURE: {
            double c_lo = 0, c_hi = 0;
            if (!climate_t_.empty()) c_lo = c_hi = climate_t_[0];
            for (double t : climate_t_) {
                c_lo = std::min(c_lo, t);
                c_hi = std::max(c_hi, t);
            }
            double lo = std::min(base_t_[0], base_t_[N - 1]), hi = std::max(base_t_[0], base_t_[N - 1]);
            b = WorldgenInterval{lo + c_lo, hi + c_hi, !(std::isfinite(lo + c_lo) && std::isfinite(hi + c_hi))};
            break;
        }
        default:
            if ((wg_->cell_noise_mask >> v) & 1)
                b = WorldgenInterval{-1, 1, false};
            else
                b = range([this, v](ColumnValues &c) { return column_channel(wg_, &c, v); });
            break;
        }
    }
}

// Each conjunct of `c` over the whole chunk; `out` stays empty when one fails everywhere.
void ChunkFill::decide(const Condition &c, std::vector<int8_t> *out) {
    std::vector<int8_t> decided(c.conjuncts.size());
    for (size_t k = 0; k < c.conjuncts.size(); k++) {
        chunk_bounds(c.conjuncts[k].used_mask);
        int truth = worldgen_interval_truth(worldgen_batch_interval(c.conjuncts[k], bounds_, interval_stack_.data()));
        if (truth == 0) return;
        decided[k] = (int8_t)truth;
    }
    *out = std::move(decided);
}

// Whether the bounds over the whole chunk already settle every cell: no rule
// can apply (every cell empty), or the first rule that can applies everywhere
// with one candidate in one phase and no carver can cut. Then every cell is
// written alike without visiting the columns.
bool ChunkFill::chunk_settled() {
    size_t r = 0;
    const StratumRule *first = nullptr;
    for (const auto &list : wg_->strata) {
        for (const StratumRule &rule : list) {
            if (!rule_decided_[r].empty()) {
                first = &rule;
                break;
            }
            r++;
        }
        if (first) break;
    }
    if (!first) return true; // cells_ is all void already
    for (int8_t d : rule_decided_[r])
        if (d != 1) return false;
    for (const std::vector<int8_t> &d : carver_decided_)
        if (!d.empty()) return false;
    if (!first->layers.empty()) return false;
    const CandidateList &list = spec_candidates(wg_, first->block);
    if (list.items.size() != 1) return false;
    BlockWord word = list.items[0].word;
    const ChunkPhases::Entry &e = phases_.entry(block_word_block_id(word));
    if (!e.always_solid) {
        // Solid at every height when the warmest cell is below the lowest melting point.
        if (wg_->physics.climate_sampler && climate_t_.empty()) return false;
        double climate_hi = climate_t_.empty() ? 0 : *std::max_element(climate_t_.begin(), climate_t_.end());
        double warmest = std::max(base_t_[0], base_t_[N - 1]) + climate_hi;
        for (int y = 0; y < N; y++)
            if (!(warmest < e.melt[0][y])) return false;
    }
    CellDesc d{};
    d.word = block_word_with_phase(word, BLOCK_PHASE_SOLID);
    uint16_t index = palette_.intern(d);
    std::fill(cells_, cells_ + CHUNK_CELLS, index);
    return true;
}

void ChunkFill::run_columns() {
    columns_prepare();
    if (chunk_settled()) return;
    for (int z = 0; z < N; z++)
        for (int x = 0; x < N; x++) {
            column_start(x, z);
            uint64_t picked;
            strata_pick(&picked);
            if (picked && !wg_->carvers.empty()) carve(picked);
            uint16_t *out = cells_ + ((size_t)z * N + x) * N;
            for (int y = 0; y < N; y++)
                out[y] = palette_.intern(lane_[y]);
        }
}

// Every cell of a height alike: the rules see current_y, sea_level and the
// ambient conditions at column (0, 0).
void ChunkFill::run_fast() {
    PhysicsParams local;
    physics_params_at(&wg_->physics, 0, 0, &local);
    DirectPhase direct;
    for (int y = 0; y < N; y++) {
        double v[WORLDGEN_VARS_MAX] = {};
        v[WORLDGEN_VAR_CURRENT_Y] = oy_ + y;
        v[WORLDGEN_VAR_SEA_LEVEL] = wg_->sea_level;
        CellInputs in{};
        in.y = oy_ + y;
        in.climate = climate_;
        physics_ambient(&local, 0, in.y, 0, &in.ambient_t, &in.pressure);
        CellDesc d{};
        bool decided = false;
        for (const auto &list : wg_->strata) {
            for (const StratumRule &rule : list)
                if (worldgen_expr_eval_bool(rule.condition.expr, v)) {
                    rule_apply(wg_, rule, in, direct, &d);
                    decided = true;
                    break;
                }
            if (decided) break;
        }
        // Carvers that read only the height carve whole layers too.
        if (d.word || d.strata_count)
            for (const Carver &carver : wg_->carvers)
                if (worldgen_expr_eval_bool(carver.condition.expr, v)) {
                    carve_apply(wg_, carver, in, direct, &d);
                    break;
                }
        uint16_t index = palette_.intern(d);
        for (uint32_t c = 0; c < COLUMNS; c++)
            cells_[(size_t)c * N + y] = index;
    }
}

// -- Writing the chunk ---------------------------------------------------------------------------------

// Writes the generated cells; local index 0 (no rule picked the cell) is
// written as the empty word. The most common descriptor becomes palette entry
// 0 of the fresh chunk (or fills it in one pass), then each row (fixed y and
// z, x running) gets its runs of the other descriptors, so the cells array is
// written in its own order.
bool cells_write(Chunk *chunk, const LocalPalette &palette, const uint16_t *cells, BlockWord empty_word) {
    const std::vector<CellDesc> &descs = palette.descs();
    CellDesc empty{};
    empty.word = empty_word;
    auto desc = [&](uint16_t i) -> const CellDesc & { return i ? descs[i] : empty; };
    // Counted by runs: neighbouring cells mostly agree, and one counter bumped
    // per cell would make every addition wait for the last.
    std::vector<uint32_t> histogram(descs.size(), 0);
    uint16_t run_value = cells[0];
    uint32_t run = 0;
    for (size_t i = 0; i < CHUNK_CELLS; i++) {
        if (cells[i] == run_value) {
            run++;
        } else {
            histogram[run_value] += run;
            run_value = cells[i];
            run = 1;
        }
    }
    histogram[run_value] += run;
    uint16_t common = (uint16_t)(std::max_element(histogram.begin(), histogram.end()) - histogram.begin());
    const CellDesc &base = desc(common);
    std::vector<uint16_t> map(descs.size(), 0);
    CellDesc entry0{};
    bool fresh = chunk_is_uniform(chunk) && chunk_palette_count(chunk) == 1 && chunk_palette_at(chunk, 0, &entry0) &&
                 !entry0.word && !entry0.strata_count;
    if (fresh && !base.strata_count && base.word) {
        if (!chunk_void_fill(chunk, base.word)) return false; // entry 0 becomes it
    } else if (base.word || base.strata_count) {
        int32_t index = chunk_palette_intern(chunk, &base);
        if (index < 0 || !chunk_box_fill(chunk, 0, 0, 0, N, N, N, (uint16_t)index)) return false;
        map[common] = (uint16_t)index;
    }
    if (histogram[common] == CHUNK_CELLS) return true;
    for (size_t i = 0; i < descs.size(); i++) {
        if (i == common || !histogram[i]) continue;
        int32_t index = chunk_palette_intern(chunk, &desc((uint16_t)i));
        if (index < 0) return false;
        map[i] = (uint16_t)index;
    }
    for (int z = 0; z < N; z++)
        for (int y = 0; y < N; y++) {
            const uint16_t *in = cells + (size_t)z * N * N + y; // x stride N
            int x = 0;
            while (x < N) {
                uint16_t v = in[(size_t)x * N];
                int end = x + 1;
                while (end < N && in[(size_t)end * N] == v)
                    end++;
                if (v != common && !chunk_box_fill(chunk, x, y, z, end, y + 1, z + 1, map[v])) return false;
                x = end;
            }
        }
    return true;
}

// -- Wetting --------------------------------------------------------------------------------------------

struct WetInfo {
    uint16_t wetting; // a wetting block the cell holds, 0 none
    bool can_get_wet; // the cell holds a block that can get wet
    bool passes;      // its word is a floodable solid: the liquid seeps on
};

WetInfo wet_info(const CellDesc &d) {
    WetInfo w{0, false, false};
    auto note = [&](uint16_t block) {
        uint16_t flags = blocks_sim_flags(block);
        if ((flags & BLOCK_FLAG_WETTING) && !w.wetting) w.wetting = block;
        if (flags & BLOCK_FLAG_CAN_GET_WET) w.can_get_wet = true;
    };
    uint16_t block = block_word_block_id(d.word);
    if (block) note(block);
    for (int i = 0; i < d.strata_count; i++)
        if (d.strata[i].block_id) note(d.strata[i].block_id);
    w.passes = block && block_word_phase(d.word) == BLOCK_PHASE_SOLID &&
               block_edit_is_floodable(block, block_word_shape(d.word));
    return w;
}

bool wetting_apply(Chunk *chunk) {
    uint32_t count = chunk_palette_count(chunk);
    const CellDesc *palette = chunk_palette_data(chunk);
    std::vector<WetInfo> info(count);
    bool any = false;
    for (uint32_t i = 0; i < count; i++) {
        info[i] = wet_info(palette[i]);
        any = any || info[i].wetting;
    }
    if (!any) return true;
    const uint16_t *cells = chunk_cells_data(chunk);
    std::vector<std::pair<uint32_t, uint16_t>> marks;
    // Every column at once, one layer at a time from the top, so the cells
    // are read in their own order.
    std::vector<uint16_t> carried(COLUMNS, 0);
    for (int y = N - 1; y >= 0; y--) {
        const uint32_t layer = (uint32_t)y * COLUMNS;
        for (uint32_t column = 0; column < COLUMNS; column++) {
            uint32_t index = layer + column;
            const WetInfo &w = info[cells ? cells[index] : 0];
            uint16_t &c = carried[column];
            if (w.wetting) {
                if (w.can_get_wet) marks.emplace_back(index, w.wetting);
                c = w.wetting;
            } else if (c) {
                if (w.can_get_wet) marks.emplace_back(index, c);
                if (!w.passes) c = 0;
            }
        }
    }
    // Ascending cell order appends to the sorted dynamics array.
    std::sort(marks.begin(), marks.end());
    for (const auto &[index, wet] : marks)
        if (!chunk_dynamics_set_wet(chunk, index, wet)) return false;
    return true;
}

bool palette_has_void(const Chunk *chunk) {
    const CellDesc *palette = chunk_palette_data(chunk);
    for (uint32_t i = 0, n = chunk_palette_count(chunk); i < n; i++)
        if (!block_word_block_id(palette[i].word) && !palette[i].strata_count) return true;
    return false;
}

// Placed features decorate the filled chunk here once they exist; until then
// there are none, and no item spawns.
void features_apply(const Worldgen *, Chunk *, std::vector<WorldgenItemSpawn> *) {}

} // namespace

bool worldgen_chunk_fill(const Worldgen *wg, Chunk *chunk, std::vector<WorldgenItemSpawn> *spawns) {
    if (!wg || !chunk) return false;
    thread_local std::vector<uint16_t> scratch;
    thread_local std::vector<ColumnValues> columns;
    scratch.assign(CHUNK_CELLS, 0);
    auto fill = std::make_unique<ChunkFill>(wg, chunk_pos_get(chunk), scratch.data(), columns);
    if (!wg->per_cell && !wg->selection_on && !wg->layers_on && !wg->climate_filters)
        fill->run_fast();
    else
        fill->run_columns();
    if (!cells_write(chunk, fill->palette(), scratch.data(), wg->empty_word)) return false;
    features_apply(wg, chunk, spawns);
    // Cells the features left void get the empty block as well.
    if (wg->empty_word && palette_has_void(chunk) && !chunk_void_fill(chunk, wg->empty_word)) return false;
    return wetting_apply(chunk);
}
