/*
 * Turns block JSON assets into BlockDef objects, registers them in the "block" registry, and
 * answers lookups, phase, density and display-name queries about them. block_registry_init creates
 * the registry, pins base:void at index 0, subscribes to the asset-load event and runs a first
 * rescan. Each rescan holds scan_mutex and works from one asset snapshot. It groups block assets
 * by name and parses or reuses plain blocks, then keeps templates aside and expands each one over
 * the members of its tag into variant blocks. It ends the registry sweep, publishes the new
 * records and templates, and rebuilds the dense physics table and per-id simulation flags. Readers
 * never take the mutex: they load the registry pointer, the template set and the table atomically,
 * and read flags with relaxed loads.
 */
#include "defs/blocks.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "defs/registries.h"
#include "defs/registry.h"
#include "defs/tags.h"
#include "engine/assets.h"
#include "engine/events.h"
#include "engine/file.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/names.h"
#include "engine/string.h"

namespace {
// How a live definition was made, so that a rescan of unchanged assets keeps
// the very same object.
struct BlockRecord {
    // Interned, so the rescan compares it by pointer. Together with content_hash, it decides
    // whether the live definition can be reused.
    const char *asset_key;  // the block's asset, or a variant's template asset
    const char *file;       // file that provided that asset
    uint64_t content_hash;  // of that asset
    // Null for plain blocks, which is how scans tell the two kinds apart. For a variant, reuse
    // also requires the material block's definition to be the same pointer, so reparsing a
    // material rebuilds its variants.
    const BlockDef *member; // variants: the material definition inherited from
    // The pointer registered under the name; keep() reuses the record only while the registry
    // still maps the name to exactly this object.
    const BlockDef *def;
};

// A block asset that names a material tag. It is never registered itself; each member of the tag
// yields a variant parsed from this template's document.
struct TemplateInfo {
    const char *name;
    const char *asset_key;
    const char *tag;
    std::shared_ptr<const AssetEntry> entry; // the template's document
    // Filled by variant() in tag order and sorted at the end of expand(), so blocks_id_expand
    // returns ids in ascending order.
    std::vector<uint16_t> variant_ids;       // ascending
};

// Built fresh by each scan and published whole through an atomic shared_ptr, so readers holding a
// pointer see a set that never changes.
struct TemplateSet {
    std::vector<TemplateInfo> list; // asset order
    std::unordered_map<const char *, size_t> by_name;
    // by_name is keyed by interned pointers, so callers must intern the name first. The returned
    // pointer stays valid only while the caller holds the shared_ptr to this set.
    const TemplateInfo *find(const char *name) const {
        auto it = by_name.find(name);
        return it == by_name.end() ? nullptr : &list[it->second];
    }
};

// The single shared state of the block system; fields marked scan_mutex are touched only while
// that mutex is held.
struct BlockState {
    std::mutex scan_mutex; // serialises scans, rebuilds and shutdown
    // Null before init and after shutdown. Lookups load it without the lock, and every scan and
    // rebuild returns early while it is null.
    std::atomic<Registry *> registry{nullptr};
    // An events subscription id; 0 means no subscription, and shutdown then skips unlisten.
    uint64_t listener = 0;
    // The interned "base:void". Block assets that resolve to this name are skipped with a warning,
    // so the built-in definition at index 0 is never replaced.
    const char *void_name = nullptr;
    // The previous scan's records, which the next scan reads through old_record() and then
    // replaces with a swap.
    std::unordered_map<const char *, BlockRecord> records; // scan_mutex
    // Published after each rescan. blocks_asset_key_get, blocks_template_is and blocks_id_expand
    // read it to answer for templates, which have no registry entry.
    std::atomic<std::shared_ptr<const TemplateSet>> templates;
    // Null until the first successful rebuild and again after shutdown.
    std::atomic<std::shared_ptr<const BlockTable>> table;
    // Set by every rescan and by a failed table allocation; cleared at the start of each rebuild.
    std::atomic<bool> dirty{false};
    // Increments only when a table is actually allocated, so a new generation number always means
    // a new published table.
    uint64_t table_generation = 0;                                 // scan_mutex
    // One slot per possible id. Each rebuild writes every slot, including zeros past the
    // registry's slot count, so ids outside the current table read 0.
    std::atomic<uint16_t> sim_flags[BLOCK_REGISTRY_CAPACITY] = {}; // lock-free reads
};
// The file's only instance of the shared state, used through all functions below.
BlockState g_blocks;

// Indexed by visual slot. The first three entries are also the per-phase keys inside the "density"
// and "transparency" objects.
const char *const VISUAL_KEYS[4] = {"solid", "liquid", "gas", "fire"};
// Position i names the JSON key parsed into def->sounds[i].
const char *const SOUND_KEYS[BLOCK_SOUND_COUNT] = {"place", "walk", "jump", "land", "submerged", "enter", "exit"};
// Position i names the "generation" key parsed into generation_ranges[i].
const char *const RANGE_KEYS[4] = {"temperature", "humidity", "continentalness", "depth"};
// The position of each tag is the bit it sets in a block's sim_flags: a block that is a member of
// FLAG_TAGS[i] gets bit 1 << i.
const char *const FLAG_TAGS[9] = {
    "base:can_burn",   "base:instant_burn", "base:feeds_fire", "base:kills_fire", "base:receives_precipitation",
    "base:evaporates", "base:can_get_wet",  "base:wetting",    "base:floodable"};
} // namespace

// The destructor handed to the registry, so the registry deletes every BlockDef registered through
// this file.
static void _block_free(void *def) { delete (BlockDef *)def; }

// -- Reading JSON values -----------------------------------------------------------------

// A JSON number as f32; magnitudes beyond the f32 range become infinite.
static float _f32(const Json &value) {
    // JSON numbers are read as double first so that out-of-range values saturate instead of being
    // converted out of range.
    double d = value.get<double>();
    // NaN is returned unchanged; the callers decide what it becomes.
    if (std::isnan(d)) return NAN;
    // For example 1e39 becomes +inf, which _checked then turns into its fallback.
    if (d > (double)FLT_MAX) return INFINITY;
    if (d < -(double)FLT_MAX) return -INFINITY;
    return (float)d;
}

// Returns null both for a missing key and for a value that is not an object, so callers can probe
// any Json without checking its type first.
static const Json *_member(const Json &object, const char *key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Leaves *out untouched and returns false for a missing or non-numeric value. On success the value
// may still be infinite.
static bool _number(const Json &object, const char *key, float *out) {
    const Json *v = _member(object, key);
    if (!v || !v->is_number()) return false;
    *out = _f32(*v);
    return true;
}

// Writes only when the key holds a real boolean, so whatever default *out already has survives a
// missing or mistyped key.
static void _bool(const Json &object, const char *key, bool *out) {
    const Json *v = _member(object, key);
    if (v && v->is_boolean()) *out = v->get<bool>();
}

// Null when the key is missing or not a string; otherwise the interned copy, which stays valid
// after the JSON document is gone.
static const char *_string(const Json &object, const char *key) {
    const Json *v = _member(object, key);
    return v && v->is_string() ? intern_get(v->get_ref<const std::string &>().c_str()) : nullptr;
}

// "#RGB..." into R | G << 4 | B << 8 | 0x1000; 0 for anything else.
static uint16_t _color12(const Json *value) {
    // The 0x1000 bit marks that a colour was given, so even "#000" (0x1000) differs from the 0
    // returned for "no colour".
    if (!value || !value->is_string()) return 0;
    const std::string &text = value->get_ref<const std::string &>();
    // Shorter strings such as "#ab" are rejected. Only the three characters after '#' are read, so
    // "#ff8800" packs f, f, 8 into 0x18FF.
    if (text.size() < 4 || text[0] != '#') return 0;
    uint16_t packed = 0x1000;
    for (int i = 0; i < 3; i++) {
        char c = text[1 + i];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        // One bad digit rejects the whole colour. For example "#a3F" packs 0xA | 0x3 << 4 | 0xF <<
        // 8 | 0x1000 = 0x1F3A, while "#a3g" gives 0.
        if (digit < 0) return 0;
        packed |= (uint16_t)(digit << (4 * i));
    }
    return packed;
}

// An array of strings (a lone string when `single` allows it) as interned
// names, at most BLOCK_LIST_MAX; a longer list is cut with a warning.
static std::vector<const char *> _string_list(const Json *value, const char *name, const char *key, bool single) {
    std::vector<const char *> out;
    if (!value) return out;
    // The single-string form is allowed only when the caller asks for it (in_climate does);
    // elsewhere a lone string yields an empty list.
    if (single && value->is_string()) {
        if (const char *s = intern_get(value->get_ref<const std::string &>().c_str())) out.push_back(s);
        return out;
    }
    if (!value->is_array()) return out;
    // Counts every string item, including those past the cap, so the warning reports the full
    // length. Non-string items are neither kept nor counted.
    size_t strings = 0;
    for (const Json &item : *value) {
        if (!item.is_string()) continue;
        // Post-increment lets exactly the first BLOCK_LIST_MAX strings through; later ones are
        // only counted.
        if (strings++ >= BLOCK_LIST_MAX) continue;
        // A string that fails to intern is dropped, but it still uses up a place under the cap.
        if (const char *s = intern_get(item.get_ref<const std::string &>().c_str())) out.push_back(s);
    }
    if (strings > BLOCK_LIST_MAX)
        logger_log(LOG_WARN, "Blocks", "Block '%s': \"%s\" lists %zu entries, keeping the first %zu", name, key,
                   strings, BLOCK_LIST_MAX);
    return out;
}

// -- Physical properties ----------------------------------------------------------------------

namespace {
// CHECK_FINITE only replaces non-finite values. CHECK_NON_NEGATIVE also turns negatives into 0,
// and CHECK_UNIT additionally caps at 1.
enum PropertyCheck : uint8_t { CHECK_FINITE, CHECK_NON_NEGATIVE, CHECK_UNIT };
struct FloatProperty {
    const char *key;
    // A pointer to member, so one loop can parse every property in _properties_parse and another
    // can copy them from a material in _variant_inherit.
    float BlockDef::*field;
    PropertyCheck check;
    bool inherited; // taken from a variant's material when the template omits it
};
// Scalar properties read from "properties" ("density", "luminosity_color",
// "support_reach", "transparency", "pollution_multiplier" and
// "frozen_dynamics" have their own rules).
const FloatProperty FLOAT_PROPERTIES[] = {
    {"heat_capacity", &BlockDef::heat_capacity, CHECK_NON_NEGATIVE, true},
    {"thermal_conductivity", &BlockDef::thermal_conductivity, CHECK_NON_NEGATIVE, true},
    {"viscosity", &BlockDef::viscosity, CHECK_NON_NEGATIVE, true},
    {"latent_heat", &BlockDef::latent_heat, CHECK_NON_NEGATIVE, true},
    {"latent_heat_vaporization", &BlockDef::latent_heat_vaporization, CHECK_NON_NEGATIVE, true},
    {"emissivity", &BlockDef::emissivity, CHECK_UNIT, true},
    {"friction", &BlockDef::friction, CHECK_FINITE, true},
    {"hardness", &BlockDef::hardness, CHECK_FINITE, true},
    {"restitution", &BlockDef::restitution, CHECK_FINITE, true},
    {"compressibility", &BlockDef::compressibility, CHECK_FINITE, true},
    {"strength", &BlockDef::strength, CHECK_FINITE, true},
    {"magnetism", &BlockDef::magnetism, CHECK_FINITE, true},
    {"electrical_conductivity", &BlockDef::electrical_conductivity, CHECK_FINITE, true},
    {"dielectric_breakdown", &BlockDef::dielectric_breakdown, CHECK_FINITE, true},
    {"radioactivity", &BlockDef::radioactivity, CHECK_FINITE, true},
    {"luminosity_intensity", &BlockDef::luminosity_intensity, CHECK_FINITE, true},
    {"melting_point", &BlockDef::melting_point, CHECK_FINITE, true},
    {"boiling_point", &BlockDef::boiling_point, CHECK_FINITE, true},
    {"fertility", &BlockDef::fertility, CHECK_FINITE, false},
};
} // namespace

// Validates a physical value: non-finite values become `fallback`, negative
// ones 0 (CHECK_NON_NEGATIVE, CHECK_UNIT), and CHECK_UNIT caps at 1, each with
// a warning. Physics divides by several of these.
static float _checked(float value, PropertyCheck check, float fallback, const char *name, const char *key) {
    // Finiteness is tested first, so an infinite emissivity takes the fallback rather than being
    // capped to 1.
    if (!std::isfinite(value)) {
        logger_log(LOG_WARN, "Blocks", "Block '%s': \"%s\" is not a finite number, using %g", name, key,
                   (double)fallback);
        return fallback;
    }
    // For example a heat_capacity of -3 becomes 0, while a friction of -3 (CHECK_FINITE) stays -3.
    if (check != CHECK_FINITE && value < 0) {
        logger_log(LOG_WARN, "Blocks", "Block '%s': \"%s\" %g is negative, using 0", name, key, (double)value);
        return 0;
    }
    // For example an emissivity of 1.4 becomes 1.
    if (check == CHECK_UNIT && value > 1) {
        logger_log(LOG_WARN, "Blocks", "Block '%s': \"%s\" %g is above 1, using 1", name, key, (double)value);
        return 1;
    }
    return value;
}

// Accepts either a single density or an object with per-phase densities; the number form returns
// early, so the two forms never mix.
static void _density_parse(BlockDef &def, const Json &value) {
    if (value.is_number()) {
        def.density = _checked(_f32(value), CHECK_NON_NEGATIVE, 0, def.name, "density");
        return;
    }
    if (!value.is_object()) return;
    // These phase slots line up with VISUAL_KEYS 0..2 ("solid", "liquid", "gas").
    float *phases[3] = {&def.density_solid, &def.density_liquid, &def.density_gas};
    for (int p = 0; p < 3; p++) {
        float v;
        if (!_number(value, VISUAL_KEYS[p], &v)) continue;
        // The key is built only for the warning text, e.g. "density.liquid".
        std::string key = std::string("density.") + VISUAL_KEYS[p];
        *phases[p] = _checked(v, CHECK_NON_NEGATIVE, 0, def.name, key.c_str());
    }
    // Without a positive scalar density, the first positive phase value is used, preferring
    // liquid, then solid, then gas. For example {"solid": 2700, "gas": 1.2} gives density 2700.
    if (def.density <= 0)
        def.density = def.density_liquid > 0  ? def.density_liquid
                      : def.density_solid > 0 ? def.density_solid
                      : def.density_gas > 0   ? def.density_gas
                                              : def.density;
}

// Reads up to three numeric entries. Non-finite ones become 0, and missing or non-numeric entries
// leave out[i] as it was.
static void _vec3(const Json *value, float out[3]) {
    if (!value || !value->is_array()) return;
    for (size_t i = 0; i < 3 && i < value->size(); i++)
        if ((*value)[i].is_number()) {
            float v = _f32((*value)[i]);
            out[i] = std::isfinite(v) ? v : 0;
        }
}

// A key's mask bit is set as soon as the key is present, even when its value has the wrong type;
// the field then keeps its previous value.
static void _frozen_parse(BlockDef &def, const Json &frozen) {
    struct {
        const char *key;
        float BlockDef::*field;
        uint16_t bit;
    } scalars[] = {{"mass", &BlockDef::frozen_mass, BLOCK_FROZEN_MASS},
                   {"temperature", &BlockDef::frozen_temperature, BLOCK_FROZEN_TEMPERATURE},
                   {"pressure", &BlockDef::frozen_pressure, BLOCK_FROZEN_PRESSURE},
                   {"charge", &BlockDef::frozen_charge, BLOCK_FROZEN_CHARGE}};
    for (const auto &s : scalars) {
        const Json *v = _member(frozen, s.key);
        if (!v) continue;
        // The mask bit, not the value, is what blocks_def_density checks, so {"mass": "x"} still
        // pins mass to the unchanged frozen_mass.
        def.frozen_mask |= s.bit;
        if (v->is_number()) def.*s.field = _checked(_f32(*v), CHECK_FINITE, 0, def.name, s.key);
    }
    if (const Json *phase = _member(frozen, "phase")) {
        def.frozen_mask |= BLOCK_FROZEN_PHASE;
        if (phase->is_string()) {
            const std::string &text = phase->get_ref<const std::string &>();
            // Anything other than "liquid" (1) or "gas" (2) freezes the phase at 0.
            def.frozen_phase = text == "liquid" ? 1 : text == "gas" ? 2 : 0;
        }
    }
    if (const Json *v = _member(frozen, "velocity")) {
        def.frozen_mask |= BLOCK_FROZEN_VELOCITY;
        _vec3(v, def.frozen_velocity);
    }
    if (const Json *v = _member(frozen, "acceleration")) {
        def.frozen_mask |= BLOCK_FROZEN_ACCELERATION;
        _vec3(v, def.frozen_acceleration);
    }
}

// has_properties is set even for an empty object. That matters because blocks_def_density returns
// 0 without it, and variants inherit the flag.
static void _properties_parse(BlockDef &def, const Json &props) {
    def.has_properties = true;
    // Density is parsed first because its object form derives the scalar density from per-phase
    // values.
    if (const Json *density = _member(props, "density")) _density_parse(def, *density);
    for (const FloatProperty &p : FLOAT_PROPERTIES) {
        float v;
        if (_number(props, p.key, &v)) def.*p.field = _checked(v, p.check, 0, def.name, p.key);
    }
    // Always assigned, so a missing or malformed colour resets luminosity_color to 0.
    def.luminosity_color = _color12(_member(props, "luminosity_color"));
    float reach;
    // NaN becomes 0, the value is clamped to -1..15, and in-range values truncate toward zero. For
    // example 3.7 gives 3, -5 gives -1, and 40 or +inf gives 15.
    if (_number(props, "support_reach", &reach)) {
        reach = std::isnan(reach) ? 0 : reach;
        def.support_reach = reach < -1 ? -1 : reach > 15 ? 15 : (int8_t)reach;
    }
    float pollution;
    if (_number(props, "pollution_multiplier", &pollution)) {
        // A non-finite multiplier falls back to 1, and a negative one then becomes 0.
        pollution = _checked(pollution, CHECK_FINITE, 1, def.name, "pollution_multiplier");
        def.pollution_multiplier = pollution < 0 ? 0 : pollution;
    }
    if (const Json *t = _member(props, "transparency")) {
        // A bare number sets only transparency[0], the solid slot.
        if (t->is_number()) {
            def.transparency[0] = _checked(_f32(*t), CHECK_FINITE, 0, def.name, "transparency");
        } else if (t->is_object()) {
            for (int p = 0; p < 3; p++) {
                float v;
                // In the object form a non-finite entry falls back to that slot's current value,
                // so it is left unchanged.
                if (_number(*t, VISUAL_KEYS[p], &v))
                    def.transparency[p] = _checked(v, CHECK_FINITE, def.transparency[p], def.name, "transparency");
            }
        }
    }
    if (const Json *frozen = _member(props, "frozen_dynamics"); frozen && frozen->is_object())
        _frozen_parse(def, *frozen);
}

// -- Looks, fire, generation, behaviour ---------------------------------------------------------

static void _visual_parse(BlockDef &def, int slot, const Json &state) {
    // Missing strings are assigned as null here; _visual_defaults fills shaders and the solid
    // texture afterwards.
    StateVisual &v = def.visuals[slot];
    // The texture key goes through the asset system's interning so visuals and the block's own
    // texture compare by pointer.
    if (const char *texture = _string(state, "texture")) v.texture = assets_texture_key_intern(texture);
    v.name = _string(state, "name");
    v.shader = _string(state, "shader");
    v.submerged_shader = _string(state, "submerged");
    v.color = _color12(_member(state, "color"));
    if (const Json *sound = _member(state, "sound")) sound_ref_parse(*sound, &v.sound, def.name);
    float volume;
    if (_number(state, "sound_volume", &volume))
        v.sound_volume = _checked(volume, CHECK_FINITE, 0, def.name, "sound_volume");
    const Json *solid = _member(state, "solid");
    // Only an explicit boolean sets 1 or 0. Otherwise solid_override keeps its default, and a
    // negative override makes blocks_def_state_solid fall back to def.solid.
    if (solid && solid->is_boolean()) v.solid_override = solid->get<bool>() ? 1 : 0;
}

// Runs after "states" is parsed, so it only fills what the JSON left null.
static void _visual_defaults(BlockDef &def) {
    // Covers the three phase slots; the fire slot gets no default shader.
    for (int p = 0; p < 3; p++) {
        if (!def.visuals[p].shader) def.visuals[p].shader = blocks_phase_shader_default(p);
        if (!def.visuals[p].submerged_shader)
            def.visuals[p].submerged_shader =
                intern_get(p == BLOCK_PHASE_GAS ? "base:shaders/submerged_gas" : "base:shaders/submerged");
    }
    // Fire counts as non-solid unless "states"."fire" explicitly says otherwise.
    if (def.visuals[BLOCK_VISUAL_FIRE].solid_override < 0) def.visuals[BLOCK_VISUAL_FIRE].solid_override = 0;
    // The solid look defaults to the block's top-level texture.
    if (!def.visuals[BLOCK_VISUAL_SOLID].texture) def.visuals[BLOCK_VISUAL_SOLID].texture = def.texture;
}

// has_fire is set by the presence of a "fire" object, even an empty one.
static void _fire_parse(BlockDef &def, const Json &fire) {
    def.has_fire = true;
    float v;
    if (_number(fire, "ignite_temperature_k", &v))
        def.ignite_temperature = _checked(v, CHECK_NON_NEGATIVE, 0, def.name, "ignite_temperature_k");
    if (_number(fire, "burn_temperature_k", &v))
        def.burn_temperature = _checked(v, CHECK_NON_NEGATIVE, 700, def.name, "burn_temperature_k");
    if (_number(fire, "burn_time_ticks", &v)) {
        // A non-finite tick count falls back to 600. The result is at least 1 tick and divided by
        // 20, so 600 gives 30 and 0 gives 0.05.
        v = _checked(v, CHECK_FINITE, 600, def.name, "burn_time_ticks");
        def.burn_time = std::max(1.0f, v) / 20.0f;
    }
    // Up to four components, each clamped to 0..1. A NaN component keeps the previous value, and
    // missing entries are left alone.
    if (const Json *color = _member(fire, "burn_color"); color && color->is_array())
        for (size_t i = 0; i < 4 && i < color->size(); i++)
            if ((*color)[i].is_number()) {
                float c = _f32((*color)[i]);
                def.burn_color[i] = std::isnan(c) ? def.burn_color[i] : std::clamp(c, 0.0f, 1.0f);
            }
    // Null when absent; _fire_finish then picks the fire visual's shader or the default.
    def.fire_shader = _string(fire, "shader");
}

// The fire look after "states": the fire visual's shader and colour win.
static void _fire_finish(BlockDef &def) {
    // Runs after _fire_parse and the "states" parsing, so the fire visual overrides the "fire"
    // object.
    const StateVisual &fire = def.visuals[BLOCK_VISUAL_FIRE];
    if (fire.shader) def.fire_shader = fire.shader;
    if (!def.fire_shader) def.fire_shader = intern_get("base:shaders/fire");
    // Only a colour actually given (0x1000 set) replaces RGB. For example 0x18FF gives 1, 1 and
    // 8/15 ≈ 0.53, and burn_color[3] is never touched here.
    if (fire.color & 0x1000)
        for (int i = 0; i < 3; i++)
            def.burn_color[i] = (float)((fire.color >> (4 * i)) & 0xF) / 15.0f;
}

// has_generation is set whenever the object exists, even if every field inside is missing.
static void _generation_parse(BlockDef &def, const Json &gen) {
    def.has_generation = true;
    for (int i = 0; i < 4; i++) {
        const Json *range = _member(gen, RANGE_KEYS[i]);
        if (!range || !range->is_array()) continue;
        float *bounds[2] = {&def.generation_ranges[i].min, &def.generation_ranges[i].max};
        size_t taken = 0;
        // Takes the first two numeric entries as min and max, skipping non-numbers. A NaN counts
        // as taken but leaves that bound unchanged. For example ["x", 0.2, 0.8, 1] gives min 0.2
        // and max 0.8.
        for (const Json &item : *range) {
            if (taken == 2) break;
            if (!item.is_number()) continue;
            float v = _f32(item);
            if (!std::isnan(v)) *bounds[taken] = v;
            taken++;
        }
    }
    float weight;
    // A non-finite weight falls back to 1, and a negative one becomes 0.
    if (_number(gen, "weight", &weight))
        def.generation_weight = _checked(weight, CHECK_NON_NEGATIVE, 1, def.name, "weight");
    // in_climate may be a lone string or an array.
    def.in_climates = _string_list(_member(gen, "in_climate"), def.name, "in_climate", true);
}

// mode points into the JSON document, which must outlive this call; it is only compared here,
// never stored.
static void _placement_parse(BlockDef &def, const Json &placement) {
    const char *mode = nullptr;
    if (placement.is_string()) {
        mode = placement.get_ref<const std::string &>().c_str();
    } else if (placement.is_object()) {
        const Json *m = _member(placement, "mode");
        // An object without a string "mode" counts as "face".
        mode = m && m->is_string() ? m->get_ref<const std::string &>().c_str() : "face";
        def.wall_block = _string(placement, "wall");
        def.ceiling_block = _string(placement, "ceiling");
    }
    if (!mode) return;
    // "face" gives 2 and "yaw" gives 1. "none" and unknown modes leave placement_mode at its
    // default, and unknown modes also log a warning.
    if (std::strcmp(mode, "face") == 0)
        def.placement_mode = 2;
    else if (std::strcmp(mode, "yaw") == 0)
        def.placement_mode = 1;
    else if (std::strcmp(mode, "none") != 0)
        logger_log(LOG_WARN, "Blocks", "Block '%s': unknown placement mode '%s'", def.name, mode);
}

// A string sets only the type. An object must carry a non-empty "type", and the whole object is
// then kept as compact JSON settings.
static void _block_entity_parse(BlockDef &def, const Json &value) {
    if (value.is_string()) {
        def.block_entity_type = intern_get(value.get_ref<const std::string &>().c_str());
        return;
    }
    if (!value.is_object()) return;
    const Json *type = _member(value, "type");
    if (!type || !type->is_string() || type->get_ref<const std::string &>().empty()) {
        logger_log(LOG_WARN, "Blocks", "Block '%s': \"block_entity\" object without a \"type\"", def.name);
        return;
    }
    def.block_entity_type = intern_get(type->get_ref<const std::string &>().c_str());
    def.block_entity_settings = json_dump_compact(value);
}

// Entries that are not strings or that fail to parse as colours are skipped without counting.
// Valid ones append to tints until BLOCK_TINT_MAX.
static void _tints_parse(BlockDef &def, const Json &tints) {
    if (!tints.is_array()) return;
    size_t parsed = 0;
    for (const Json &item : tints) {
        uint32_t rgb;
        if (!item.is_string() || !registry_color_rgb24_parse(item.get_ref<const std::string &>().c_str(), &rgb))
            continue;
        // tint_count keeps whatever it held before, so the colours are appended after any tints
        // already there.
        if (parsed++ < BLOCK_TINT_MAX) def.tints[def.tint_count++] = rgb;
    }
    if (parsed > BLOCK_TINT_MAX)
        logger_log(LOG_WARN, "Blocks", "Block '%s': \"tints\" lists %zu colours, keeping the first %zu", def.name,
                   parsed, BLOCK_TINT_MAX);
}

// The tag a template expands over ("variants"."materials", '#' stripped), or null.
static const char *_template_tag(const Json &doc) {
    const Json *variants = _member(doc, "variants");
    const char *tag = variants ? _string(*variants, "materials") : nullptr;
    // "#stone" becomes the interned "stone", and a bare "#" gives null.
    if (tag && *tag == '#') tag = tag[1] ? intern_get(tag + 1) : nullptr;
    // An empty tag also counts as none, so such a document is parsed as a plain block.
    return tag && *tag ? tag : nullptr;
}

// Returns a new definition that the caller registers (the registry frees it through _block_free),
// or null when the document is not an object.
BlockDef *blocks_parse(const char *name, const char *asset_key, const Json &json) {
    if (!json.is_object()) return nullptr;
    BlockDef *def = new BlockDef;
    def->name = intern_get(name);
    def->asset_key = intern_get(asset_key);
    // When interning the name yields null, "?" stands in as the definition's name and in every
    // warning.
    const char *shown = def->name ? def->name : "?";
    def->name = shown;
    const Json *kind = _member(json, "kind");
    // Only "modeled" changes render_kind; any other value keeps the default.
    if (kind && kind->is_string() && kind->get_ref<const std::string &>() == "modeled")
        def->render_kind = BLOCK_KIND_MODELED;
    def->model = _string(json, "model");
    if (const char *texture = _string(json, "texture")) def->texture = assets_texture_key_intern(texture);
    // All four slots are read, including "fire", whose visual _fire_finish uses later.
    if (const Json *states = _member(json, "states"); states && states->is_object())
        for (int slot = 0; slot < 4; slot++)
            if (const Json *state = _member(*states, VISUAL_KEYS[slot]); state && state->is_object())
                _visual_parse(*def, slot, *state);
    def->material = _string(json, "material");
    def->template_tag = _template_tag(json);
    def->name_format = _string(json, "name_format");
    def->short_name = _string(json, "short_name");
    def->shapes = _string_list(_member(json, "shapes"), shown, "shapes", false);
    def->tags = _string_list(_member(json, "tags"), shown, "tags", false);
    const Json *collision = _member(json, "collision");
    // Only an explicit false disables collision; a missing or non-boolean value keeps collision
    // on.
    def->no_collision = collision && collision->is_boolean() && !collision->get<bool>();
    _bool(json, "climbable", &def->climbable);
    _bool(json, "allow_shaped", &def->allow_shaped);
    _bool(json, "solid", &def->solid);
    if (const Json *tints = _member(json, "tints")) _tints_parse(*def, *tints);
    if (const Json *index = _member(json, "tint_index"); index && index->is_number()) {
        double v = index->get<double>();
        // The value truncates toward zero and keeps its low 8 bits, so 257 gives 1 and -1 gives
        // 255. Magnitudes of 9e18 and above are ignored so the int64 cast stays in range.
        if (std::isfinite(v) && std::fabs(v) < 9e18) def->tint_index = (uint8_t)((uint64_t)(int64_t)v & 0xFF);
    }
    _bool(json, "item", &def->item);
    // "properties" is parsed before "fire" and the defaults, though nothing here depends on that
    // order.
    if (const Json *props = _member(json, "properties"); props && props->is_object()) _properties_parse(*def, *props);
    if (const Json *gen = _member(json, "generation"); gen && gen->is_object()) _generation_parse(*def, *gen);
    if (const Json *fire = _member(json, "fire"); fire && fire->is_object()) _fire_parse(*def, *fire);
    if (const Json *sounds = _member(json, "sounds"); sounds && sounds->is_object())
        for (int i = 0; i < BLOCK_SOUND_COUNT; i++)
            if (const Json *s = _member(*sounds, SOUND_KEYS[i])) sound_ref_parse(*s, &def->sounds[i], shown);
    if (const Json *entity = _member(json, "block_entity")) _block_entity_parse(*def, *entity);
    if (const Json *placement = _member(json, "placement")) _placement_parse(*def, *placement);
    // Defaults come after everything is parsed so that explicit values always win; _fire_finish
    // must follow both the "states" and "fire" parsing.
    _visual_defaults(*def);
    _fire_finish(*def);
    return def;
}

// -- Variants --------------------------------------------------------------------------------

// Fills what the template's JSON leaves out from the material definition.
static void _variant_inherit(BlockDef &v, const BlockDef &m, const Json &tpl) {
    // A key's presence, not its value, decides inheritance: a template that names "texture" keeps
    // its own, even if the value was invalid.
    if (!_member(tpl, "texture")) {
        v.texture = m.texture;
        if (!v.visuals[BLOCK_VISUAL_SOLID].texture)
            v.visuals[BLOCK_VISUAL_SOLID].texture = m.visuals[BLOCK_VISUAL_SOLID].texture;
    }
    if (!_member(tpl, "tints")) {
        // Copies all slots of tints along with the count, so the variant never mixes the
        // template's and the material's colours.
        std::copy(std::begin(m.tints), std::end(m.tints), std::begin(v.tints));
        v.tint_count = m.tint_count;
    }
    if (!_member(tpl, "tint_index")) v.tint_index = m.tint_index;
    // Without a "fire" object in the template, the whole fire block comes from the material,
    // has_fire included.
    if (!_member(tpl, "fire")) {
        v.has_fire = m.has_fire;
        v.ignite_temperature = m.ignite_temperature;
        v.burn_temperature = m.burn_temperature;
        v.burn_time = m.burn_time;
        std::copy(std::begin(m.burn_color), std::end(m.burn_color), std::begin(v.burn_color));
        v.fire_shader = m.fire_shader;
    }
    const Json *props = _member(tpl, "properties");
    // A missing, non-object or empty "properties" means every property is inherited; otherwise
    // only the keys the template omits are.
    bool all = !props || !props->is_object() || props->empty();
    auto omitted = [&](const char *key) { return all || !_member(*props, key); };
    if (omitted("density")) {
        v.density = m.density;
        v.density_solid = m.density_solid;
        v.density_liquid = m.density_liquid;
        v.density_gas = m.density_gas;
    }
    for (const FloatProperty &p : FLOAT_PROPERTIES)
        if (p.inherited && omitted(p.key)) v.*p.field = m.*p.field;
    if (omitted("luminosity_color")) v.luminosity_color = m.luminosity_color;
    if (omitted("support_reach")) v.support_reach = m.support_reach;
    if (omitted("transparency"))
        std::copy(std::begin(m.transparency), std::end(m.transparency), std::begin(v.transparency));
    // The variant has properties if either the template or the material does, so density queries
    // work for it.
    v.has_properties = v.has_properties || m.has_properties;
}

// -- Phase and density rules --------------------------------------------------------------------

static int _phase_rule(int render_kind, double m, double b, double t, double p) {
    // Non-cube render kinds, such as modeled and void, are always solid.
    if (render_kind != BLOCK_KIND_CUBE) return BLOCK_PHASE_SOLID;
    // A definition with neither a melting nor a boiling point is always solid.
    if (m <= 0 && b <= 0) return BLOCK_PHASE_SOLID;
    // Pressure is taken relative to 101325 Pa. Pressures of 1 or below use 1e-5 so the logarithm
    // stays finite.
    double r = p <= 1 ? 1e-5 : p / 101325.0;
    // The melting point shifts by 1% per natural-log unit of relative pressure, with a floor of 1.
    // Without a melting point, anything at 1 or above melts.
    double melt = m > 0 ? std::max(1.0, m * (1 + 0.01 * std::log(r))) : 1.0;
    // The boiling point shifts by 10% per log unit, so at 10 atm (ln 10 ≈ 2.30) 373.15 becomes
    // about 459. Without a boiling point the value is 1e30, so the block never turns to gas.
    double boil = b > 0 ? std::max(1.0, b * (1 + 0.1 * std::log(r))) : 1e30;
    // For example with melt 273.15, boil 373.15, t 300 and p 101325 the log is 0, so the result is
    // liquid.
    if (t < melt) return BLOCK_PHASE_SOLID;
    return t <= boil ? BLOCK_PHASE_LIQUID : BLOCK_PHASE_GAS;
}

int blocks_phase_at(const BlockPhysics &e, double temperature, double pressure) {
    // Table slots that no definition filled lack BLOCK_PHYS_DEFINED and read as solid.
    if (!(e.bits & BLOCK_PHYS_DEFINED)) return BLOCK_PHASE_SOLID;
    return _phase_rule(e.render_kind, e.melting_point, e.boiling_point, temperature, pressure);
}

// The same rule as blocks_phase_at, applied to a definition instead of a table entry; null is
// solid.
int blocks_def_phase_at(const BlockDef *def, double temperature, double pressure) {
    if (!def) return BLOCK_PHASE_SOLID;
    return _phase_rule(def->render_kind, def->melting_point, def->boiling_point, temperature, pressure);
}

// The phase at BLOCK_REFERENCE_TEMPERATURE. It ignores pressure and tells blocks_def_density which
// phase the scalar density describes.
int blocks_def_reference_phase(const BlockDef *def) {
    if (!def) return BLOCK_PHASE_SOLID;
    float m = def->melting_point, b = def->boiling_point, t = BLOCK_REFERENCE_TEMPERATURE;
    // Gas when a boiling point below the reference exists and the melting point is not above it.
    if (b > 0 && b < t && m <= t) return BLOCK_PHASE_GAS;
    // Solid when the block melts above the reference or has neither point; everything else is
    // liquid.
    if (m > t || (m <= 0 && b <= 0)) return BLOCK_PHASE_SOLID;
    return BLOCK_PHASE_LIQUID;
}

float blocks_def_density(const BlockDef *def, int phase) {
    if (!def) return 0;
    // A frozen mass replaces the density for every phase, even without properties.
    if (def->frozen_mask & BLOCK_FROZEN_MASS) return def->frozen_mass;
    if (!def->has_properties) return 0;
    // Unknown phase numbers are treated as solid.
    phase = phase == BLOCK_PHASE_LIQUID || phase == BLOCK_PHASE_GAS ? phase : BLOCK_PHASE_SOLID;
    const float per_phase[3] = {def->density_solid, def->density_liquid, def->density_gas};
    // An explicit positive per-phase density always wins over the conversions below.
    if (per_phase[phase] > 0) return per_phase[phase];
    bool reference_gas = blocks_def_reference_phase(def) == BLOCK_PHASE_GAS;
    // The scalar density describes the reference phase. Asking for gas from a condensed reference
    // divides by 1000 (1000 gives 1), and asking for a condensed phase from a gas reference
    // multiplies by 1000.
    if (phase == BLOCK_PHASE_GAS && !reference_gas) return def->density / 1000.0f;
    if (phase != BLOCK_PHASE_GAS && reference_gas) return def->density * 1000.0f;
    return def->density;
}

// -- Asset folders -------------------------------------------------------------------------------

// The folder `file` was loaded from, when it ends in the relative path that
// `key` derives from ("<namespace>/<path>."); empty otherwise.
static std::string _asset_root(const std::string &key, const std::string &file) {
    // For example the key "base:blocks/stone" with file "/data/base/blocks/stone.json" gives the
    // relative path "/base/blocks/stone" and the root "/data".
    size_t colon = key.find(':');
    if (colon == std::string::npos) return {};
    std::string relative = "/" + key.substr(0, colon) + "/" + key.substr(colon + 1);
    size_t at = file.rfind(relative);
    // A match at position 0 would leave an empty root, which callers treat as "no root".
    if (at == std::string::npos || at == 0) return {};
    size_t end = at + relative.size();
    // The match must be followed by the extension dot or end the string, so
    // "/data/base/blocks/stonework.json" does not count as a "stone" match.
    if (end < file.size() && file[end] != '.') return {};
    return file.substr(0, at);
}

// Every folder from which at least one current asset loaded; keys without a derivable root add
// nothing.
std::unordered_set<std::string> blocks_asset_roots(const AssetStore &store) {
    std::unordered_set<std::string> roots;
    for (const auto &entry : store.entries) {
        std::string root = _asset_root(entry->key, entry->file);
        if (!root.empty()) roots.insert(std::move(root));
    }
    return roots;
}

// True when the file still exists under a folder that still supplies assets. A rescan reads that
// as a failed load rather than a deleted asset.
bool blocks_asset_load_failed(const std::unordered_set<std::string> &roots, const char *key, const char *file) {
    if (!key || !file) return false;
    std::string root = _asset_root(key, file);
    return !root.empty() && roots.count(root) && file_exists(file);
}

// -- Dense table and flags ----------------------------------------------------------------------

static BlockPhysics _physics_entry(const BlockDef &def) {
    // Flattens one definition into the table's per-id layout; densities go through
    // blocks_def_density, so frozen mass and phase conversion are already applied.
    BlockPhysics e{};
    for (int p = 0; p < 3; p++)
        e.density[p] = blocks_def_density(&def, p);
    e.heat_capacity = def.heat_capacity;
    e.thermal_conductivity = def.thermal_conductivity;
    e.viscosity = def.viscosity;
    e.latent_heat = def.latent_heat;
    e.latent_heat_vaporization = def.latent_heat_vaporization;
    e.emissivity = def.emissivity;
    e.melting_point = def.melting_point;
    e.boiling_point = def.boiling_point;
    e.ignite_temperature = def.ignite_temperature;
    e.burn_temperature = def.burn_temperature;
    e.burn_time = def.burn_time;
    e.luminosity_intensity = def.luminosity_intensity;
    e.frozen_mass = def.frozen_mass;
    e.frozen_temperature = def.frozen_temperature;
    e.frozen_pressure = def.frozen_pressure;
    e.frozen_mask = def.frozen_mask;
    e.support_reach = def.support_reach;
    e.frozen_phase = def.frozen_phase;
    e.render_kind = (uint8_t)def.render_kind;
    e.reference_phase = (uint8_t)blocks_def_reference_phase(&def);
    // BLOCK_PHYS_DEFINED marks slots that have a definition, since the table starts
    // value-initialised.
    e.bits = BLOCK_PHYS_DEFINED | (def.has_properties ? BLOCK_PHYS_PROPERTIES : 0) |
             (def.solid ? BLOCK_PHYS_SOLID : 0) | (def.has_fire ? BLOCK_PHYS_FIRE : 0) |
             (def.luminosity_intensity > 0 ? BLOCK_PHYS_LUMINOUS : 0);
    return e;
}

// Rebuilds and publishes the table and the flag array (scan_mutex held).
static void _table_rebuild_locked() {
    Registry *registry = g_blocks.registry.load();
    // Without a registry nothing is built and the dirty flag is left as it was.
    if (!registry) return;
    // Cleared up front; an allocation failure below sets it again so a later caller can retry.
    g_blocks.dirty.store(false);
    AssetsSnapshot store = assets_snapshot();
    std::unordered_set<const char *> members[9];
    // Each flag tag's members are gathered once, down to TAGS_MEMBER_DEPTH, so the per-id loop
    // below only does set lookups; with no asset snapshot no block gets flags.
    for (int bit = 0; bit < 9 && store; bit++)
        for (const char *name : tags_members_collect(*store, "blocks", FLAG_TAGS[bit], SIZE_MAX, TAGS_MEMBER_DEPTH))
            members[bit].insert(name);
    // Capped at BLOCK_REGISTRY_CAPACITY because sim_flags and 16-bit ids cannot address more.
    uint32_t count = std::min(registry_slot_count(registry), BLOCK_REGISTRY_CAPACITY);
    std::shared_ptr<BlockTable> table;
    try {
        table = std::make_shared<BlockTable>();
        // At least one element so an empty registry still gets a valid array; the trailing ()
        // zero-initialises every entry.
        table->entries.reset(new BlockPhysics[count ? count : 1]());
    } catch (const std::exception &) {
        logger_log(LOG_ERROR, "Blocks", "Failed to allocate the block table");
        // The previously published table and flags stay in place.
        g_blocks.dirty.store(true);
        return;
    }
    table->count = count;
    table->generation = ++g_blocks.table_generation;
    for (uint32_t id = 0; id < count; id++) {
        const BlockDef *def = (const BlockDef *)registry_def_by_index(registry, id);
        // Empty registry slots stay all-zero entries.
        if (!def) continue;
        BlockPhysics &e = table->entries[id];
        e = _physics_entry(*def);
        // Void gets physics but never any simulation flags.
        if (id == BLOCK_ID_VOID) continue;
        for (int bit = 0; bit < 9; bit++)
            if (members[bit].count(def->name) || (def->template_name && members[bit].count(def->template_name)))
                e.sim_flags |= (uint16_t)(1u << bit);
        // Instant burning implies being able to burn.
        if (e.sim_flags & BLOCK_FLAG_INSTANT_BURN) e.sim_flags |= BLOCK_FLAG_CAN_BURN;
    }
    // Every slot up to capacity is written, so ids beyond the new count go back to 0. Each slot is
    // its own relaxed store, independent of the table publication.
    for (uint32_t id = 0; id < BLOCK_REGISTRY_CAPACITY; id++)
        g_blocks.sim_flags[id].store(id < count ? table->entries[id].sim_flags : 0, std::memory_order_relaxed);
    // Published last, after the flags are written; readers holding the old table keep it alive.
    g_blocks.table.store(std::move(table));
}

// The public entry point; it takes scan_mutex because the rebuild reads and bumps locked state.
void blocks_sim_flags_rebuild() {
    std::lock_guard<std::mutex> lock(g_blocks.scan_mutex);
    _table_rebuild_locked();
}

bool blocks_sim_flags_dirty() { return g_blocks.dirty.load(); }

// Ids at or past capacity read as 0 (no flags) instead of indexing out of range.
uint16_t blocks_sim_flags(uint32_t id) {
    return id < BLOCK_REGISTRY_CAPACITY ? g_blocks.sim_flags[id].load(std::memory_order_relaxed) : 0;
}

// Null before the first successful rebuild and after shutdown.
std::shared_ptr<const BlockTable> blocks_table_get() { return g_blocks.table.load(); }

// -- Scanning -----------------------------------------------------------------------------------

namespace {
// One scan over one snapshot of the asset store (scan_mutex held).
struct BlockScan {
    Registry *registry = nullptr;
    AssetsSnapshot store;
    // Only what this scan kept or registered; the rescan swaps it into g_blocks.records at the
    // end.
    std::unordered_map<const char *, BlockRecord> records; // what this scan leaves live
    // The set being built, published whole only after every template is expanded.
    std::shared_ptr<TemplateSet> templates = std::make_shared<TemplateSet>();
    // The previous set, used by carry() to restore templates whose assets failed to load.
    std::shared_ptr<const TemplateSet> old_templates;
    // Counts for the final log line; variants includes kept ones.
    uint32_t plain = 0, variants = 0;

    // Keeps the live definition of `name` when `record` still describes it.
    bool keep(const char *name, const BlockRecord *record) {
        // Also requires registry_sweep_keep to accept the name, so reuse needs both the same
        // pointer and the registry's consent.
        if (!record || registry_def_get(registry, name) != record->def || !registry_sweep_keep(registry, name))
            return false;
        // Copied into this scan's records, so the reused record survives the swap.
        records[name] = *record;
        return true;
    }
    // Reads the previous scan's records, which are not swapped until the scan ends.
    const BlockRecord *old_record(const char *name) const {
        auto it = g_blocks.records.find(name);
        return it == g_blocks.records.end() ? nullptr : &it->second;
    }
    void template_add(TemplateInfo info) {
        // The first template registered under a name wins; later ones are ignored.
        if (templates->by_name.count(info.name)) return;
        templates->by_name[info.name] = templates->list.size();
        templates->list.push_back(std::move(info));
    }

    // Registers the block `name` from its assets (asset order); the last one
    // that parses wins.
    void block(const char *name, const std::vector<std::shared_ptr<const AssetEntry>> &entries) {
        // Warns for each adjacent pair, because block names drop their folders and so collide
        // across folders.
        for (size_t i = 1; i < entries.size(); i++)
            logger_log(LOG_WARN, "Blocks", "Block '%s' is defined by both '%s' and '%s' (folders do not namespace)",
                       name, entries[i - 1]->key.c_str(), entries[i]->key.c_str());
        // Tries the last asset first and walks backwards; earlier assets are used only when every
        // later one fails to parse.
        for (size_t i = entries.size(); i-- > 0;) {
            const AssetEntry &entry = *entries[i];
            const char *key = intern_get(entry.key.c_str());
            // The first asset tried that carries a variants tag turns the name into a template and
            // ends the search.
            if (const char *tag = _template_tag(entry.doc)) {
                template_add(TemplateInfo{name, key, tag, entries[i], {}});
                return;
            }
            const BlockRecord *old = old_record(name);
            // A plain block (member null) from the same asset with the same content hash keeps its
            // live definition, and no parse is needed.
            if (old && !old->member && old->asset_key == key && old->content_hash == entry.content_hash &&
                keep(name, old)) {
                plain++;
                return;
            }
            BlockDef *def = blocks_parse(name, key, entry.doc);
            if (!def) {
                logger_log(LOG_WARN, "Blocks", "Failed to parse block definition '%s'", key);
                // A parse failure falls back to the next earlier asset with the same name.
                continue;
            }
            // When registration fails, the name is left without a record.
            if (registry_register(registry, name, def) == REGISTRY_INDEX_NONE) return;
            // The file is interned so carry_failed_loads can later test whether it still exists.
            records[name] = BlockRecord{key, intern_get(entry.file.c_str()), entry.content_hash, nullptr, def};
            plain++;
            return;
        }
        // Nothing parsed: what was there before stays.
        carry(name);
    }

    // Keeps whatever `name` was before this scan (a block or a template).
    void carry(const char *name) {
        // First choice: reuse the old definition as it is.
        if (keep(name, old_record(name))) {
            plain++;
        } else if (const TemplateInfo *t = old_templates ? old_templates->find(name) : nullptr) {
            template_add(TemplateInfo{t->name, t->asset_key, t->tag, t->entry, {}});
        } else {
            // Otherwise the name is only passed to registry_sweep_keep.
            registry_sweep_keep(registry, name);
        }
    }

    // Blocks and templates whose asset vanished because its file failed to load.
    void carry_failed_loads(const std::unordered_set<const char *> &seen) {
        // Folders that still supplied assets in this snapshot.
        std::unordered_set<std::string> roots = blocks_asset_roots(*store);
        for (const auto &[name, record] : g_blocks.records)
            if (!record.member && !seen.count(name) && blocks_asset_load_failed(roots, record.asset_key, record.file)) {
                logger_log(LOG_WARN, "Blocks", "Failed to parse block definition '%s'", record.asset_key);
                carry(name);
            }
        for (size_t i = 0; old_templates && i < old_templates->list.size(); i++) {
            const TemplateInfo &t = old_templates->list[i];
            // Templates whose name still has assets this scan were already handled by block().
            if (seen.count(t.name) || !blocks_asset_load_failed(roots, t.asset_key, t.entry->file.c_str())) continue;
            logger_log(LOG_WARN, "Blocks", "Failed to parse block definition '%s'", t.asset_key);
            carry(t.name);
        }
    }

    // Registers one variant of template `t` made from `member`.
    void variant(TemplateInfo &t, const char *member) {
        // The material must already be registered and must not be void; plain blocks are all
        // handled before expansion, so this scan's materials are found.
        uint32_t member_id = registry_index_get(registry, member);
        const BlockDef *material = (const BlockDef *)registry_def_get(registry, member);
        if (member_id == REGISTRY_INDEX_NONE || member_id == BLOCK_ID_VOID || !material) {
            logger_log(LOG_WARN, "Blocks", "Block template '%s': unknown material block '%s'", t.name, member);
            return;
        }
        char buffer[BLOCK_VARIANT_NAME_MAX + 1];
        // registry_variant_id writes the variant name into the buffer and reports false when it
        // does not fit.
        if (!registry_variant_id(t.name, member, buffer, sizeof buffer)) {
            logger_log(LOG_WARN, "Blocks", "Block template '%s': the variant name for '%s' is too long", t.name,
                       member);
            return;
        }
        const char *name = intern_get(buffer);
        const BlockRecord *old = old_record(name);
        // Reuse needs the same material definition pointer, the same template asset and the same
        // content hash, so changing either the material or the template rebuilds the variant.
        bool kept = old && old->member == material && old->asset_key == t.asset_key &&
                    old->content_hash == t.entry->content_hash && keep(name, old);
        if (!kept) {
            // The variant is parsed from the template's document under its own name.
            BlockDef *def = blocks_parse(name, t.asset_key, t.entry->doc);
            if (!def) return;
            def->template_name = t.name;
            def->material = material->name;
            // Cleared so the variant is never itself treated as a template.
            def->template_tag = nullptr;
            // Inheritance runs after parsing so that only what the template's JSON omits is taken
            // from the material.
            _variant_inherit(*def, *material, t.entry->doc);
            if (registry_register(registry, name, def) == REGISTRY_INDEX_NONE) return;
            records[name] =
                BlockRecord{t.asset_key, intern_get(t.entry->file.c_str()), t.entry->content_hash, material, def};
        }
        // Looked up again so kept and new variants are both listed in the template.
        uint32_t id = registry_index_get(registry, name);
        if (id != REGISTRY_INDEX_NONE) t.variant_ids.push_back((uint16_t)id);
        // Counts kept and new variants alike, but not those whose registration failed.
        variants++;
    }

    void expand(TemplateInfo &t) {
        // Members are capped at BLOCK_TEMPLATE_MEMBER_MAX; an empty member list still leaves the
        // template in the published set.
        std::vector<const char *> members = tags_members_collect(*store, "blocks", t.tag, BLOCK_TEMPLATE_MEMBER_MAX);
        if (members.empty())
            logger_log(LOG_WARN, "Blocks", "Block template '%s' expands over '#%s', which has no members", t.name,
                       t.tag);
        for (const char *member : members)
            variant(t, member);
        // Sorting here keeps variant_ids ascending whatever order the tag listed its members in.
        std::sort(t.variant_ids.begin(), t.variant_ids.end());
    }
};
} // namespace

static bool _is_block_key(const std::string &key, std::string *name) {
    size_t colon = key.find(':');
    // Requires "blocks/" right after the colon and at least one character after it.
    if (colon == std::string::npos || key.compare(colon + 1, 7, "blocks/") != 0 || key.size() <= colon + 8)
        return false;
    size_t slash = key.rfind('/');
    // A key ending in '/' has no file name and is rejected.
    if (slash + 1 >= key.size()) return false;
    *name = key.substr(0, colon + 1) + key.substr(slash + 1);
    return true;
}

static void _block_rescan() {
    std::lock_guard<std::mutex> lock(g_blocks.scan_mutex);
    Registry *registry = g_blocks.registry.load();
    if (!registry) return;
    BlockScan scan;
    scan.registry = registry;
    // One snapshot for the whole scan, so parsing, tag expansion and failed-load checks all see
    // the same assets.
    scan.store = assets_snapshot();
    scan.old_templates = g_blocks.templates.load();
    // Block assets by name, in the order their names first appear.
    std::vector<const char *> order;
    std::unordered_map<const char *, std::vector<std::shared_ptr<const AssetEntry>>> by_name;
    for (size_t i = 0; scan.store && i < scan.store->entries.size(); i++) {
        const auto &entry = scan.store->entries[i];
        std::string name;
        // Only JSON assets with block keys take part.
        if (entry->type != ASSET_JSON || !_is_block_key(entry->key, &name)) continue;
        const char *iname = intern_get(name.c_str());
        if (!iname) continue;
        if (iname == g_blocks.void_name) {
            logger_log(LOG_WARN, "Blocks", "Block '%s' is built in; ignoring '%s'", iname, entry->key.c_str());
            continue;
        }
        auto &list = by_name[iname];
        // A name's position comes from its first asset, which fixes the order in which names are
        // processed.
        if (list.empty()) order.push_back(iname);
        list.push_back(entry);
    }
    // Names not kept or registered between sweep_begin and sweep_end are dropped by the registry;
    // sweep_end returns how many.
    registry_sweep_begin(registry);
    // Every name that has an asset in this snapshot; carry_failed_loads uses it to skip those
    // names.
    std::unordered_set<const char *> seen(order.begin(), order.end());
    // Plain blocks come first so that templates expanded below find their materials already
    // registered.
    for (const char *name : order)
        scan.block(name, by_name[name]);
    if (scan.store) scan.carry_failed_loads(seen);
    // Expansion comes after failed-load carrying, so restored templates are expanded too.
    for (TemplateInfo &t : scan.templates->list)
        scan.expand(t);
    uint32_t dropped = registry_sweep_end(registry);
    for (auto it = scan.records.begin(); it != scan.records.end();)
        it = registry_def_get(registry, it->first) == it->second.def ? std::next(it) : scan.records.erase(it);
    // The previous records go out with the scan object.
    g_blocks.records.swap(scan.records);
    uint32_t templates = (uint32_t)scan.templates->list.size();
    g_blocks.templates.store(std::move(scan.templates));
    // Set before the rebuild; the rebuild clears it again unless its allocation fails.
    g_blocks.dirty.store(true);
    _table_rebuild_locked();
    // Listeners are told the registry is ready only after the new table and flags are published.
    registry_ready_dispatch(registry);
    logger_log(LOG_DEBUG, "Blocks", "Block registry ready: %u block(s) + %u variant(s) of %u template(s), %u dropped",
               scan.plain, scan.variants, templates, dropped);
}

// The event handler; it takes scan_mutex through _block_rescan.
static void _blocks_assets_loaded(const Event *, void *) { _block_rescan(); }

// -- Lifecycle ------------------------------------------------------------------------------------

static BlockDef *_void_def() {
    // The built-in void definition, which needs no asset.
    BlockDef *def = new BlockDef;
    def->name = intern_get("base:void");
    def->render_kind = BLOCK_KIND_VOID;
    // Marked as having properties, so density queries on void do not stop at the no-properties
    // case.
    def->has_properties = true;
    // Given the same visual and fire defaults as parsed blocks, so shader lookups on void return
    // the defaults.
    _visual_defaults(*def);
    _fire_finish(*def);
    return def;
}

bool block_registry_init(const RegistriesApi *registries) {
    // Uses the supplied registries API when one is given, otherwise the global registries_add.
    Registry *registry = registries ? registries->add("block", BLOCK_REGISTRY_CAPACITY, _block_free)
                                    : registries_add("block", BLOCK_REGISTRY_CAPACITY, _block_free);
    if (!registry) return false;
    g_blocks.void_name = intern_get("base:void");
    // Index 0 is reserved before registering, so base:void is expected to land at BLOCK_ID_VOID; a
    // warning is logged if it does not.
    registry_index0_reserve(registry, g_blocks.void_name);
    if (registry_register(registry, g_blocks.void_name, _void_def()) != BLOCK_ID_VOID)
        logger_log(LOG_WARN, "Blocks", "base:void is not pinned to index 0");
    // Stored before the first rescan, which returns immediately while the registry is null.
    g_blocks.registry.store(registry);
    uint32_t finished = events_type_register("assets:load_finished");
    // The listener stays 0 when the event type cannot be registered, and blocks then load only
    // once here.
    g_blocks.listener = finished == EVENT_TYPE_INVALID ? 0 : events_listen(finished, _blocks_assets_loaded, nullptr);
    if (!g_blocks.listener)
        logger_log(LOG_WARN, "Blocks", "Not listening for asset loads; blocks won't refresh on reload");
    // The first scan runs synchronously, so the registry and table are filled when init returns.
    _block_rescan();
    return true;
}

void block_registry_shutdown() {
    // Unsubscribing and flushing happen before scan_mutex is taken; the rescan handler takes that
    // mutex itself.
    if (g_blocks.listener) events_unlisten(g_blocks.listener);
    g_blocks.listener = 0;
    events_flush();
    std::lock_guard<std::mutex> lock(g_blocks.scan_mutex);
    // From here every scan and rebuild returns early, and the lookups below load this null
    // pointer.
    g_blocks.registry.store(nullptr);
    g_blocks.records.clear();
    g_blocks.templates.store(nullptr);
    g_blocks.table.store(nullptr);
    g_blocks.dirty.store(false);
    // Cleared so blocks_sim_flags reads 0 for every id after shutdown.
    for (auto &flags : g_blocks.sim_flags)
        flags.store(0, std::memory_order_relaxed);
}

// -- Lookups -------------------------------------------------------------------------------------

Registry *blocks_registry_get() { return g_blocks.registry.load(); }

uint16_t blocks_id_get(const char *name) {
    uint32_t index = registry_index_get(g_blocks.registry.load(), name);
    // Unknown names and out-of-capacity indices give 0, the index reserved for base:void.
    return index == REGISTRY_INDEX_NONE || index >= BLOCK_REGISTRY_CAPACITY ? 0 : (uint16_t)index;
}

const BlockDef *blocks_def_get(const char *name) {
    Registry *registry = g_blocks.registry.load();
    const BlockDef *def = (const BlockDef *)registry_def_get(registry, name);
    // Unknown names get the void definition rather than null.
    return def ? def : (const BlockDef *)registry_def_by_index(registry, BLOCK_ID_VOID);
}

const BlockDef *blocks_def_by_id(uint32_t id) {
    // The acquire load pairs the lookup with the latest registry pointer stored by init or
    // shutdown.
    return (const BlockDef *)registry_def_by_index(g_blocks.registry.load(std::memory_order_acquire), id);
}

const char *blocks_phase_shader_default(int phase) {
    static const char *const keys[3] = {"base:shaders/solid", "base:shaders/liquid", "base:shaders/gas"};
    // Unknown phases get the solid shader.
    int p = phase == BLOCK_PHASE_LIQUID || phase == BLOCK_PHASE_GAS ? phase : BLOCK_PHASE_SOLID;
    return intern_get(keys[p]);
}

const StateVisual *blocks_def_state_visual(const BlockDef *def, int phase) {
    if (!def) return nullptr;
    // Liquid and gas phases index their own visual slot; any other phase uses the solid one.
    int slot = phase == BLOCK_PHASE_LIQUID || phase == BLOCK_PHASE_GAS ? phase : BLOCK_VISUAL_SOLID;
    return &def->visuals[slot];
}

bool blocks_def_state_solid(const BlockDef *def, int phase) {
    if (!def) return true;
    int8_t override = blocks_def_state_visual(def, phase)->solid_override;
    // A non-negative override from "states" wins; otherwise the block's own solid flag decides,
    // and a null def counts as solid.
    return override >= 0 ? override != 0 : def->solid;
}

bool blocks_def_has_tag(uint32_t id, const char *tag) {
    const BlockDef *def = blocks_def_by_id(id);
    AssetsSnapshot store = assets_snapshot();
    if (!def || !tag || !store) return false;
    // Accepts the tag with or without a leading '#'.
    if (*tag == '#') tag++;
    // A variant also counts as tagged when its template is a member of the tag.
    return tags_member_has_in(*store, "blocks", tag, def->name) ||
           (def->template_name && tags_member_has_in(*store, "blocks", tag, def->template_name));
}

// Void is always replaceable, even without the tag.
bool blocks_def_replaceable(uint32_t id) { return id == BLOCK_ID_VOID || blocks_def_has_tag(id, "base:replaceable"); }

size_t blocks_tags_get(uint32_t id, const char **out, size_t max) {
    const BlockDef *def = blocks_def_by_id(id);
    if (!def || !out || max == 0) return 0;
    size_t n = tags_of_member("blocks", def->name, out, max);
    // The block's own tags come first; the template's are appended only while space remains.
    if (!def->template_name || n >= max) return n;
    const char *inherited[16];
    // At most 16 template tags are considered.
    size_t m = tags_of_member("blocks", def->template_name, inherited, 16);
    for (size_t i = 0; i < m && n < max; i++)
        if (std::find(out, out + n, inherited[i]) == out + n) out[n++] = inherited[i];
    return n;
}

uint16_t blocks_variant_get(const char *template_name, const char *material) {
    char buffer[BLOCK_VARIANT_NAME_MAX + 1];
    // A null template or a variant name that does not fit gives 0; unknown variants also give 0
    // through blocks_id_get.
    if (!template_name || !registry_variant_id(template_name, material, buffer, sizeof buffer)) return 0;
    return blocks_id_get(buffer);
}

const char *blocks_asset_key_get(const char *name) {
    // Registered blocks answer first. Templates have no registry entry, so they are looked up in
    // the published set.
    if (const BlockDef *def = (const BlockDef *)registry_def_get(g_blocks.registry.load(), name)) return def->asset_key;
    std::shared_ptr<const TemplateSet> templates = g_blocks.templates.load();
    const TemplateInfo *t = templates && name ? templates->find(intern_get(name)) : nullptr;
    return t ? t->asset_key : nullptr;
}

bool blocks_template_is(const char *name) {
    std::shared_ptr<const TemplateSet> templates = g_blocks.templates.load();
    // True only for names published as templates by the last rescan.
    return templates && name && templates->find(intern_get(name));
}

size_t blocks_id_expand(const char *name, uint16_t *out, size_t max) {
    if (!name || !out || max == 0) return 0;
    // A registered name expands to itself; an id of 0 is treated as "not found".
    if (uint16_t id = blocks_id_get(name)) {
        out[0] = id;
        return 1;
    }
    std::shared_ptr<const TemplateSet> templates = g_blocks.templates.load();
    const TemplateInfo *t = templates ? templates->find(intern_get(name)) : nullptr;
    size_t n = 0;
    // A template expands to its variants in ascending id order, skipping ids that no longer have a
    // definition and stopping at max.
    for (size_t i = 0; t && i < t->variant_ids.size() && n < max; i++)
        if (blocks_def_by_id(t->variant_ids[i])) out[n++] = t->variant_ids[i];
    return n;
}

// -- Display names ---------------------------------------------------------------------------------

// The name of a block known only by its registry name.
static void _name_from_key(const char *name, char *dst, size_t size) {
    // A name without a namespace is translated as it is, and copied raw when no translation
    // exists.
    const char *colon = std::strchr(name, ':');
    if (!colon) {
        if (!names_translate(name, dst, size)) string_copy(dst, name, size);
        return;
    }
    char key[256];
    // For example "base:stone" looks up "base:blocks.stone"; when that key overflows or has no
    // translation, "stone" is shown.
    int n = core_snprintf(key, sizeof key, "%.*s:blocks.%s", (int)(colon - name), name, colon + 1);
    if (n < 0 || (size_t)n >= sizeof key || !names_translate(key, dst, size)) string_copy(dst, colon + 1, size);
}

static void _names_block(const BlockDef *def, char *dst, size_t size, int depth) {
    // Null definitions or names render as "?".
    if (!def || !def->name) {
        string_copy(dst, "?", size);
        return;
    }
    // Only variants that have both a template and a material are composed; everything else is
    // named from its key.
    if (!def->template_name || !def->material) {
        _name_from_key(def->name, dst, size);
        return;
    }
    char base[128];
    const BlockDef *material = (const BlockDef *)registry_def_get(g_blocks.registry.load(), def->material);
    // A material that is itself a variant is named recursively, at most 8 levels deep; beyond that
    // only its key is used.
    if (material && depth < 8)
        _names_block(material, base, sizeof base, depth + 1);
    else
        _name_from_key(def->material, base, sizeof base);
    char format[256];
    // The material's name is inserted into the translated name_format; without one the variant
    // simply shows the material's name.
    if (def->name_format && names_translate(def->name_format, format, sizeof format))
        names_format_apply(format, base, dst, size);
    else
        string_copy(dst, base, size);
}

const char *names_block(const BlockDef *def, char *dst, size_t size) {
    // A null or zero-sized buffer is returned untouched.
    if (!dst || size == 0) return dst;
    _names_block(def, dst, size, 0);
    return dst;
}

// names_block through the format under `format_key`, when it translates.
static void _names_block_formatted(const BlockDef *def, const char *format_key, char *dst, size_t size) {
    char base[128], format[256];
    // The base name is limited to 128 bytes before formatting.
    names_block(def, base, sizeof base);
    if (names_translate(format_key, format, sizeof format))
        names_format_apply(format, base, dst, size);
    else
        string_copy(dst, base, size);
}

const char *names_block_phased(const BlockDef *def, int phase, char *dst, size_t size) {
    if (!dst || size == 0) return dst;
    if (!def) {
        string_copy(dst, "?", size);
        return dst;
    }
    const StateVisual *visual = blocks_def_state_visual(def, phase);
    // A translated name set on the phase's visual is used as is, without any phase format.
    if (visual->name && names_translate(visual->name, dst, size)) return dst;
    // Otherwise the plain block name is wrapped in the format for that phase; unknown phases use
    // the solid format.
    const char *format = phase == BLOCK_PHASE_LIQUID ? "base:blocks.fluid_format"
                         : phase == BLOCK_PHASE_GAS  ? "base:blocks.gas_format"
                                                     : "base:blocks.solid_format";
    _names_block_formatted(def, format, dst, size);
    return dst;
}

const char *names_block_mist(const BlockDef *def, char *dst, size_t size) {
    if (!dst || size == 0) return dst;
    if (!def) {
        string_copy(dst, "?", size);
        return dst;
    }
    // Like the phased names, but always with the mist format and never a per-state name.
    _names_block_formatted(def, "base:blocks.mist_format", dst, size);
    return dst;
}
