// worldgen: building a generator from its definition, candidate lists,
// column values, picking a cell's block, and the column queries (surface
// height, column summaries, climate and noise samples). The chunk fill is in
// worldgen_fill.cpp.
#include "worldgen/worldgen.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "defs/tags.h"
#include "engine/assets.h"
#include "engine/intern.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/rand.h"
#include "engine/string.h"
#include "net/packet_world.h"
#include "worldgen/worldgen_internal.h"

using namespace worldgen_detail;

namespace {

constexpr const char *LOG = "Worldgen";
// Tag references nest at most this deep below the tag named in the definition. A '#' entry that
// would go deeper is dropped with a warning, so tags that name each other in a loop cannot recurse
// forever.
constexpr int TAG_DEPTH_MAX = 8;
// The selection CDF sampler is seeded from the world seed XOR this constant, so the table depends
// only on the seed and the selection settings.
constexpr uint64_t SELECTION_CDF_SEED = 0x5E1EC7ED5E1EC7EDull;
// The number of pseudo-random points used to estimate the distribution of the selection noise.
// Each point adds 1/65536 to the CDF.
constexpr uint32_t SELECTION_CDF_POINTS = 65536;
// Fixed reference temperature and pressure. Candidate and empty-block words get their placed phase
// under these conditions, and word_rephase later recomputes the phase for the actual cell.
constexpr double RESOLVE_TEMPERATURE = 288.15;
constexpr double RESOLVE_PRESSURE = 100000.0;

// Seed constants of the built-in channels, by variable index.
struct BuiltinChannel {
    // Index into Worldgen::noises and the variable table.
    int var;
    // XORed with the world seed, then truncated to 32 bits, to seed this channel's noise.
    uint64_t salt;
};
// Only the variables listed here can take a noise channel under their own name. Other built-in
// names are derived values and are refused in noise_channels_parse. Tunnels has salt 0, so it is
// seeded with the low 32 bits of the world seed itself.
constexpr BuiltinChannel BUILTIN_CHANNELS[] = {
    {WORLDGEN_VAR_CONTINENTALNESS, 0x1A2B3C4D}, {WORLDGEN_VAR_BASE, 0x2B3C4D5E},
    {WORLDGEN_VAR_EROSION, 0x3C4D5E6F},         {WORLDGEN_VAR_TEMPERATURE, 0x4D5E6F70},
    {WORLDGEN_VAR_HUMIDITY, 0x5E6F7081},        {WORLDGEN_VAR_TUNNELS, 0},
    {WORLDGEN_VAR_TUNNELS2, 0x6F708192},        {WORLDGEN_VAR_MOUNTAINS, 0x708192A3},
    {WORLDGEN_VAR_CAVERNS, 0x8192A3B4},
};
// Salt for the block_selection noise that candidate_pick samples.
constexpr uint64_t SELECTION_SALT = 0x51ED2701;

// -- JSON helpers ------------------------------------------------------------------------------

const Json *member(const Json *object, const char *key) {
    // A null or non-object parent gives null, so lookups can be chained through absent sections
    // without checks.
    if (!object || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it != object->end() ? &*it : nullptr;
}

// A missing key, a non-number such as the string "16", or a non-finite value all give the
// fallback.
double number_or(const Json *object, const char *key, double fallback) {
    const Json *v = member(object, key);
    if (!v || !v->is_number()) return fallback;
    double d = v->get<double>();
    return std::isfinite(d) ? d : fallback;
}

// The pointer aims into the JSON document's string, so it is valid only while that document is
// alive. Callers intern the text or copy it before keeping it.
const char *text_of(const Json *v) { return v && v->is_string() ? v->get_ref<const std::string &>().c_str() : nullptr; }

// "in_climate": a key or an array of at most 255 keys, interned.
std::vector<const char *> climates_parse(const Json *v) {
    // An empty result means no climate filter. Non-string array elements are skipped and do not
    // count toward the BLOCK_LIST_MAX cap.
    std::vector<const char *> out;
    if (const char *one = text_of(v)) {
        out.push_back(intern_get(one));
    } else if (v && v->is_array()) {
        for (const Json &e : *v) {
            if (out.size() >= BLOCK_LIST_MAX) break;
            if (const char *t = text_of(&e)) out.push_back(intern_get(t));
        }
    }
    return out;
}

// -- Candidate lists ---------------------------------------------------------------------------

void add_block(std::vector<uint16_t> &ids, const char *name) {
    // An exact block name is tried first. Block id 0 means not found, and the name is then
    // expanded as a template into at most BLOCK_TEMPLATE_MEMBER_MAX variants. A name that matches
    // neither adds nothing.
    uint16_t id = blocks_id_get(name);
    if (id) {
        ids.push_back(id);
        return;
    }
    uint16_t variants[BLOCK_TEMPLATE_MEMBER_MAX];
    size_t n = blocks_id_expand(name, variants, BLOCK_TEMPLATE_MEMBER_MAX);
    ids.insert(ids.end(), variants, variants + n);
}

// The depth starts at 0 for the tag named in the definition. Entries are appended in file order,
// and duplicates are kept, so a block reached through two tags appears twice and its weight counts
// twice in candidate_pick.
void add_tag(std::vector<uint16_t> &ids, const char *tag, int depth) {
    std::string key = tags_asset_key("blocks", tag);
    // An unknown tag gives an empty key and contributes no blocks.
    if (key.empty()) return;
    std::shared_ptr<const Json> doc = assets_json_get(key.c_str());
    const Json *values = member(doc.get(), "values");
    if (!values || !values->is_array()) return;
    for (const Json &v : *values) {
        const char *name = text_of(&v);
        if (!name) continue;
        if (name[0] != '#') {
            add_block(ids, name);
        } else if (depth + 1 > TAG_DEPTH_MAX) {
            logger_log(LOG_WARN, LOG, "Tag '%s' nested too deep (cycle?), ignoring", name + 1);
        } else {
            add_tag(ids, name + 1, depth + 1);
        }
    }
}

// The result is never null, and empty text gives an empty list. A leading '#' names a block tag;
// otherwise the text is a block or template name. Unknown block ids are skipped. any_settings and
// total_weight summarize the items for candidate_pick.
std::unique_ptr<CandidateList> candidates_resolve(const std::string &text) {
    auto list = std::make_unique<CandidateList>();
    if (text.empty()) return list;
    std::vector<uint16_t> ids;
    if (text[0] == '#')
        add_tag(ids, text.c_str() + 1, 0);
    else
        add_block(ids, text.c_str());
    for (uint16_t id : ids) {
        const BlockDef *def = blocks_def_by_id(id);
        if (!def) continue;
        Candidate c;
        int phase = physics_phase_for(def, RESOLVE_TEMPERATURE, RESOLVE_PRESSURE);
        c.word = block_word_placed(id, (uint8_t)phase);
        // A candidate that is liquid at the reference conditions is placed with a full fill of
        // 255.
        if (phase == BLOCK_PHASE_LIQUID) c.word = block_word_with_fill(c.word, 255);
        c.settings = def->has_generation;
        std::copy(std::begin(def->generation_ranges), std::end(def->generation_ranges), std::begin(c.ranges));
        // A non-positive or non-finite weight becomes 1. For example, weights 0, -3 and NaN all
        // count as 1, because NaN > 0 is false.
        c.weight = def->generation_weight > 0 && std::isfinite(def->generation_weight) ? def->generation_weight : 1.0;
        c.climates = def->in_climates;
        list->any_settings = list->any_settings || c.settings;
        list->total_weight += c.weight;
        list->items.push_back(std::move(c));
    }
    return list;
}

// -- Expressions ---------------------------------------------------------------------------------

bool condition_compile(Worldgen *wg, const char *text, Condition *out) {
    // A null expression means the text failed to compile, and the caller skips the rule. Besides
    // the whole program, the conjunction's operands are kept as separate batch programs so that
    // the fill can test them one at a time.
    out->expr = worldgen_expr_compile(text, wg->vars);
    if (!out->expr) return false;
    out->whole = worldgen_batch_program(out->expr);
    out->conjuncts = worldgen_batch_conjuncts(out->expr);
    // Operands that need no per-cell noise go first: a lane they rule out
    // never samples it. The value of the conjunction does not depend on the order.
    std::stable_partition(out->conjuncts.begin(), out->conjuncts.end(),
                          [&](const WorldgenProgram &p) { return !(p.used_mask & wg->cell_noise_mask); });
    // The condition's depth is raised to the deepest conjunct.
    for (const WorldgenProgram &p : out->conjuncts)
        out->depth = std::max(out->depth, p.depth);
    // Collecting every variable any condition reads lets summary_build decide whether per-cell
    // evaluation is needed.
    wg->used_mask |= out->expr->used_mask;
    return true;
}

// -- Definition parsing ----------------------------------------------------------------------------

BlockSpec *spec_add(Worldgen *wg, const char *text) {
    // Null text becomes the empty string, which resolves to an empty list without a warning. The
    // BlockSpec lives on the heap, so the returned pointer stays valid while the generator lives,
    // even as specs grows.
    auto bspec = std::make_unique<BlockSpec>();
    bspec->text = text ? text : "";
    std::unique_ptr<CandidateList> list = candidates_resolve(bspec->text);
    if (list->items.empty() && !bspec->text.empty())
        logger_log(LOG_WARN, LOG, "Worldgen '%s': block '%s' resolves to no block yet", wg->key.c_str(),
                   bspec->text.c_str());
    // Recording the current asset version makes spec_candidates retry an empty list only after the
    // assets change.
    bspec->tried_version.store(assets_version(), std::memory_order_relaxed);
    // The release store pairs with the acquire load in spec_candidates.
    bspec->list.store(list.get(), std::memory_order_release);
    wg->lists.push_back(std::move(list));
    wg->specs.push_back(std::move(bspec));
    return wg->specs.back().get();
}

// block_selection is handled before the loop and then skipped inside it. Every other key is either
// a built-in channel, which is re-seeded and replaced, or a new custom variable seeded from a hash
// of its name. A key that is neither is warned about and dropped.
void noise_channels_parse(Worldgen *wg, const Json *pipeline) {
    if (!pipeline || !pipeline->is_object()) return;
    if (const Json *sel = member(pipeline, "block_selection"))
        wg->selection = noise_create(sel, (uint32_t)(wg->seed ^ SELECTION_SALT));
    for (auto it = pipeline->begin(); it != pipeline->end(); ++it) {
        const std::string &name = it.key();
        if (name == "block_selection") continue;
        int var = worldgen_vars_find(wg->vars, name.c_str());
        if (var >= 0 && var < WORLDGEN_VARS_BUILTIN) {
            const BuiltinChannel *builtin = nullptr;
            for (const BuiltinChannel &b : BUILTIN_CHANNELS)
                if (b.var == var) builtin = &b;
            if (!builtin) {
                logger_log(LOG_WARN, LOG, "Ignoring noise channel '%s': that name is a derived variable, not a noise layer",
                           name.c_str());
                continue;
            }
            // Frees whatever noise the slot already holds before installing the new one;
            // noise_destroy accepts null.
            noise_destroy(wg->noises[var]);
            wg->noises[var] = noise_create(&it.value(), (uint32_t)(wg->seed ^ builtin->salt));
            continue;
        }
        var = worldgen_vars_add(wg->vars, name.c_str());
        if (var < 0) {
            logger_log(LOG_WARN, LOG,
                       "Ignoring noise channel '%s': not a legal identifier, or the channel limit (%d) is reached",
                       name.c_str(), WORLDGEN_VARS_MAX);
            continue;
        }
        // A custom channel with "per_column": true is sampled once per column at y = 0. Any other
        // value makes it a per-cell noise, which condition_compile orders after cheaper conjuncts.
        wg->noises[var] = noise_create(&it.value(), (uint32_t)(wg->seed ^ string_hash(name.c_str())));
        const Json *per_column = member(&it.value(), "per_column");
        if (per_column && per_column->is_boolean() && per_column->get<bool>())
            wg->per_column_mask |= 1ull << var;
        else
            wg->custom_cell_mask |= 1ull << var;
    }
}

// Builds an empirical CDF of the selection noise so candidate_pick can map a noise value to a
// nearly uniform fraction in [0, 1], which makes weights act as shares. With no selection noise
// the table is the identity ramp k / SELECTION_BINS.
void selection_cdf_build(Worldgen *wg) {
    if (!wg->selection) {
        for (int k = 0; k <= SELECTION_BINS; k++)
            wg->cdf[k] = (float)k / SELECTION_BINS;
        return;
    }
    std::vector<uint32_t> histogram(SELECTION_BINS + 1, 0);
    uint64_t state = wg->seed ^ SELECTION_CDF_SEED;
    auto coordinate = [&]() {
        // The top 53 bits of a draw scaled to [0, 1), then spread over [-500000, 500000) on each
        // axis.
        double u = (double)(rand_next_u64(&state) >> 11) * 0x1.0p-53;
        return (u - 0.5) * 1000000.0;
    };
    for (uint32_t i = 0; i < SELECTION_CDF_POINTS; i++) {
        double x = coordinate(), y = coordinate(), z = coordinate();
        double n = noise_get(wg->selection, x, y, z);
        int64_t bin = (int64_t)((n + 1) * 0.5 * SELECTION_BINS);
        // Counts are stored one index up and histogram[0] stays 0, so cdf[0] is 0 and cdf[k] is
        // the share of samples below bin edge k. For example, n = 0 lands in bin BINS/2, is
        // counted at BINS/2 + 1, and so first shows in cdf[BINS/2 + 1]. n = 1 is clamped into the
        // last index.
        histogram[(size_t)std::clamp<int64_t>(bin + 1, 1, SELECTION_BINS)]++;
    }
    uint64_t sum = 0;
    for (int k = 0; k <= SELECTION_BINS; k++) {
        sum += histogram[k];
        wg->cdf[k] = (float)((double)sum / SELECTION_CDF_POINTS);
    }
}

// Without a "height" key, wg->surface stays null and column_begin uses the linear model. A
// non-string or uncompilable height also falls back to that model, with a warning.
void surface_parse(Worldgen *wg, const Json *surface) {
    const Json *height = member(surface, "height");
    if (!height) return;
    const char *text = text_of(height);
    wg->surface = text ? worldgen_expr_compile(text, wg->vars) : nullptr;
    if (!wg->surface) {
        std::string shown = text ? text : json_dump_compact(*height);
        logger_log(LOG_WARN, LOG, "Bad surface height expression '%s', using linear model", shown.c_str());
        return;
    }
    if (wg->surface->used_mask & ~SURFACE_ALLOWED)
        logger_log(LOG_WARN, LOG,
                   "Surface height expression reads a variable that is derived from the surface itself; it will sample 0");
    // Variables outside SURFACE_ALLOWED are dropped from the mask. column_begin never samples
    // them, so they read 0 in the expression.
    wg->surface_mask = wg->surface->used_mask & SURFACE_ALLOWED;
    wg->used_mask |= wg->surface_mask;
}

// Used only for log messages. A non-string condition is dumped into scratch, so the returned
// pointer is valid while scratch lives.
const char *condition_text(const Json *rule, std::string &scratch) {
    const Json *c = member(rule, "condition");
    if (!c) return "(none)";
    if (const char *t = text_of(c)) return t;
    scratch = json_dump_compact(*c);
    return scratch.c_str();
}

// Reads at most LAYERS_MAX layers. A numeric height is truncated and clamped to 1..16, a
// non-numeric height counts as 1, and an absent height is stored as 0 to mark the layer as
// unsized.
void layers_parse(Worldgen *wg, const Json *layers, StratumRule *rule) {
    struct Raw {
        const char *block;
        int height; // 0: not given
    };
    std::vector<Raw> raw;
    for (const Json &l : *layers) {
        if (raw.size() >= LAYERS_MAX) break;
        Raw r{text_of(member(&l, "block")), 0};
        if (const Json *h = member(&l, "height"))
            r.height = h->is_number() ? (int)std::clamp(std::trunc(h->get<double>()), 1.0, 16.0) : 1;
        raw.push_back(r);
    }
    int given = 0, missing = 0;
    for (const Raw &r : raw) {
        given += r.height;
        missing += r.height == 0;
    }
    bool first_missing = true;
    for (Raw &r : raw) {
        if (r.height == 0) {
            // The first unsized layer takes what the others leave of 16 (the
            // other unsized ones count 1 each).
            r.height = first_missing ? std::max(1, 16 - given - (missing - 1)) : 1;
            first_missing = false;
        }
        // A layer without a "block" string gets an empty spec. Its cells come out empty, and
        // rule_apply hands its span to the layer below.
        rule->layers.push_back(Layer{spec_add(wg, r.block), r.height});
    }
}

// Rules keep file order, and summary_pick takes the first that matches. A rule without a
// compilable string condition is skipped. A non-empty "layers" array makes the rule layered;
// otherwise its single "block" is used.
void strata_parse(Worldgen *wg, const Json *list, std::vector<StratumRule> *out) {
    bool array = list && list->is_array();
    logger_log(LOG_DEBUG, LOG, "Parsing %zu worldgen strata", array ? list->size() : (size_t)0);
    if (!array) return;
    for (const Json &r : *list) {
        StratumRule rule;
        const char *text = text_of(member(&r, "condition"));
        std::string shown;
        if (!text || !condition_compile(wg, text, &rule.condition)) {
            logger_log(LOG_WARN, LOG, "Skipping worldgen stratum with bad condition '%s'", condition_text(&r, shown));
            continue;
        }
        rule.climates = climates_parse(member(&r, "in_climate"));
        const Json *layers = member(&r, "layers");
        if (layers && layers->is_array() && !layers->empty()) {
            layers_parse(wg, layers, &rule);
            logger_log(LOG_DEBUG, LOG, "Parsed layered worldgen stratum %zu: condition '%s', %d layer(s)", out->size(),
                       text, (int)rule.layers.size());
        } else {
            rule.block = spec_add(wg, text_of(member(&r, "block")));
            logger_log(LOG_DEBUG, LOG, "Parsed worldgen stratum %zu: condition '%s', %d block(s)", out->size(), text,
                       (int)rule.block->list.load(std::memory_order_relaxed)->items.size());
        }
        out->push_back(std::move(rule));
    }
}

// "fill" is optional. Without it, fill stays null and carve_apply falls back to the generator's
// empty block.
void carvers_parse(Worldgen *wg, const Json *list) {
    if (!list || !list->is_array()) return;
    for (const Json &c : *list) {
        Carver carver;
        const char *text = text_of(member(&c, "condition"));
        std::string shown;
        if (!text || !condition_compile(wg, text, &carver.condition)) {
            logger_log(LOG_WARN, LOG, "Skipping carver with bad condition '%s'", condition_text(&c, shown));
            continue;
        }
        carver.climates = climates_parse(member(&c, "in_climate"));
        if (const char *fill = text_of(member(&c, "fill"))) carver.fill = spec_add(wg, fill);
        wg->carvers.push_back(std::move(carver));
    }
}

// Flags and masks that follow from the parsed definition.
void summary_build(Worldgen *wg) {
    // These lists were built by this thread during creation and are not shared yet, so a relaxed
    // load is enough here.
    auto list_of = [](BlockSpec *s) { return s->list.load(std::memory_order_relaxed); };
    auto note_list = [&](BlockSpec *s) {
        if (!s) return;
        const CandidateList *l = list_of(s);
        // A list with fewer than two candidates never samples the selection noise, so it turns
        // selection on only when it has at least two.
        if (l->items.size() < 2) return;
        wg->selection_on = true;
        // Candidates with generation settings are range-checked against temperature, humidity,
        // continentalness and depth, so those variables must be evaluated for each cell.
        if (l->any_settings)
            wg->used_mask |= 1ull << WORLDGEN_VAR_TEMPERATURE | 1ull << WORLDGEN_VAR_HUMIDITY |
                             1ull << WORLDGEN_VAR_CONTINENTALNESS | 1ull << WORLDGEN_VAR_DEPTH;
    };
    for (auto &list : wg->strata)
        for (StratumRule &r : list) {
            note_list(r.block);
            for (Layer &l : r.layers)
                note_list(l.bspec);
            wg->layers_on = wg->layers_on || !r.layers.empty();
            wg->climate_filters = wg->climate_filters || !r.climates.empty();
        }
    for (Carver &c : wg->carvers) {
        note_list(c.fill);
        wg->climate_filters = wg->climate_filters || !c.climates.empty();
    }
    constexpr uint64_t layer_only = 1ull << WORLDGEN_VAR_CURRENT_Y | 1ull << WORLDGEN_VAR_SEA_LEVEL;
    // Current y and sea level need no noise. Reading only those leaves per_cell off.
    wg->per_cell = (wg->used_mask & ~layer_only) != 0;
}

BlockWord empty_word_of(uint16_t block) {
    // Block 0 or an unknown block gives word 0, so carve_apply has nothing to fall back to.
    const BlockDef *def = block ? blocks_def_by_id(block) : nullptr;
    if (!def) return 0;
    int phase = physics_phase_for(def, RESOLVE_TEMPERATURE, RESOLVE_PRESSURE);
    BlockWord w = block_word_placed(block, (uint8_t)phase);
    return phase == BLOCK_PHASE_LIQUID ? block_word_with_fill(w, 255) : w;
}

} // namespace

// Expressions, noises and the variable table are released by hand. Specs and candidate lists are
// owned by unique_ptr members and are freed with the generator.
Worldgen::~Worldgen() {
    for (auto &list : strata)
        for (StratumRule &r : list)
            worldgen_expr_destroy(r.condition.expr);
    for (Carver &c : carvers)
        worldgen_expr_destroy(c.condition.expr);
    worldgen_expr_destroy(surface);
    for (Noise *n : noises)
        noise_destroy(n);
    noise_destroy(selection);
    worldgen_vars_destroy(vars);
}

// -- Creation ---------------------------------------------------------------------------------------

Worldgen *worldgen_create(const char *definition_key, uint64_t seed, uint16_t empty_block) {
    // A null or empty key, a missing asset, or a non-object document logs an error and returns
    // null. The parse steps below depend on their order: custom channels need vars, the CDF needs
    // the selection noise, and cell_noise_mask must be complete before conditions are compiled
    // because condition_compile orders conjuncts by it.
    std::shared_ptr<const Json> doc =
        definition_key && definition_key[0] ? assets_json_get(definition_key) : nullptr;
    if (!doc || !doc->is_object()) {
        logger_log(LOG_ERROR, LOG, "Worldgen definition '%s' not found", definition_key ? definition_key : "(none)");
        return nullptr;
    }
    logger_log(LOG_INFO, LOG, "Loading worldgen '%s'", definition_key);
    auto wg = std::make_unique<Worldgen>();
    wg->key = definition_key;
    wg->seed = seed;
    wg->empty_block = empty_block;
    wg->empty_word = empty_word_of(empty_block);
    wg->physics = physics_params_default();
    wg->physics.empty_block = empty_block;

    const Json *surface = member(doc.get(), "surface");
    // sea_level defaults to level, which defaults to 16.
    double level = number_or(surface, "level", 16);
    wg->sea_level = number_or(surface, "sea_level", level);
    wg->continental_amplitude = number_or(surface, "continental_amplitude", 0);
    wg->base_amplitude = number_or(surface, "base_amplitude", 0);
    wg->cave_amplitude = number_or(surface, "cave_amplitude", 0);
    wg->temperature_lapse = number_or(member(doc.get(), "climate"), "temperature_lapse", 0);
    wg->vars = worldgen_vars_create();
    // The partially built generator is freed by the unique_ptr.
    if (!wg->vars) return nullptr;

    noise_channels_parse(wg.get(), member(doc.get(), "noise_pipeline"));
    selection_cdf_build(wg.get());
    wg->cell_noise_mask = CELL_NOISE_BUILTINS | wg->custom_cell_mask;
    // A non-zero cave amplitude makes density depend on per-cell noise, so conditions that read
    // density are ordered after the cheaper conjuncts.
    if (wg->cave_amplitude != 0) wg->cell_noise_mask |= 1ull << WORLDGEN_VAR_DENSITY;
    surface_parse(wg.get(), surface);

    const Json *strata = member(doc.get(), "strata");
    const char *list_names[STRATA_LISTS] = {"solid", "fluid", "gases"};
    // The three lists are filled in the order solid, fluid, gases, which is also the order
    // summary_pick searches them.
    for (int i = 0; i < STRATA_LISTS; i++)
        strata_parse(wg.get(), member(strata, list_names[i]), &wg->strata[i]);
    carvers_parse(wg.get(), member(doc.get(), "carvers"));

    // Placed features plug in here once they exist; until then a definition's
    // "features" are read by nobody and generation places none.
    const Json *features = member(doc.get(), "features");
    if (features && features->is_array() && !features->empty())
        logger_log(LOG_DEBUG, LOG, "Worldgen '%s': %zu placed feature(s) not applied (no feature support yet)",
                   definition_key, features->size());

    summary_build(wg.get());
    // Custom channels are counted as the variables registered beyond the built-ins.
    int custom = worldgen_vars_count(wg->vars) - WORLDGEN_VARS_BUILTIN;
    logger_log(LOG_DEBUG, LOG,
               "Loaded worldgen '%s' (%zu solid, %zu fluid, %zu gas strata, %u channels, per-cell %s, selection %s, "
               "layers %s)",
               definition_key, wg->strata[0].size(), wg->strata[1].size(), wg->strata[2].size(), (unsigned)custom,
               wg->per_cell ? "on" : "off", wg->selection_on ? "on" : "off", wg->layers_on ? "on" : "off");
    // The caller owns the result and frees it with worldgen_destroy.
    return wg.release();
}

void worldgen_destroy(Worldgen *worldgen) { delete worldgen; }

// The physics parameters are rebuilt from the dimension. The generator's empty block and the
// climate callback are then written on top of the rebuilt values.
void worldgen_ambient_set(Worldgen *wg, const WorldDimension *dimension,
                          double (*climate_delta)(void *data, double x, double z), void *data) {
    if (!wg) return;
    physics_params_from_dimension(dimension, &wg->physics);
    // Re-applied after the rebuild so the physics keeps the generator's own empty block.
    wg->physics.empty_block = wg->empty_block;
    wg->physics.climate_sampler = climate_delta;
    wg->physics.climate_user = data;
}

void worldgen_climate_map_set(Worldgen *wg, ClimateMap *map) {
    // The map is stored, but climate_at does not read it, so climate ids stay -1.
    if (wg) wg->climate_map = map;
}

// A null generator gives -1, the same as a cell without climate.
int32_t worldgen_climate_id(const Worldgen *wg, double x, double z) { return wg ? climate_at(wg, x, z) : -1; }

uint16_t worldgen_empty_def(const Worldgen *wg) { return wg ? wg->empty_block : 0; }

// -- Shared helpers ----------------------------------------------------------------------------------

namespace worldgen_detail {

// Climate ids come from the climate map, which this build does not have:
// every cell is without climate, and a cell without climate never passes a
// filter.
int32_t climate_at(const Worldgen *, double, double) { return -1; }

// Always false. Every stratum or carver with "in_climate" is skipped, and every candidate with
// settings and climates is ineligible.
bool climate_passes(const Worldgen *, const std::vector<const char *> &, int32_t) { return false; }

// Returns the current list when it has items or the text is empty. An empty list is re-resolved at
// most once per asset version: under resolve_mutex the state is checked again, because another
// thread may have resolved it or recorded this version first. Superseded lists stay in
// owner->lists, so references returned earlier remain valid.
const CandidateList &spec_candidates(const Worldgen *wg, BlockSpec *bspec) {
    const CandidateList *list = bspec->list.load(std::memory_order_acquire);
    if (!list->items.empty() || bspec->text.empty()) return *list;
    uint64_t version = assets_version();
    if (bspec->tried_version.load(std::memory_order_relaxed) == version) return *list;
    Worldgen *owner = const_cast<Worldgen *>(wg);
    std::lock_guard<std::mutex> lock(owner->resolve_mutex);
    list = bspec->list.load(std::memory_order_acquire);
    if (!list->items.empty() || bspec->tried_version.load(std::memory_order_relaxed) == version) return *list;
    std::unique_ptr<CandidateList> fresh = candidates_resolve(bspec->text);
    bspec->tried_version.store(version, std::memory_order_relaxed);
    // A retry that still finds nothing keeps the old empty list but records the version, so other
    // callers skip this spec until assets change again.
    if (fresh->items.empty()) return *list;
    const CandidateList *published = fresh.get();
    owner->lists.push_back(std::move(fresh));
    bspec->list.store(published, std::memory_order_release);
    return *published;
}

// Clears the column cache and presets sea level. It then computes the surface height h either from
// the surface expression, over only its allowed variables, or from the linear model. Example:
// continental amplitude 40, continentalness 0.5, sea level 16 and base amplitude 0 give h = 40 *
// 0.5 + 16 = 36.
void column_begin(const Worldgen *wg, double x, double z, ColumnValues *col) {
    col->x = x;
    col->z = z;
    col->have = 1ull << WORLDGEN_VAR_SEA_LEVEL;
    std::fill(std::begin(col->v), std::end(col->v), 0.0);
    col->v[WORLDGEN_VAR_SEA_LEVEL] = wg->sea_level;
    if (wg->surface) {
        double values[WORLDGEN_VARS_MAX] = {};
        for (uint64_t m = wg->surface_mask; m; m &= m - 1) {
            int var = __builtin_ctzll(m);
            values[var] = column_channel(wg, col, var);
        }
        col->h = worldgen_expr_eval(wg->surface, values);
    } else {
        // A zero amplitude skips sampling that channel for the column.
        double v = wg->continental_amplitude != 0 ? column_channel(wg, col, WORLDGEN_VAR_CONTINENTALNESS) : 0;
        double u = wg->base_amplitude != 0 ? column_channel(wg, col, WORLDGEN_VAR_BASE) : 0;
        col->h = wg->continental_amplitude * v + wg->sea_level + wg->base_amplitude * u;
    }
}

// Each variable is computed at most once per column, tracked by its bit in have. Only the listed
// built-ins and the per_column custom channels are sampled, at (x, 0, z). Any other variable, or
// one with no noise, reads and caches 0.
double column_channel(const Worldgen *wg, ColumnValues *col, int var) {
    if (col->have >> var & 1) return col->v[var];
    double value = 0;
    constexpr uint64_t column_builtins = 1ull << WORLDGEN_VAR_CONTINENTALNESS | 1ull << WORLDGEN_VAR_BASE |
                                         1ull << WORLDGEN_VAR_EROSION | 1ull << WORLDGEN_VAR_TEMPERATURE |
                                         1ull << WORLDGEN_VAR_HUMIDITY | 1ull << WORLDGEN_VAR_MOUNTAINS;
    if (((column_builtins | wg->per_column_mask) >> var & 1) && wg->noises[var])
        value = noise_get(wg->noises[var], col->x, 0.0, col->z);
    col->v[var] = value;
    col->have |= 1ull << var;
    return value;
}

int DirectPhase::phase(uint16_t block, const CellInputs &in, bool raw) const {
    // Outside raw mode a non-positive pressure is replaced by 101325. Raw mode passes the pressure
    // through as given.
    double p = raw || in.pressure > 0 ? in.pressure : 101325.0;
    return physics_phase_for(blocks_def_by_id(block), in.ambient_t, p);
}

// Zero candidates give 0, and one candidate is returned without sampling noise. Otherwise the
// selection noise at the cell is mapped through the CDF to a fraction f in [0, 1], and f walks the
// cumulative weights. With no selection noise, noise_get returns 0, so e is SELECTION_BINS / 2 and
// the identity ramp gives f = 0.5.
BlockWord candidate_pick(const Worldgen *wg, const CandidateList &list, const CellInputs &in) {
    size_t n = list.items.size();
    if (n == 0) return 0;
    if (n == 1) return list.items[0].word;
    double noise = noise_get(wg->selection, in.x, in.y, in.z);
    double e = (noise + 1) * 0.5 * SELECTION_BINS;
    double f;
    if (e <= 0) {
        f = 0;
    } else if (e >= SELECTION_BINS) {
        f = 1;
    } else {
        int k = (int)e;
        f = wg->cdf[k] + ((double)wg->cdf[k + 1] - wg->cdf[k]) * (e - k);
    }
    // Candidates whose settings do not match the cell drop out, when any has settings.
    const double inputs[4] = {in.temperature, in.humidity, in.continentalness, in.depth};
    auto eligible = [&](const Candidate &c) {
        if (!c.settings) return true;
        if (!c.climates.empty() && !climate_passes(wg, c.climates, in.climate)) return false;
        for (int r = 0; r < 4; r++)
            if (!(inputs[r] >= c.ranges[r].min && inputs[r] <= c.ranges[r].max)) return false;
        return true;
    };
    double total = 0;
    if (list.any_settings)
        for (const Candidate &c : list.items)
            if (eligible(c)) total += c.weight;
    bool filtered = total > 0;
    // When no eligible candidate remains, filtering is dropped and all candidates compete by their
    // full weights.
    if (!filtered) total = list.total_weight;
    double target = f * total, sum = 0;
    size_t last = n - 1;
    for (size_t i = 0; i < n; i++) {
        const Candidate &c = list.items[i];
        if (filtered && !eligible(c)) continue;
        sum += c.weight;
        last = i;
        // The first candidate whose running sum exceeds the target wins. Example: weights 1 and 3
        // with f = 0.3 give a target of 1.2; the sum 1 does not exceed it and 4 does, so the
        // second candidate is chosen. With f = 1 no sum exceeds the target, and the last eligible
        // candidate is returned.
        if (sum > target) return c.word;
    }
    return list.items[last].word;
}

// An empty word stays 0. Otherwise the phase is recomputed for the cell's conditions, and a liquid
// gets a full fill of 255.
BlockWord word_rephase(BlockWord word, const CellInputs &in, const PhaseSource &phases, bool raw) {
    uint16_t block = block_word_block_id(word);
    if (!block) return 0;
    int phase = phases.phase(block, in, raw);
    word = block_word_with_phase(word, (uint8_t)phase);
    return phase == BLOCK_PHASE_LIQUID ? block_word_with_fill(word, 255) : word;
}

// A single-block rule yields only a word. A layered rule turns its layers into the cell's word
// plus strata with tops in sixteenths.
void rule_apply(const Worldgen *wg, const StratumRule &rule, const CellInputs &in, const PhaseSource &phases,
                CellDesc *out) {
    out->word = 0;
    out->strata_count = 0;
    if (rule.layers.empty()) {
        out->word = word_rephase(candidate_pick(wg, spec_candidates(wg, rule.block), in), in, phases, false);
        return;
    }
    // Each non-empty layer runs from its own bottom to where the next
    // non-empty layer begins (or the accumulated total).
    BlockWord words[LAYERS_MAX];
    int ends[LAYERS_MAX];
    int count = 0, top = 0;
    for (const Layer &layer : rule.layers) {
        BlockWord w = word_rephase(candidate_pick(wg, spec_candidates(wg, layer.bspec), in), in, phases, false);
        // Example: stone 4, empty 5, dirt 7 gives tops 4, 9 and 16. The empty layer extends stone
        // to 9, so words are stone and dirt with ends 9 and 16. Empty layers before the first
        // non-empty layer are dropped.
        top = std::min(16, top + layer.height);
        if (w) {
            words[count] = w;
            ends[count++] = top;
        } else if (count) {
            ends[count - 1] = top;
        }
    }
    if (!count) return;
    out->word = words[0];
    // A first layer that ends below 16 gets fill 16 * end; for example, end 9 gives fill 144.
    // Ending at 16 keeps the word's own fill.
    if (ends[0] < 16) out->word = block_word_with_fill(out->word, (uint8_t)(16 * ends[0]));
    // Layers beyond CHUNK_STRATA_MAX strata are dropped.
    for (int i = 1; i < count && out->strata_count < CHUNK_STRATA_MAX; i++) {
        Stratum &s = out->strata[out->strata_count++];
        s.block_id = block_word_block_id(words[i]);
        // A top of 16 maps to 255 instead of 256, which would not fit in a byte.
        s.top = ends[i] >= 16 ? 255 : (uint8_t)(16 * ends[i]);
        s.phase = block_word_phase(words[i]);
    }
}

// The carver's fill is used when it resolves to a block. Otherwise the empty block is placed,
// phased in raw mode so that zero pressure is kept. A generator whose empty word is 0 leaves the
// cell as word 0.
void carve_apply(const Worldgen *wg, const Carver &carver, const CellInputs &in, const PhaseSource &phases,
                 CellDesc *out) {
    out->strata_count = 0;
    out->word = 0;
    if (carver.fill)
        out->word = word_rephase(candidate_pick(wg, spec_candidates(wg, carver.fill), in), in, phases, false);
    if (!out->word && wg->empty_word) out->word = word_rephase(wg->empty_word, in, phases, true);
}

} // namespace worldgen_detail

// -- Column queries ----------------------------------------------------------------------------------

namespace {

// Unlike the set in column_channel, mountains is left out here, so summaries read it as 0.
constexpr uint64_t COLUMN_BUILTINS = 1ull << WORLDGEN_VAR_CONTINENTALNESS | 1ull << WORLDGEN_VAR_BASE |
                                     1ull << WORLDGEN_VAR_EROSION | 1ull << WORLDGEN_VAR_TEMPERATURE |
                                     1ull << WORLDGEN_VAR_HUMIDITY;

// The first cell above a surface height h: ceil(h), kept within +-2^30 (0 for NaN).
int32_t ground_of(double h) {
    // Example: h = 12.3 gives 13 and h = 12 gives 12.
    double c = std::ceil(h);
    // The NaN test: NaN is the only value not equal to itself.
    if (!(c == c)) return 0;
    return (int32_t)std::clamp(c, -1073741824.0, 1073741824.0);
}

// ground_y is the first cell above the terrain, and ground_block is shown at ground_y - 1. top_y
// is one above sea level when a block is shown there; otherwise the top fields stay 0.
struct ColumnTop {
    int32_t ground_y;
    uint16_t ground_block;
    uint8_t ground_phase;
    int32_t top_y;
    uint16_t top_block;
    uint8_t top_phase;
};

// The cell at height y of a column with the column channels only (no
// per-cell noise: density is h - y; tunnels, caverns, mountains and custom
// channels read 0), picked through the strata without carvers.
void summary_pick(const Worldgen *wg, ColumnValues *col, const PhysicsParams *local, double y, CellDesc *out) {
    // Only the column built-ins that some expression reads are sampled.
    double v[WORLDGEN_VARS_MAX] = {};
    for (uint64_t m = wg->used_mask & COLUMN_BUILTINS; m; m &= m - 1)
        v[__builtin_ctzll(m)] = column_channel(wg, col, __builtin_ctzll(m));
    double t_column = v[WORLDGEN_VAR_TEMPERATURE];
    CellInputs in{};
    in.x = col->x;
    in.y = y;
    in.z = col->z;
    physics_ambient(local, col->x, y, col->z, &in.ambient_t, &in.pressure);
    v[WORLDGEN_VAR_CURRENT_Y] = y;
    v[WORLDGEN_VAR_SURFACE] = col->h;
    v[WORLDGEN_VAR_DEPTH] = col->h - y;
    v[WORLDGEN_VAR_SEA_LEVEL] = wg->sea_level;
    v[WORLDGEN_VAR_DENSITY] = col->h - y;
    // Temperature falls with height above sea level. Example: lapse 0.01, y = 116 and sea level 16
    // give the column temperature minus 1.
    v[WORLDGEN_VAR_TEMPERATURE] = t_column - (y - wg->sea_level) * wg->temperature_lapse;
    v[WORLDGEN_VAR_AMBIENT_TEMPERATURE] = in.ambient_t;
    in.temperature = v[WORLDGEN_VAR_TEMPERATURE];
    in.humidity = v[WORLDGEN_VAR_HUMIDITY];
    in.continentalness = v[WORLDGEN_VAR_CONTINENTALNESS];
    in.depth = v[WORLDGEN_VAR_DEPTH];
    in.climate = climate_at(wg, col->x, col->z);
    out->word = 0;
    out->strata_count = 0;
    DirectPhase phases;
    // The first rule whose climate filter and condition pass decides the cell. When none passes,
    // the cell stays empty with word 0.
    for (const auto &list : wg->strata)
        for (const StratumRule &rule : list) {
            if (!rule.climates.empty() && !climate_passes(wg, rule.climates, in.climate)) continue;
            if (!worldgen_expr_eval_bool(rule.condition.expr, v)) continue;
            rule_apply(wg, rule, in, phases, out);
            return;
        }
}

// The block a summary shows for a picked cell: the top-most non-empty,
// non-gas stratum, else the word when it is neither empty nor gas.
bool shown_block(const CellDesc &d, uint16_t *block, uint8_t *phase) {
    // Strata are scanned from the highest one down.
    for (int i = d.strata_count - 1; i >= 0; i--)
        if (d.strata[i].block_id && d.strata[i].phase != BLOCK_PHASE_GAS) {
            *block = d.strata[i].block_id;
            *phase = d.strata[i].phase;
            return true;
        }
    if (block_word_block_id(d.word) && block_word_phase(d.word) != BLOCK_PHASE_GAS) {
        *block = block_word_block_id(d.word);
        *phase = block_word_phase(d.word);
        return true;
    }
    *block = 0;
    *phase = 0;
    return false;
}

// The terrain block is picked at ground_y - 1. When floor(sea level) is at or above ground_y, the
// cell at sea level is picked as well. Example: sea level 16 and h = 10.2 give ground_y 11, a
// sample at y = 10, and then a sample at 16; a shown block there sets top_y to 17.
ColumnTop column_top(const Worldgen *wg, double x, double z) {
    ColumnTop top{};
    ColumnValues col;
    column_begin(wg, x, z, &col);
    PhysicsParams local;
    physics_params_at(&wg->physics, x, z, &local);
    top.ground_y = ground_of(col.h);
    CellDesc d;
    summary_pick(wg, &col, &local, (double)top.ground_y - 1, &d);
    shown_block(d, &top.ground_block, &top.ground_phase);
    double sea = std::floor(wg->sea_level);
    // The upper bound keeps sea + 1 within the int32 range used for top_y.
    if (sea >= top.ground_y && sea < 1073741824.0) {
        summary_pick(wg, &col, &local, sea, &d);
        if (shown_block(d, &top.top_block, &top.top_phase)) top.top_y = (int32_t)sea + 1;
    }
    return top;
}

} // namespace

double worldgen_surface_y(const Worldgen *wg, double x, double z) {
    // A null generator gives 0.
    if (!wg) return 0;
    ColumnValues col;
    column_begin(wg, x, z, &col);
    return col.h;
}

void worldgen_height_region_sample(const Worldgen *wg, int32_t rx, int32_t rz, uint8_t step,
                                   PacketHeightRegionData *out) {
    if (!out) return;
    // The dimension survives the reset of the output; every other field is cleared.
    uint16_t dimension = out->dimension;
    *out = PacketHeightRegionData{};
    out->dimension = dimension;
    out->region_x = rx;
    out->region_z = rz;
    out->step = step;
    // step must divide 64 and give at most 16 samples per side, so only 4, 8, 16, 32 and 64
    // produce samples. Any other step, or a null generator, leaves only the header filled.
    if (!wg || step == 0 || 64 % step != 0 || 64 / step > 16) return;
    int n = 64 / step;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            // Samples sit at cell centres. Example: step 4 gives x = rx * 64 + j * 4 + 2.
            double x = (double)((int64_t)rx * 64 + j * step + step / 2);
            double z = (double)((int64_t)rz * 64 + i * step + step / 2);
            ColumnTop top = column_top(wg, x, z);
            // Rows are always 16 entries apart, whatever the sample count n.
            int k = i * 16 + j;
            out->ground_y[k] = top.ground_y;
            out->ground_block[k] = top.ground_block;
            out->ground_phase[k] = top.ground_phase;
            out->top_y[k] = top.top_y;
            out->top_block[k] = top.top_block;
            out->top_phase[k] = top.top_phase;
        }
    // Tree canopies raise the top samples here once placed features exist.
}

// A block shown at sea level takes precedence over the ground. Returns false when neither shows a
// block, and a null generator gives zeros.
bool worldgen_surface_sample(const Worldgen *wg, double x, double z, int32_t *y, uint16_t *block, uint8_t *phase) {
    ColumnTop top = wg ? column_top(wg, x, z) : ColumnTop{};
    bool covered = top.top_block != 0;
    if (y) *y = covered ? top.top_y : top.ground_y;
    if (block) *block = covered ? top.top_block : top.ground_block;
    if (phase) *phase = covered ? top.top_phase : top.ground_phase;
    return covered || top.ground_block != 0;
}

void worldgen_climate_sample(const Worldgen *wg, double x, double y, double z, double *temperature,
                             double *humidity) {
    double t = 0, h = 0;
    if (wg) {
        ColumnValues col;
        col.x = x;
        col.z = z;
        // A fresh cache without column_begin: only the two channels read below are computed.
        col.have = 0;
        // The same lapse as summary_pick, measured from sea level.
        t = column_channel(wg, &col, WORLDGEN_VAR_TEMPERATURE) - wg->temperature_lapse * (y - wg->sea_level);
        h = column_channel(wg, &col, WORLDGEN_VAR_HUMIDITY);
    }
    if (temperature) *temperature = t;
    if (humidity) *humidity = h;
}

// The order is temperature, humidity, continentalness, erosion. Temperature is the raw channel,
// without the lapse. A null output gives false; a null generator gives zeros and false.
bool worldgen_column_noise(const Worldgen *wg, double x, double z, double out[4]) {
    if (!out) return false;
    out[0] = out[1] = out[2] = out[3] = 0;
    if (!wg) return false;
    ColumnValues col;
    col.x = x;
    col.z = z;
    col.have = 0;
    out[0] = column_channel(wg, &col, WORLDGEN_VAR_TEMPERATURE);
    out[1] = column_channel(wg, &col, WORLDGEN_VAR_HUMIDITY);
    out[2] = column_channel(wg, &col, WORLDGEN_VAR_CONTINENTALNESS);
    out[3] = column_channel(wg, &col, WORLDGEN_VAR_EROSION);
    return true;
}

double worldgen_ambient_at(const Worldgen *wg, double x, double y, double z) {
    PhysicsParams local;
    PhysicsParams defaults = physics_params_default();
    // A null generator uses the default physics parameters.
    physics_params_at(wg ? &wg->physics : &defaults, x, z, &local);
    double t;
    physics_ambient(&local, x, y, z, &t, nullptr);
    return t;
}
