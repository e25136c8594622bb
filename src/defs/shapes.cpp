/*
 * Builds shape definitions from JSON assets whose key path starts with "shapes/" and keeps them in
 * the "shape" registry. shape_registry_init creates the registry, subscribes _shapes_assets_loaded
 * to "assets:load_finished" and runs a first scan. Each scan walks one asset snapshot inside a
 * registry sweep. It reuses the definition recorded for an asset whose content hash and live
 * registry entry still match, and parses and registers the rest. The records map, guarded by
 * scan_mutex, is pruned after every sweep to the definitions the registry still holds, while
 * lookups read the atomic registry pointer without taking the mutex.
 */
#include "defs/shapes.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "defs/blocks.h"
#include "defs/registries.h"
#include "defs/registry.h"
#include "engine/assets.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"

namespace {
// How the live definition of a shape was made, so an unchanged asset keeps it.
struct ShapeRecord {
    // Content hash of the asset entry the definition was parsed from; a rescan reuses the
    // definition only while the entry's hash still equals this.
    uint64_t content_hash;
    // Interned source file of the asset, passed to blocks_asset_load_failed when the name is
    // absent from a later snapshot.
    const char *file;
    // The definition that was registered; compared by pointer with the registry's current
    // definition to tell whether this record is still live.
    const ShapeDef *def;
};

struct ShapeState {
    std::mutex scan_mutex; // serialises scans and shutdown
    // Atomic so lookups on any thread read it without scan_mutex; it is null before init and after
    // shutdown, and a rescan that finds it null does nothing.
    std::atomic<Registry *> registry{nullptr};
    // Handle of the assets:load_finished listener, 0 when not listening.
    uint64_t listener = 0;
    // Keyed by the interned name pointer, so the map hashes and compares pointers rather than
    // text.
    std::unordered_map<const char *, ShapeRecord> records; // scan_mutex
};
ShapeState g_shapes;
} // namespace

// Free callback handed to the registry; definitions come from new in shapes_parse, so delete
// matches.
static void _shape_free(void *def) { delete (ShapeDef *)def; }

// -- Parsing ---------------------------------------------------------------------------

static float _number_or(const Json &object, const char *member, float fallback) {
    // A missing or non-numeric member gives the fallback.
    auto it = object.find(member);
    return it != object.end() && it->is_number() ? it->get<float>() : fallback;
}

// Reads up to three numbers into out; absent, non-numeric or non-finite components stay 0 and
// extra elements are ignored, e.g. [1, "x"] gives {1, 0, 0}.
static void _vec3_read(const Json &json, float out[3]) {
    out[0] = out[1] = out[2] = 0;
    if (!json.is_array()) return;
    for (size_t i = 0; i < 3 && i < json.size(); i++)
        if (json[i].is_number()) {
            float v = json[i].get<float>();
            out[i] = std::isfinite(v) ? v : 0;
        }
}

ShapeDef *shapes_parse(const char *name, const Json &json) {
    if (!json.is_object()) return nullptr;
    // Value-initialised, so model is null and box_count 0 unless set below.
    ShapeDef *def = new ShapeDef{};
    def->name = intern_get(name);
    auto model = json.find("model");
    if (model != json.end() && model->is_string())
        def->model = intern_get(model->get_ref<const std::string &>().c_str());
    float volume = _number_or(json, "volume", 0);
    // NaN, infinities and negatives become 0, finite values above 1 become 1, each with a warning:
    // 1.5 gives 1, -0.2 gives 0, +inf gives 0.
    if (!std::isfinite(volume) || volume < 0 || volume > 1) {
        float kept = std::isfinite(volume) && volume > 1 ? 1.0f : 0.0f;
        logger_log(LOG_WARN, "Shapes", "Shape '%s': \"volume\" %g is outside 0..1, using %g", name, (double)volume,
                   (double)kept);
        volume = kept;
    }
    def->volume = volume;
    // Rounds to the nearest sixteenth: 0.5 gives 8.5, truncated to 8, and 0.97 gives 16.02,
    // truncated to 16. A volume of 0 gives 0, which the next line raises to 1, so every definition
    // has at least one unit.
    uint32_t units = (uint32_t)(16.0f * volume + 0.5f);
    def->units = units < 1 ? 1 : units;
    auto collision = json.find("collision");
    if (collision != json.end() && collision->is_array()) {
        // Counts every object entry, kept or not, so the warning can report the full count.
        size_t boxes = 0;
        for (const Json &box : *collision) {
            if (!box.is_object()) continue;
            // Post-increment: the first SHAPE_COLLISION_BOX_MAX (15) objects are stored and later
            // ones are only counted; non-object entries were skipped before counting.
            if (boxes++ >= SHAPE_COLLISION_BOX_MAX) continue;
            ShapeBox &out = def->boxes[def->box_count++];
            auto min = box.find("min"), max = box.find("max");
            // A missing min or max is read from a default Json value, which is not an array, so
            // that corner stays {0, 0, 0}.
            _vec3_read(min != box.end() ? *min : Json(), out.min);
            _vec3_read(max != box.end() ? *max : Json(), out.max);
        }
        if (boxes > SHAPE_COLLISION_BOX_MAX)
            logger_log(LOG_WARN, "Shapes", "Shape '%s': \"collision\" lists %zu boxes, keeping the first %u", name,
                       boxes, (unsigned)SHAPE_COLLISION_BOX_MAX);
    }
    return def;
}

// -- Scanning ---------------------------------------------------------------------------

static bool _is_shape_key(const std::string &key) {
    // Accepts keys whose path after the first ':' starts with "shapes/" and has at least one more
    // character: "base:shapes/slab" passes, while "base:shapes/" and "shapes/slab" (no colon) do
    // not.
    size_t colon = key.find(':');
    return colon != std::string::npos && key.compare(colon + 1, 7, "shapes/") == 0 && key.size() > colon + 8;
}

static void _shape_rescan() {
    // Held for the whole scan, so a scan never overlaps another scan or shutdown's clearing of the
    // registry pointer and records.
    std::lock_guard<std::mutex> lock(g_shapes.scan_mutex);
    Registry *registry = g_shapes.registry.load();
    if (!registry) return;
    // One snapshot for the whole scan, so every entry and the failure check below read the same
    // version of the assets.
    AssetsSnapshot store = assets_snapshot();
    // Names present in this snapshot; the second loop skips them.
    std::unordered_set<const char *> seen;
    registry_sweep_begin(registry);
    for (size_t i = 0; store && i < store->entries.size(); i++) {
        const AssetEntry &entry = *store->entries[i];
        if (entry.type != ASSET_JSON || !_is_shape_key(entry.key)) continue;
        const char *name = intern_get(entry.key.c_str());
        // A name that cannot be interned is skipped and never enters seen.
        if (!name) continue;
        seen.insert(name);
        auto it = g_shapes.records.find(name);
        // Reuse needs an unchanged hash and the registry still holding this record's definition.
        // registry_sweep_keep is called only when both hold, and must also succeed; otherwise the
        // asset is parsed again.
        if (it != g_shapes.records.end() && it->second.content_hash == entry.content_hash &&
            registry_def_get(registry, name) == it->second.def && registry_sweep_keep(registry, name))
            continue;
        ShapeDef *def = shapes_parse(name, entry.doc);
        // A document that is not an object also calls registry_sweep_keep for the name, as the
        // reuse path does, and leaves its record untouched.
        if (!def) {
            logger_log(LOG_WARN, "Shapes", "Failed to parse shape definition '%s'", name);
            registry_sweep_keep(registry, name);
            continue;
        }
        // A failed registration writes no record; the prune below removes any older record whose
        // pointer the registry no longer holds.
        if (registry_register(registry, name, def) == REGISTRY_INDEX_NONE) continue;
        g_shapes.records[name] = ShapeRecord{entry.content_hash, intern_get(entry.file.c_str()), def};
    }
    // A shape whose file is still there but failed to load keeps its definition.
    std::unordered_set<std::string> roots = store ? blocks_asset_roots(*store) : std::unordered_set<std::string>{};
    // Only names registered earlier but missing from this snapshot are checked, against roots
    // taken from the same snapshot; an absent store gives empty roots.
    for (const auto &[name, record] : g_shapes.records) {
        if (seen.count(name) || !blocks_asset_load_failed(roots, name, record.file)) continue;
        logger_log(LOG_WARN, "Shapes", "Failed to parse shape definition '%s'", name);
        registry_sweep_keep(registry, name);
    }
    // The count of names dropped by the sweep is only used in the log line.
    uint32_t dropped = registry_sweep_end(registry);
    // Removes records whose definition is not the registry's current one under that name, such as
    // removed assets, so a later scan cannot reuse a stale pointer.
    for (auto it = g_shapes.records.begin(); it != g_shapes.records.end();)
        it = registry_def_get(registry, it->first) == it->second.def ? std::next(it) : g_shapes.records.erase(it);
    registry_ready_dispatch(registry);
    logger_log(LOG_DEBUG, "Shapes", "Shape registry ready: %u shape(s), %u dropped", registry_count(registry), dropped);
}

// The event payload is ignored because each scan takes its own snapshot.
static void _shapes_assets_loaded(const Event *, void *) { _shape_rescan(); }

// -- Lifecycle ----------------------------------------------------------------------------

bool shape_registry_init(const RegistriesApi *registries) {
    // Uses the given registries API when one is passed, otherwise the process-wide registries_add.
    Registry *registry = registries ? registries->add("shape", SHAPE_REGISTRY_CAPACITY, _shape_free)
                                    : registries_add("shape", SHAPE_REGISTRY_CAPACITY, _shape_free);
    if (!registry) return false;
    g_shapes.registry.store(registry);
    uint32_t finished = events_type_register("assets:load_finished");
    // A failed type registration or listen leaves listener 0; init still succeeds, but shapes then
    // reflect only the first scan.
    g_shapes.listener = finished == EVENT_TYPE_INVALID ? 0 : events_listen(finished, _shapes_assets_loaded, nullptr);
    if (!g_shapes.listener)
        logger_log(LOG_WARN, "Shapes", "Not listening for asset loads; shapes won't refresh on reload");
    // Scans at once so assets loaded before init are registered without waiting for the next
    // load_finished.
    _shape_rescan();
    return true;
}

// Order matters: stop listening and flush queued events so no handler runs afterwards, then take
// scan_mutex, which waits for a running scan, before clearing the registry pointer and records.
void shape_registry_shutdown() {
    if (g_shapes.listener) events_unlisten(g_shapes.listener);
    g_shapes.listener = 0;
    events_flush();
    std::lock_guard<std::mutex> lock(g_shapes.scan_mutex);
    g_shapes.registry.store(nullptr);
    g_shapes.records.clear();
}

// -- Lookups ------------------------------------------------------------------------------

Registry *shapes_registry_get() { return g_shapes.registry.load(); }

uint8_t shapes_id_get(const char *name) {
    uint32_t index = registry_index_get(g_shapes.registry.load(), name);
    // A missing index or one outside a byte maps to 0, the full cell, so the cast to uint8_t never
    // truncates.
    return index == REGISTRY_INDEX_NONE || index >= SHAPE_REGISTRY_CAPACITY ? 0 : (uint8_t)index;
}

const ShapeDef *shapes_def_get(const char *name) {
    return (const ShapeDef *)registry_def_get(g_shapes.registry.load(), name);
}

const ShapeDef *shapes_def_by_id(uint32_t id) {
    if (id == 0) return nullptr;
    // Acquire ordering makes the registry contents written before its pointer was stored visible
    // to this thread.
    return (const ShapeDef *)registry_def_by_index(g_shapes.registry.load(std::memory_order_acquire), id);
}

uint32_t shapes_units(uint32_t id) {
    // Id 0 is the full cell (16 units); an unknown nonzero id gives 0, which no definition has,
    // since units is at least 1.
    if (id == 0) return SHAPE_UNITS_FULL;
    const ShapeDef *def = shapes_def_by_id(id);
    return def ? def->units : 0;
}
