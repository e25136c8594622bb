/*
 * Keeps the process-wide registry of world folders under a base directory: init reads each listed
 * world folder's world.json into a World record and keeps the records sorted by key. Creation
 * writes a new world.json, either from the template asset merged with overrides (with a seed and
 * uuid filled in) or, without a template, as a "temp" document that is completed when the world is
 * opened. Opening takes a pid lock file in the world folder, completes world.json, then loads the
 * dimensions named in its "dimensions" array followed by any other dimension folders, and records
 * the world as the single open one. All state lives in g_worlds. worlds_init must run first, and
 * only one world may be open at a time. Shutdown dispatches the closed event, releases the lock
 * and resets everything.
 */
#include "world/worlds.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "engine/assets.h"
#include "engine/cmdline.h"
#include "engine/events.h"
#include "engine/file.h"
#include "engine/logger.h"
#include "engine/process.h"
#include "engine/uuid.h"

namespace {
struct WorldsState {
    bool initialized = false;
    std::string folder;
    bool use_template = false;
    std::vector<std::unique_ptr<World>> worlds;
    std::set<std::string> unreadable; // keys whose world.json did not parse
    World *open = nullptr;
    uint32_t ev_created = EVENT_TYPE_INVALID, ev_loaded = EVENT_TYPE_INVALID, ev_closed = EVENT_TYPE_INVALID;
};
} // namespace

static WorldsState g_worlds;
static const char *TEMPLATE_KEY = "base:world/world";

void worlds_cmdline_register() {
    cmdline_register(0, "worlds-dir", "Base directory for world folders (default ./worlds)", true, true);
}

// Accepts only non-empty keys of ASCII letters, digits, '-' and '_', so a key is always a single
// folder name with no separators or dots: "my_world-2" passes, while "a/b", "." and "" fail.
bool worlds_key_valid(const char *key) {
    if (!key || !*key) return false;
    for (const char *p = key; *p; p++) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    }
    return true;
}

// The payload includes the terminating NUL (size + 1), so handlers can read it as a C string.
static void dispatch(uint32_t type, const std::string &key) { events_dispatch(type, key.c_str(), key.size() + 1); }

// Reads a JSON object file. Logs invalid JSON; `not_object` tells a parsed
// non-object apart from a missing or broken file.
static bool read_object(const std::string &path, Json &out, bool *not_object = nullptr) {
    // Reset first so that a missing file or broken JSON reports false here rather than a stale
    // value.
    if (not_object) *not_object = false;
    std::string text;
    // A missing or unreadable file fails without logging; only parse errors are logged.
    if (!file_read_string(path.c_str(), text)) return false;
    JsonError err;
    if (!json_parse(text, out, &err)) {
        logger_log(LOG_WARN, "Worlds", "Invalid JSON in '%s': %s (position %zu)", path.c_str(), err.message.c_str(),
                   err.position);
        return false;
    }
    if (!out.is_object()) {
        if (not_object) *not_object = true;
        return false;
    }
    return true;
}

// Falls back to the key when "name" is absent or not a string.
static std::string display_name(const Json &doc, const std::string &key) {
    auto it = doc.find("name");
    return (it != doc.end() && it->is_string()) ? it->get<std::string>() : key;
}

// Adds a world record for a parsed world.json (the list is sorted by the caller).
static void world_add(const std::string &key, const std::string &path, Json doc) {
    auto w = std::make_unique<World>();
    w->key = key;
    w->path = path;
    w->name = display_name(doc, key);
    // The document is held as a shared pointer to const, so reload and completion swap in a new
    // document instead of editing one that others may still hold.
    w->document = std::make_shared<const Json>(std::move(doc));
    g_worlds.worlds.push_back(std::move(w));
}

// Byte-wise strcmp order, so uppercase keys sort before lowercase ones ("B" before "a").
static void list_sort() {
    std::sort(g_worlds.worlds.begin(), g_worlds.worlds.end(),
              [](const auto &a, const auto &b) { return std::strcmp(a->key.c_str(), b->key.c_str()) < 0; });
}

// -- Init ------------------------------------------------------------------------------

bool worlds_init(const char *folder, bool use_template) {
    // A second init fails and leaves the state untouched; init works again after shutdown because
    // shutdown clears `initialized`.
    if (g_worlds.initialized) {
        logger_log(LOG_WARN, "Worlds", "Already initialized");
        return false;
    }
    // A null or empty folder falls back to "worlds", relative to the working directory.
    std::string dir = folder && *folder ? folder : "worlds";
    if (!file_dir_recursive_create(dir.c_str())) {
        logger_log(LOG_ERROR, "Worlds", "Failed to open the worlds folder '%s'", dir.c_str());
        return false;
    }
    // State is reset only after the folder check passes.
    g_worlds = WorldsState{};
    g_worlds.folder = dir;
    g_worlds.use_template = use_template;
    g_worlds.ev_created = events_type_register("worlds:created");
    g_worlds.ev_loaded = events_type_register("worlds:loaded");
    g_worlds.ev_closed = events_type_register("worlds:closed");

    for (const std::string &key : file_dir_names(dir.c_str(), nullptr, true, "world.json")) {
        std::string path = dir + "/" + key;
        Json doc;
        bool not_object = false;
        // A missing, invalid or non-object world.json gives no record, but the key is remembered
        // as unreadable so worlds_create will not overwrite that folder.
        if (!read_object(path + "/world.json", doc, &not_object)) {
            if (not_object)
                logger_log(LOG_WARN, "Worlds", "World '%s' skipped: %s is not a JSON object", key.c_str(),
                           "world.json");
            g_worlds.unreadable.insert(key);
            continue;
        }
        world_add(key, path, std::move(doc));
    }
    list_sort();
    g_worlds.initialized = true;
    logger_log(LOG_INFO, "Worlds", "Found %zu world(s) in '%s'", g_worlds.worlds.size(), dir.c_str());
    return true;
}

// The pointers address heap records that do not move when the vector grows; they stay valid until
// shutdown resets the state.
std::vector<World *> worlds_list() {
    std::vector<World *> out;
    for (auto &w : g_worlds.worlds)
        out.push_back(w.get());
    return out;
}

// Linear search by exact key; a null key finds nothing.
World *worlds_find(const char *key) {
    if (!key) return nullptr;
    for (auto &w : g_worlds.worlds)
        if (w->key == key) return w.get();
    return nullptr;
}

// -- Documents ---------------------------------------------------------------------------

static void seed_ensure(Json &root) {
    // Keeps an existing numeric seed. Any other "seed" value is replaced by the first 8 bytes of a
    // fresh random v4 UUID read big-endian; the cast to int64_t makes values with the top bit set
    // negative.
    auto it = root.find("seed");
    if (it != root.end() && it->is_number()) return;
    root.erase("seed");
    uint8_t u[16];
    uuid_v4_generate(u);
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | u[i];
    root["seed"] = (int64_t)v;
}

// Valid only when "uuid" is a string that uuid_parse accepts.
static bool uuid_valid(const Json &root) {
    auto it = root.find("uuid");
    uint8_t u[16];
    return it != root.end() && it->is_string() && uuid_parse(it->get<std::string>().c_str(), u);
}

static void uuid_ensure(Json &root) {
    if (uuid_valid(root)) return;
    uint8_t u[16];
    uuid_v4_generate(u);
    char text[UUID_TEXT_SIZE];
    uuid_format(u, text);
    root["uuid"] = text;
}

static bool write_json(const std::string &path, const Json &doc) {
    // Failures are logged here; each caller decides whether a failed write is fatal.
    if (json_write_file(path.c_str(), doc, 0644, 2)) return true;
    logger_log(LOG_ERROR, "Worlds", "Failed to write '%s'", path.c_str());
    return false;
}

// The template document when the template flag is set and the asset exists.
static std::shared_ptr<const Json> template_get() {
    // Null unless the template flag was set at init and the asset is an object. Null selects the
    // "temp" path in worlds_create and skips the template merge at open.
    if (!g_worlds.use_template) return nullptr;
    std::shared_ptr<const Json> t = assets_json_get(TEMPLATE_KEY);
    return (t && t->is_object()) ? t : nullptr;
}

// -- Create -----------------------------------------------------------------------------

bool worlds_create(const char *key, const Json *overrides) {
    if (!g_worlds.initialized) return false;
    if (!worlds_key_valid(key)) {
        logger_log(LOG_WARN, "Worlds", "Invalid world key '%s' (a-z, A-Z, 0-9, '-' and '_' only)",
                   key ? key : "(null)");
        return false;
    }
    if (worlds_find(key)) {
        logger_log(LOG_WARN, "Worlds", "World '%s' already exists", key);
        return false;
    }
    std::string path = g_worlds.folder + "/" + key;
    // Also refuses when a world.json appeared on disk after init, even though no record exists for
    // it.
    if (g_worlds.unreadable.count(key) || file_exists((path + "/world.json").c_str())) {
        logger_log(LOG_ERROR, "Worlds",
                   "World '%s' has a world.json that cannot be read; refusing to create a new world over its data",
                   key);
        return false;
    }
    if (!file_dir_recursive_create(path.c_str())) {
        logger_log(LOG_ERROR, "Worlds", "Failed to create the world folder '%s'", path.c_str());
        return false;
    }
    Json doc = Json::object();
    std::shared_ptr<const Json> tmpl = template_get();
    // With a template, the overrides are merged over it, and seed and uuid are generated only if
    // the merge left them missing or invalid. Without one, only the overrides are written, flagged
    // "temp" so that document_complete merges the template at open.
    if (tmpl) {
        doc = *tmpl;
        if (overrides) json_merge_deep(doc, *overrides);
        seed_ensure(doc);
        uuid_ensure(doc);
    } else {
        if (overrides) json_merge_deep(doc, *overrides);
        doc["temp"] = true;
    }
    // The record is added only after the file is written; a write failure leaves the new folder on
    // disk with no record.
    if (!write_json(path + "/world.json", doc)) return false;
    world_add(key, path, std::move(doc));
    list_sort();
    logger_log(LOG_INFO, "Worlds", "Created world '%s'", key);
    dispatch(g_worlds.ev_created, key);
    return true;
}

// -- Open -----------------------------------------------------------------------------

static int64_t lock_pid_read(const std::string &path) {
    // Parses the leading decimal digits and stops at the first non-digit, so "1234\n" gives 1234.
    // A missing file, or text that does not start with a digit, gives 0, meaning no lock.
    std::string text;
    if (!file_read_string(path.c_str(), text)) return 0;
    int64_t pid = 0;
    for (char c : text) {
        // The bound is checked before each digit is appended, so the value can pass INT32_MAX by
        // at most one extra digit and never overflows int64_t.
        if (c < '0' || c > '9' || pid > INT32_MAX) break;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// A lock that is absent or holds this process's pid is taken silently. Another live pid refuses
// the open, and a dead pid is logged as stale and overwritten. A failed lock write still returns
// true, so the world opens unlocked.
static bool lock_take(World *w) {
    std::string lock = w->path + "/lock";
    int64_t pid = lock_pid_read(lock);
    int64_t self = process_pid_self();
    if (pid > 0 && pid != self) {
        if (process_pid_alive(pid)) {
            logger_log(LOG_ERROR, "Worlds",
                       "World '%s' is already open by another server (pid %lld); refusing to open it twice",
                       w->path.c_str(), (long long)pid);
            return false;
        }
        logger_log(LOG_WARN, "Worlds", "Stale lock on '%s' (pid %lld is gone); taking it over", w->path.c_str(),
                   (long long)pid);
    }
    std::string text = std::to_string(self) + "\n";
    if (!file_write_atomic(lock.c_str(), text.data(), text.size()))
        logger_log(LOG_WARN, "Worlds", "Could not write the world lock '%s'; continuing unlocked", lock.c_str());
    return true;
}

// Completes world.json (template merge for "temp" documents, seed and uuid).
static bool document_complete(World *w) {
    // `cur` refers to the current document and is used only before w->document is replaced.
    const Json &cur = *w->document;
    std::string path = w->path + "/world.json";
    auto temp = cur.find("temp");
    // Only a document with "temp": true is completed from the template; if no template is
    // available, it takes the uuid-only path below and keeps "temp".
    std::shared_ptr<const Json> tmpl =
        (temp != cur.end() && temp->is_boolean() && temp->get<bool>()) ? template_get() : nullptr;
    if (tmpl) {
        Json doc = *tmpl;
        // The saved values are merged over the template, so they win; removing "temp" makes this
        // merge happen only once.
        json_merge_deep(doc, cur);
        doc.erase("temp");
        seed_ensure(doc);
        uuid_ensure(doc);
        if (!write_json(path, doc)) return false;
        w->name = display_name(doc, w->key);
        w->document = std::make_shared<const Json>(std::move(doc));
        return true;
    }
    // Otherwise a missing or invalid uuid is added and written. A failed write keeps the old
    // document in memory but still returns true, so the open goes ahead without a uuid.
    if (uuid_valid(cur)) return true;
    Json doc = cur;
    uuid_ensure(doc);
    if (write_json(path, doc)) w->document = std::make_shared<const Json>(std::move(doc));
    return true;
}

// The member pointers point into the Json held by d.document's shared pointer, so they stay valid
// when the WorldDimension is moved or copied. Missing members stay null (any JSON type is kept
// otherwise), and base_y is read only when it is numeric.
static WorldDimension dimension_make(const std::string &folder, Json doc) {
    WorldDimension d;
    d.folder_name = folder;
    d.document = std::make_shared<const Json>(std::move(doc));
    const Json &root = *d.document;
    auto member = [&](const char *k) -> const Json * {
        auto it = root.find(k);
        return it != root.end() ? &*it : nullptr;
    };
    if (const Json *def = member("definition"); def && def->is_string()) d.definition = def->get<std::string>();
    d.worldgen = member("worldgen");
    d.empty_block = member("empty_block");
    d.physics = member("physics");
    d.ambience = member("ambience");
    if (const Json *by = member("base_y"); by && by->is_number()) d.base_y = by->get<int64_t>();
    return d;
}

// The folder of a "dimensions" entry: the text after its last '/' or ':';
// "" (skipped) for names that would leave the dimensions folder.
static std::string dimension_folder_of(const std::string &entry) {
    // "base:dimension/overworld" gives "overworld", and "nether" stays "nether". An entry ending
    // in '/' or ':' gives "" and is skipped without a warning.
    size_t cut = entry.find_last_of("/:");
    std::string name = cut == std::string::npos ? entry : entry.substr(cut + 1);
    if (name == "." || name == ".." || name.find('\\') != std::string::npos) {
        logger_log(LOG_WARN, "Worlds", "Dimension '%s' skipped: not a valid folder name", entry.c_str());
        return "";
    }
    return name;
}

// Loads the listed dimensions, creating dimension.json from the definition
// asset when it is missing or broken. False when a folder cannot be made.
static bool dimensions_listed_load(World *w, std::vector<WorldDimension> &out) {
    auto list = w->document->find("dimensions");
    // A missing or non-array "dimensions" member loads nothing and is not an error.
    if (list == w->document->end() || !list->is_array()) return true;
    for (const Json &entry : *list) {
        if (!entry.is_string()) continue;
        std::string asset = entry.get<std::string>();
        std::string name = dimension_folder_of(asset);
        // Non-string entries, rejected names and names already loaded are skipped, so two entries
        // ending in the same name yield only the first.
        if (name.empty() || std::any_of(out.begin(), out.end(), [&](auto &d) { return d.folder_name == name; }))
            continue;
        std::string dir = w->path + "/dimensions/" + name;
        if (!file_dir_recursive_create(dir.c_str())) {
            logger_log(LOG_ERROR, "Worlds", "Failed to create the dimension folder '%s'", dir.c_str());
            return false;
        }
        std::string file = dir + "/dimension.json";
        Json doc;
        // An existing dimension.json that parses as an object is used as it is; the definition
        // asset is not consulted.
        if (read_object(file, doc)) {
            out.push_back(dimension_make(name, std::move(doc)));
            continue;
        }
        std::shared_ptr<const Json> def = assets_json_get(asset.c_str());
        if (!def || !def->is_object()) {
            logger_log(LOG_WARN, "Worlds", "Dimension '%s' skipped: no %s and no definition asset '%s'", name.c_str(),
                       "dimension.json", asset.c_str());
            continue;
        }
        // An unreadable file is moved aside with "bad" before it is replaced, so its contents are
        // not lost.
        if (file_exists(file.c_str())) {
            std::string aside = file_move_aside(file.c_str(), "bad");
            if (!aside.empty())
                logger_log(LOG_ERROR, "Worlds", "Moved the unreadable '%s' aside to '%s'", file.c_str(), aside.c_str());
        }
        // The written copy names its source asset under "definition".
        doc = *def;
        doc.erase("definition");
        doc["definition"] = asset;
        // A write failure only warns; the dimension is still loaded from memory and rebuilt from
        // the asset on the next open.
        if (!write_json(file, doc))
            logger_log(LOG_WARN, "Worlds", "Failed to write '%s' for dimension '%s'", file.c_str(), name.c_str());
        out.push_back(dimension_make(name, std::move(doc)));
    }
    return true;
}

// Adds the other folders of dimensions/ that hold a dimension.json.
static void dimensions_extra_load(World *w, std::vector<WorldDimension> &out) {
    // Folders already loaded from the list are skipped. Missing or invalid files are skipped
    // (read_object logs invalid JSON) and non-objects are warned about. These dimensions follow
    // the listed ones in order.
    std::string dims = w->path + "/dimensions";
    for (const std::string &name : file_dir_names(dims.c_str(), nullptr, true, "dimension.json")) {
        if (std::any_of(out.begin(), out.end(), [&](auto &d) { return d.folder_name == name; })) continue;
        Json doc;
        bool not_object = false;
        if (read_object(dims + "/" + name + "/dimension.json", doc, &not_object)) {
            out.push_back(dimension_make(name, std::move(doc)));
        } else if (not_object) {
            logger_log(LOG_WARN, "Worlds", "Dimension '%s' skipped: %s is not a JSON object", name.c_str(),
                       "dimension.json");
        }
    }
}

// Removes the world's lock if this process holds it.
static void lock_release(const World *w) {
    // The lock is removed only when its pid is this process, so another server's lock, or a lock
    // this process failed to write, is left in place.
    std::string lock = w->path + "/lock";
    if (lock_pid_read(lock) == process_pid_self()) file_remove(lock.c_str());
}

// Completes world.json and loads the dimensions (lock held).
static bool open_locked(World *w) {
    // The document is completed first because the dimension list is read from it.
    if (!document_complete(w)) return false;
    std::string dims = w->path + "/dimensions";
    if (!file_dir_recursive_create(dims.c_str())) {
        logger_log(LOG_ERROR, "Worlds", "Failed to open '%s'", dims.c_str());
        return false;
    }
    std::vector<WorldDimension> loaded;
    if (!dimensions_listed_load(w, loaded)) return false;
    dimensions_extra_load(w, loaded);
    // Dimensions are replaced only when listed loading succeeded; on failure the previous list
    // remains.
    w->dimensions = std::move(loaded);
    return true;
}

bool worlds_open(World *w) {
    if (!g_worlds.initialized || !w) return false;
    if (g_worlds.open) {
        logger_log(LOG_WARN, "Worlds", "Cannot open '%s': '%s' is already open", w->key.c_str(),
                   g_worlds.open->key.c_str());
        return false;
    }
    // Rejects any World that is not this registry's own record for its key, such as a copy.
    if (worlds_find(w->key.c_str()) != w) return false;
    if (!lock_take(w)) return false;
    if (!open_locked(w)) {
        lock_release(w); // a world that did not open is not held
        return false;
    }
    g_worlds.open = w;
    logger_log(LOG_INFO, "Worlds", "Opened world '%s' (%zu dimension(s))", w->key.c_str(), w->dimensions.size());
    dispatch(g_worlds.ev_loaded, w->key);
    return true;
}

// Null when no world is open.
World *worlds_get() { return g_worlds.open; }

std::optional<std::string> worlds_uuid_get(const World *w) {
    if (!w || !w->document) return std::nullopt;
    auto it = w->document->find("uuid");
    if (it == w->document->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Re-reads world.json only: no template completion and no dimension reload, yet the loaded event
// is dispatched again. An unreadable file keeps the current document.
bool worlds_reload() {
    World *w = g_worlds.open;
    if (!w) return false;
    Json doc;
    if (!read_object(w->path + "/world.json", doc)) {
        logger_log(LOG_WARN, "Worlds", "Reload of '%s' skipped: %s is unreadable; keeping current config",
                   w->key.c_str(), "world.json");
        return false;
    }
    w->name = display_name(doc, w->key);
    w->document = std::make_shared<const Json>(std::move(doc));
    logger_log(LOG_INFO, "Worlds", "Reloaded world '%s' config", w->key.c_str());
    dispatch(g_worlds.ev_loaded, w->key);
    return true;
}

// The closed event goes out while the record still exists; after the reset, every pointer from
// worlds_list, worlds_find or worlds_get dangles.
void worlds_shutdown() {
    if (g_worlds.open) {
        World *w = g_worlds.open;
        dispatch(g_worlds.ev_closed, w->key);
        lock_release(w);
    }
    g_worlds = WorldsState{};
}

// Index into the open world's dimensions in load order; -1 when no world is open, the name is null
// or no folder matches.
int worlds_dimension_index(const char *folder_name) {
    World *w = g_worlds.open;
    if (!w || !folder_name) return -1;
    for (size_t i = 0; i < w->dimensions.size(); i++)
        if (w->dimensions[i].folder_name == folder_name) return (int)i;
    return -1;
}
