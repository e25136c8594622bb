/*
 * Keeps a mutex-guarded list of typed settings and resolves each one, on registration and on every
 * reload, from its default, then the loaded JSON document, then the command line, then its range.
 * Registration also adds a matching long command-line option, so config_init must run after the
 * engine's events and cmdline are up; the getters, setters and registration return early until it
 * has. Setters store and clamp under the lock, then, with the lock released, dispatch
 * "config:changed" and rebuild the whole file from the entries over the last loaded document. A
 * "config:reload_requested" event re-reads the file and re-resolves every entry; "config:loaded"
 * and "config:saved" carry the path with its terminating zero.
 */
#include "engine/config.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/cmdline.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/file.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/string.h"

// -- State ------------------------------------------------------------------------

namespace {
// One registered setting. `type` picks which of i, b, f or s holds the value, and s holds json
// entries as text. min, max, step and flag are copied from ConfigOptions and handed to views; only
// min and max are read here, for clamping.
struct ConfigEntry {
    std::string key;
    std::string option_name; // key with '_' as '-'
    int type = CONFIG_INT;
    std::string description;
    std::optional<std::string> group;
    std::optional<std::string> subgroup;
    double min = 0, max = 0, step = 0;
    uint8_t flag = 0;
    bool secret = false;
    int64_t i = 0;
    bool b = false;
    double f = 0;
    std::string s; // string value, or the json text
};

// All registry state. The mutex guards entries, document and path; initialized is an atomic read
// outside the lock so early returns need no locking. document holds the last file that loaded as
// an object, and path is cleared when an unreadable file could not be moved aside, which stops all
// later writes. reload_listener 0 means no listener.
struct ConfigState {
    std::mutex mutex;
    std::atomic<bool> initialized{false};
    std::vector<ConfigEntry> entries;
    Json document = Json::object();
    std::optional<std::string> path;
    uint32_t ev_loaded = EVENT_TYPE_INVALID;
    uint32_t ev_reload = EVENT_TYPE_INVALID;
    uint32_t ev_changed = EVENT_TYPE_INVALID;
    uint32_t ev_saved = EVENT_TYPE_INVALID;
    uint64_t reload_listener = 0;
};
} // namespace

static ConfigState g_cfg;

// C-callable wrappers for the string and json getters, used in the table below where ConfigApi
// expects char* returns.
static char *c_string_get(const char *key);
static char *c_json_get(const char *key);

// The table is filled by position, so the slots must follow the ConfigApi field order exactly.
static const ConfigApi g_config_api = {
    config_int_register, config_bool_register, config_float_register, config_string_register,
    config_json_register, config_unregister, config_int_get, config_bool_get, config_float_get,
    c_string_get, c_json_get, config_int_set, config_bool_set, config_float_set, config_string_set,
    config_json_set, config_persist, config_iterate,
};

const char *config_type_name(int type) {
    // The index equals the ConfigType value, so CONFIG_FLOAT (2) maps to "float".
    static const char *names[] = {"int", "bool", "float", "string", "json"};
    return (type >= 0 && type <= 4) ? names[type] : "?";
}

// Linear search by exact key; the caller must hold the mutex. A null key finds nothing.
static ConfigEntry *find_locked(const char *key) {
    if (!key) return nullptr;
    for (ConfigEntry &e : g_cfg.entries)
        if (e.key == key) return &e;
    return nullptr;
}

// A key whose dotted path extends another registered key (e.g. "world.seed"
// beside "world") cannot live in the nested file: it is command-line only.
static bool shadowed_locked(const ConfigEntry &e) {
    // Only the longer key is shadowed, and the shorter key must end right at a dot: "world.seed"
    // is shadowed by "world", but "worlds" is not. Each call scans all entries.
    for (const ConfigEntry &o : g_cfg.entries)
        if (&o != &e && e.key.size() > o.key.size() && e.key.compare(0, o.key.size(), o.key) == 0 &&
            e.key[o.key.size()] == '.')
            return true;
    return false;
}

// Splits on every dot: "a.b.c" gives {"a","b","c"}, a key without dots gives one part, and "a."
// gives {"a", ""}.
static std::vector<std::string> split_key(const std::string &key) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = key.find('.', start);
        parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

// -- File loading ---------------------------------------------------------------

// Reads and parses the file into the document. A file that exists but does
// not parse (or is not an object) is moved aside so nothing overwrites it.
static bool load_locked() {
    const char *path = g_cfg.path->c_str();
    std::string text;
    // A read failure leaves document and path untouched, so the file is neither moved aside nor
    // written over.
    if (!file_read_string(path, text)) {
        logger_log(LOG_WARN, "Config", "Failed to read config file '%s', keeping current values", path);
        return false;
    }
    Json doc;
    JsonError err;
    bool ok = json_parse(text, doc, &err);
    if (!ok) {
        logger_log(LOG_WARN, "Config", "Failed to parse config file '%s': %s (at byte %zu)", path,
                   err.message.empty() ? "unknown error" : err.message.c_str(), err.position);
    } else if (!doc.is_object()) {
        logger_log(LOG_WARN, "Config", "Config file '%s' root is not an object, ignoring it", path);
        ok = false;
    }
    // Only a file that was read but rejected reaches this branch.
    if (!ok) {
        std::string aside = file_move_aside(path, "bad");
        if (aside.empty()) {
            logger_log(LOG_ERROR, "Config", "Could not move the unreadable config file '%s' aside; it will not be written",
                       path);
            // Without a path config_persist returns false, so the file that could not be moved is
            // never overwritten.
            g_cfg.path.reset();
        } else {
            logger_log(LOG_ERROR, "Config", "Moved the unreadable config file '%s' aside to '%s'", path, aside.c_str());
        }
        return false;
    }
    // The old document is replaced only on success; resolution afterwards reads the new one.
    g_cfg.document = std::move(doc);
    logger_log(LOG_INFO, "Config", "Loaded configuration from '%s'", path);
    return true;
}

// -- Resolution -----------------------------------------------------------------

static const Json *file_value_locked(const ConfigEntry &e) {
    // Walks the document one dotted segment at a time: for "net.port" it returns
    // document["net"]["port"], or null when a segment is missing or a step lands on a non-object.
    const Json *node = &g_cfg.document;
    for (const std::string &part : split_key(e.key)) {
        if (part.size() > 63 || !node->is_object()) return nullptr;
        auto it = node->find(part);
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    return node;
}

static void clamp_locked(ConfigEntry &e) {
    // No range unless max > min, so a zeroed ConfigOptions (0, 0) leaves values unbounded; a NaN
    // bound also fails this test.
    if (!(e.max > e.min)) return;
    if (e.type == CONFIG_INT) {
        // Bounds are truncated to integers: min 0.5 and max 10.9 give [0, 10], and a value of 15
        // then becomes 10 with a warning.
        int64_t lo = (int64_t)e.min, hi = (int64_t)e.max;
        int64_t v = e.i < lo ? lo : (e.i > hi ? hi : e.i);
        if (v != e.i) {
            logger_log(LOG_WARN, "Config", "Config '%s' value %lld is outside [%lld, %lld], clamped to %lld", e.key.c_str(),
                       (long long)e.i, (long long)lo, (long long)hi, (long long)v);
            e.i = v;
        }
    } else if (e.type == CONFIG_FLOAT) {
        double v = e.f < e.min ? e.min : (e.f > e.max ? e.max : e.f);
        if (v != e.f) {
            logger_log(LOG_WARN, "Config", "Config '%s' value %g is outside [%g, %g], clamped to %g", e.key.c_str(), e.f,
                       e.min, e.max, v);
            e.f = v;
        }
    }
}

static void apply_file_value_locked(ConfigEntry &e) {
    // A key absent from the file keeps its current value, which after a reload is the previous
    // value rather than the default.
    const Json *v = file_value_locked(e);
    if (!v) return;
    bool fits = true;
    switch (e.type) {
    case CONFIG_INT:
        // Accepts only integer numbers, refusing unsigned ones above INT64_MAX that an int64_t
        // could not hold.
        if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > (uint64_t)INT64_MAX))
            e.i = v->get<int64_t>();
        else fits = false;
        break;
    case CONFIG_BOOL:
        if (v->is_boolean()) e.b = v->get<bool>();
        else fits = false;
        break;
    case CONFIG_FLOAT:
        // Any number is accepted, integers included.
        if (v->is_number()) e.f = v->get<double>();
        else fits = false;
        break;
    case CONFIG_STRING:
        if (v->is_string()) e.s = v->get<std::string>();
        else fits = false;
        break;
    // Any JSON value fits; it is stored as compact text.
    case CONFIG_JSON: e.s = json_dump_compact(*v); break;
    }
    if (!fits)
        logger_log(LOG_WARN, "Config", "Config file value for '%s' has the wrong type, keeping current value",
                   e.key.c_str());
}

static void apply_cmdline_value_locked(ConfigEntry &e) {
    // json entries never get a command-line option. The refresh makes options registered after the
    // first parse visible; an option that was not given leaves the value alone.
    if (e.type == CONFIG_JSON || !cmdline_option_refresh(e.option_name.c_str())) return;
    const char *text = cmdline_get(e.option_name.c_str());
    bool ok = false;
    switch (e.type) {
    case CONFIG_INT: {
        int64_t v;
        if ((ok = string_parse_int64(text, &v))) e.i = v;
        break;
    }
    case CONFIG_FLOAT: {
        double v;
        // inf and nan may parse but are refused, so the stored float stays finite.
        if ((ok = string_parse_double(text, &v) && std::isfinite(v))) e.f = v;
        break;
    }
    case CONFIG_BOOL:
        // A bare --flag with no value (text null) means true; as text only true/1 and false/0 are
        // accepted.
        if (!text || string_equals(text, "true") || string_equals(text, "1")) e.b = ok = true;
        else if (string_equals(text, "false") || string_equals(text, "0")) {
            e.b = false;
            ok = true;
        }
        break;
    case CONFIG_STRING:
        if ((ok = text != nullptr)) e.s = text;
        break;
    }
    // The rejected text is logged as "***" for a secret entry and "(none)" when no value was
    // given.
    if (!ok)
        logger_log(LOG_WARN, "Config", "Invalid cmdline value '%s' for config '%s', keeping current value",
                   (text && !e.secret) ? text : (text ? "***" : "(none)"), e.key.c_str());
}

// The order sets priority: the file overrides the current value, the command line overrides the
// file, and the clamp applies to whichever won. Shadowed keys skip the file because
// build_document_locked never writes them there.
static void resolve_locked(ConfigEntry &e) {
    if (!shadowed_locked(e)) apply_file_value_locked(e);
    apply_cmdline_value_locked(e);
    clamp_locked(e);
}

// -- Persisting -------------------------------------------------------------------

// Builds the document to write; false when a json value no longer parses.
static bool build_document_locked(Json &root) {
    // Starting from a copy of the loaded document keeps members no entry covers; set values live
    // only in the entries, so the whole tree is rebuilt on each call.
    root = g_cfg.document.is_object() ? g_cfg.document : Json::object();
    for (const ConfigEntry &e : g_cfg.entries) {
        if (shadowed_locked(e)) continue;
        std::vector<std::string> parts = split_key(e.key);
        Json *node = &root;
        for (size_t k = 0; k + 1 < parts.size(); k++) {
            Json &child = (*node)[parts[k]];
            // An intermediate member that is not an object is replaced: a file holding "net": 5
            // loses that 5 when "net.port" is written.
            if (!child.is_object()) child = Json::object();
            node = &child;
        }
        Json &slot = (*node)[parts.back()];
        switch (e.type) {
        case CONFIG_INT: slot = e.i; break;
        case CONFIG_BOOL: slot = e.b; break;
        case CONFIG_FLOAT: slot = e.f; break;
        case CONFIG_STRING: slot = e.s; break;
        case CONFIG_JSON: {
            Json v;
            // Stored json text is parsed again; one entry that fails aborts the whole build, so
            // nothing is written.
            if (!json_parse(e.s, v)) {
                logger_log(LOG_WARN, "Config", "Failed to serialize config '%s'", e.key.c_str());
                return false;
            }
            slot = std::move(v);
            break;
        }
        }
    }
    return true;
}

bool config_persist() {
    if (!g_cfg.initialized.load()) return false;
    std::string path;
    bool written = false, built = false;
    {
        std::lock_guard<std::mutex> lock(g_cfg.mutex);
        if (!g_cfg.path) return false;
        // The path is copied so the event sent after the lock is released still has it.
        path = *g_cfg.path;
        Json root;
        built = build_document_locked(root);
        if (built) {
            written = json_write_file(path.c_str(), root, 0600);
            if (written) logger_log(LOG_DEBUG, "Config", "Persisted configuration to '%s'", path.c_str());
            else logger_log(LOG_WARN, "Config", "Failed to open config file '%s' for writing", path.c_str());
        }
    }
    // Dispatched outside the lock, so listeners may call back into the registry.
    if (built) events_dispatch(g_cfg.ev_saved, path.c_str(), path.size() + 1);
    return written;
}

// -- Lifecycle --------------------------------------------------------------------

static void on_reload_requested(const Event *, void *) {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(g_cfg.mutex);
        // Nothing happens without a path or when the load fails; a rejected file may be moved
        // aside here and the path cleared.
        if (!g_cfg.path || !load_locked()) return;
        // Every entry is re-resolved, so command-line values again override the fresh file.
        for (ConfigEntry &e : g_cfg.entries) resolve_locked(e);
        path = *g_cfg.path;
    }
    if (!events_dispatch(g_cfg.ev_loaded, path.c_str(), path.size() + 1))
        logger_log(LOG_WARN, "Config", "Failed to dispatch config:loaded");
}

const ConfigApi *config_init(Engine *engine, const char *path) {
    // A second call only warns and returns the same table; entries and the file are left alone.
    if (g_cfg.initialized.load()) {
        logger_log(LOG_WARN, "Config", "Configuration registry already initialized");
        return &g_config_api;
    }
    if (!engine || !engine->events || !engine->cmdline) {
        logger_log(LOG_ERROR, "Config", "Config requires an engine with events and cmdline initialized");
        return nullptr;
    }
    // Event types are registered before any state changes, so a failure here leaves the registry
    // uninitialized.
    g_cfg.ev_loaded = events_type_register("config:loaded");
    g_cfg.ev_reload = events_type_register("config:reload_requested");
    g_cfg.ev_changed = events_type_register("config:changed");
    g_cfg.ev_saved = events_type_register("config:saved");
    if (g_cfg.ev_loaded == EVENT_TYPE_INVALID || g_cfg.ev_reload == EVENT_TYPE_INVALID ||
        g_cfg.ev_changed == EVENT_TYPE_INVALID || g_cfg.ev_saved == EVENT_TYPE_INVALID) {
        logger_log(LOG_ERROR, "Config", "Failed to register config event types");
        return nullptr;
    }
    // A missing listener only disables reloads; start-up continues.
    g_cfg.reload_listener = events_listen(g_cfg.ev_reload, on_reload_requested, nullptr);
    if (!g_cfg.reload_listener)
        logger_log(LOG_WARN, "Config", "Failed to listen for config:reload_requested, reloading will not work");
    {
        std::lock_guard<std::mutex> lock(g_cfg.mutex);
        g_cfg.entries.clear();
        g_cfg.document = Json::object();
        if (path) g_cfg.path = path;
        else g_cfg.path.reset();
    }
    // Set before loading because config_persist returns false while initialized is false.
    g_cfg.initialized.store(true);

    if (path) {
        bool exists = file_exists(path);
        bool loaded = false;
        if (exists) {
            std::lock_guard<std::mutex> lock(g_cfg.mutex);
            loaded = load_locked();
        }
        if (loaded) {
            if (!events_dispatch(g_cfg.ev_loaded, path, std::strlen(path) + 1))
                logger_log(LOG_WARN, "Config", "Failed to dispatch config:loaded");
        } else if (!exists || !file_exists(path)) {
            if (config_persist()) logger_log(LOG_INFO, "Config", "Created config file '%s'", path);
            else logger_log(LOG_WARN, "Config", "Failed to create config file '%s'", path);
        }
    }
    logger_log(LOG_DEBUG, "Config", "Configuration registry initialized");
    return &g_config_api;
}

// Null before config_init and after config_shutdown.
const ConfigApi *config_get() { return g_cfg.initialized.load() ? &g_config_api : nullptr; }

void config_shutdown() {
    if (!g_cfg.initialized.load()) return;
    logger_log(LOG_DEBUG, "Config", "Configuration registry shutting down");
    if (g_cfg.reload_listener) events_unlisten(g_cfg.reload_listener);
    g_cfg.reload_listener = 0;
    events_flush();
    // Cleared before the state is emptied, so calls arriving later return early at their
    // initialized check.
    g_cfg.initialized.store(false);
    {
        std::lock_guard<std::mutex> lock(g_cfg.mutex);
        g_cfg.entries.clear();
        g_cfg.document = Json::object();
        g_cfg.path.reset();
    }
    logger_log(LOG_DEBUG, "Config", "Configuration registry shut down");
}

// -- Registration ---------------------------------------------------------------

static bool register_entry(ConfigEntry entry, const char *description, const ConfigOptions *options) {
    // Checked before locking; the key is copied because entry is moved into the list below.
    if (!g_cfg.initialized.load()) return false;
    const std::string key = entry.key;
    std::lock_guard<std::mutex> lock(g_cfg.mutex);
    if (find_locked(key.c_str())) {
        logger_log(LOG_WARN, "Config", "Config key '%s' is already registered", key.c_str());
        return false;
    }
    // Underscores become dashes and dots stay: "max_players" gives --max-players, "net.port" gives
    // --net.port.
    entry.option_name = key;
    for (char &c : entry.option_name)
        if (c == '_') c = '-';
    entry.description = description ? description : "";
    if (options) {
        if (options->group) entry.group = options->group;
        if (options->subgroup) entry.subgroup = options->subgroup;
        entry.min = options->min;
        entry.max = options->max;
        entry.step = options->step;
        entry.flag = options->flag;
    }
    // push_back may throw on allocation failure; the entry is then not registered.
    try {
        g_cfg.entries.push_back(std::move(entry));
    } catch (...) {
        logger_log(LOG_ERROR, "Config", "Failed to allocate memory for config key '%s'", key.c_str());
        return false;
    }
    // Reference to the stored entry, valid while the lock is held and nothing else is pushed.
    ConfigEntry &e = g_cfg.entries.back();
    // The option takes an optional value, which is what lets a bare --flag set a bool. A failed
    // option registration only warns; the key still works through the file and setters.
    if (e.type != CONFIG_JSON && !cmdline_register(0, e.option_name.c_str(), e.description.c_str(), true, false))
        logger_log(LOG_WARN, "Config", "Failed to register cmdline option --%s for config '%s'", e.option_name.c_str(),
                   key.c_str());
    logger_log(LOG_DEBUG, "Config", "Registered config '%s'", key.c_str());
    // Resolved at once, so the first get already sees the file and command-line values.
    resolve_locked(e);
    return true;
}

static bool key_valid(const char *key) {
    if (!key || !*key || std::strlen(key) > 63) {
        logger_log(LOG_WARN, "Config", "Invalid config key '%s'", key ? key : "(null)");
        return false;
    }
    return true;
}

bool config_int_register(const char *key, int64_t def, const char *description, const ConfigOptions *options) {
    if (!key_valid(key)) return false;
    ConfigEntry e;
    e.key = key;
    e.type = CONFIG_INT;
    e.i = def;
    return register_entry(std::move(e), description, options);
}

bool config_bool_register(const char *key, bool def, const char *description, const ConfigOptions *options) {
    if (!key_valid(key)) return false;
    ConfigEntry e;
    e.key = key;
    e.type = CONFIG_BOOL;
    e.b = def;
    return register_entry(std::move(e), description, options);
}

bool config_float_register(const char *key, double def, const char *description, const ConfigOptions *options) {
    if (!key_valid(key)) return false;
    ConfigEntry e;
    e.key = key;
    e.type = CONFIG_FLOAT;
    e.f = def;
    return register_entry(std::move(e), description, options);
}

bool config_string_register(const char *key, const char *def, const char *description, const ConfigOptions *options) {
    if (!key_valid(key)) return false;
    ConfigEntry e;
    e.key = key;
    e.type = CONFIG_STRING;
    e.s = def ? def : "";
    return register_entry(std::move(e), description, options);
}

bool config_json_register(const char *key, const char *def_json, const char *description,
                          const ConfigOptions *options) {
    if (!key_valid(key)) return false;
    ConfigEntry e;
    e.key = key;
    e.type = CONFIG_JSON;
    Json probe;
    // An invalid or null default becomes "null", so stored json text always parses.
    if (def_json && json_parse(def_json, probe)) {
        e.s = def_json;
    } else {
        logger_log(LOG_WARN, "Config", "Invalid default JSON for config '%s', using null", key);
        e.s = "null";
    }
    return register_entry(std::move(e), description, options);
}

bool config_unregister(const char *key) {
    if (!g_cfg.initialized.load()) return false;
    std::lock_guard<std::mutex> lock(g_cfg.mutex);
    for (size_t i = 0; i < g_cfg.entries.size(); i++) {
        ConfigEntry &e = g_cfg.entries[i];
        // A null key matches nothing and falls through to the warning.
        if (!key || e.key != key) continue;
        if (e.type != CONFIG_JSON) cmdline_unregister(e.option_name.c_str());
        // erase shifts the later entries down, keeping registration order for iteration.
        g_cfg.entries.erase(g_cfg.entries.begin() + (long)i);
        logger_log(LOG_DEBUG, "Config", "Unregistered config '%s'", key);
        return true;
    }
    logger_log(LOG_WARN, "Config", "Cannot unregister unknown config key '%s'", key ? key : "(null)");
    return false;
}

bool config_secret_set(const char *key) {
    if (!g_cfg.initialized.load()) return false;
    std::lock_guard<std::mutex> lock(g_cfg.mutex);
    ConfigEntry *e = find_locked(key);
    // Secrecy affects only logged and iterated text; the file still receives the real value.
    if (e) e->secret = true;
    return e != nullptr;
}

int config_type_get(const char *key) {
    if (!g_cfg.initialized.load()) return -1;
    std::lock_guard<std::mutex> lock(g_cfg.mutex);
    ConfigEntry *e = find_locked(key);
    return e ? e->type : -1;
}

// -- Get and set ------------------------------------------------------------------

// The entry of `key` with type `type`, or null after the matching warning.
static ConfigEntry *typed_locked(const char *key, int type) {
    ConfigEntry *e = find_locked(key);
    if (!e) {
        logger_log(LOG_WARN, "Config", "Unknown config key '%s'", key ? key : "(null)");
        return nullptr;
    }
    if (e->type != type) {
        logger_log(LOG_WARN, "Config", "Config key '%s' accessed with the wrong type", key);
        return nullptr;
    }
    return e;
}

int64_t config_int_get(const char *key) {
    if (!g_cfg.initialized.load()) return 0;
    std::lock_guard<std::mutex> lock(g_cfg.mutex);
    ConfigEntry *e = typed_locked(key, CONFIG_INT);
    return e ? e->i : 0;
}

bool config_bool_get(const char *key) {
    if (!g_cfg.initialized.load()) return false;
    std::lock_guard<std::mutex> lock(g_cfg.mutex);
    ConfigEntry *e = typed_locked(key, CONFIG_BOOL);
    return e ? e->b : false;
}

double config_float_get(const char *key) {
    if (!g_cfg.initialized.load()) return 0;
    std::lock_guard<std::mutex> lock(g_cfg.mutex);
    ConfigEntry *e = typed_locked(key, CONFIG_FLOAT);
    return e ? e->f : 0;
}

std::optional<std::string> config_string_get(const char *key) {
    if (!g_cfg.initialized.load()) return std::nullopt;
    // Returns a copy made under the lock, so the text stays valid after the lock is released.
    std::lock_guard<std::mutex> lock(g_cfg.mutex);
    ConfigEntry *e = typed_locked(key, CONFIG_STRING);
    if (!e) return std::nullopt;
    return e->s;
}

std::optional<std::string> config_json_get(const char *key) {
    if (!g_cfg.initialized.load()) return std::nullopt;
    std::lock_guard<std::mutex> lock(g_cfg.mutex);
    ConfigEntry *e = typed_locked(key, CONFIG_JSON);
    if (!e) return std::nullopt;
    return e->s.empty() ? std::string("null") : e->s;
}

static char *c_string_get(const char *key) {
    std::optional<std::string> v = config_string_get(key);
    // The copy comes from string_duplicate_alloc; an unknown or wrong-typed key gives null.
    return v ? string_duplicate_alloc(v->c_str()) : nullptr;
}

static char *c_json_get(const char *key) {
    std::optional<std::string> v = config_json_get(key);
    return v ? string_duplicate_alloc(v->c_str()) : nullptr;
}

// Stores a value through `store` under the mutex; a stored change dispatches
// "config:changed" and persists.
template <typename Store> static bool set_value(const char *key, int type, Store store) {
    if (!g_cfg.initialized.load()) return false;
    bool stored = false, has_file = false;
    {
        std::lock_guard<std::mutex> lock(g_cfg.mutex);
        ConfigEntry *e = typed_locked(key, type);
        if (e) {
            // Store, then clamp: config_int_set(k, 15) on a key ranged [0, 10] stores 10 and still
            // returns true.
            store(*e);
            clamp_locked(*e);
            stored = true;
            has_file = g_cfg.path.has_value();
        }
    }
    // key is non-null past this point, since find_locked finds nothing for null, so strlen below
    // is defined.
    if (!stored) return false;
    // Event and persist run after the lock is released; config_persist takes the mutex itself,
    // which would deadlock on a held std::mutex.
    events_dispatch(g_cfg.ev_changed, key, std::strlen(key) + 1);
    if (has_file) config_persist();
    return true;
}

bool config_int_set(const char *key, int64_t value) {
    return set_value(key, CONFIG_INT, [&](ConfigEntry &e) { e.i = value; });
}

bool config_bool_set(const char *key, bool value) {
    return set_value(key, CONFIG_BOOL, [&](ConfigEntry &e) { e.b = value; });
}

bool config_float_set(const char *key, double value) {
    // Non-finite values are refused before taking the lock, matching the command-line check.
    if (!std::isfinite(value)) {
        logger_log(LOG_WARN, "Config", "Ignoring a non-finite value for config '%s'", key ? key : "(null)");
        return false;
    }
    return set_value(key, CONFIG_FLOAT, [&](ConfigEntry &e) { e.f = value; });
}

bool config_string_set(const char *key, const char *value) {
    return set_value(key, CONFIG_STRING, [&](ConfigEntry &e) { e.s = value ? value : ""; });
}

bool config_json_set(const char *key, const char *json_text) {
    Json probe;
    // Validated once, then stored as given; file values are stored compact, so the text may differ
    // in spacing depending on its source.
    if (!json_text || !json_parse(json_text, probe)) {
        logger_log(LOG_WARN, "Config", "Invalid JSON for config '%s', ignoring", key ? key : "(null)");
        return false;
    }
    return set_value(key, CONFIG_JSON, [&](ConfigEntry &e) { e.s = json_text; });
}

// -- Iteration --------------------------------------------------------------------

void config_iterate(ConfigIterateFn callback, void *user) {
    if (!callback || !g_cfg.initialized.load()) return;
    std::lock_guard<std::mutex> lock(g_cfg.mutex);
    for (const ConfigEntry &e : g_cfg.entries) {
        // One buffer reused for every entry, so a number's value_text from one callback is
        // overwritten by the next.
        char number[64];
        const char *text = "";
        switch (e.type) {
        case CONFIG_INT: std::snprintf(number, sizeof number, "%lld", (long long)e.i); text = number; break;
        case CONFIG_FLOAT: std::snprintf(number, sizeof number, "%g", e.f); text = number; break;
        case CONFIG_BOOL: text = e.b ? "true" : "false"; break;
        // A secret string or json value shows as "***" only when non-empty; an empty one shows as
        // empty.
        default: text = (e.secret && !e.s.empty()) ? "***" : e.s.c_str(); break;
        }
        ConfigEntryView view{e.key.c_str(), e.type, e.description.c_str(), text,
                             e.group ? e.group->c_str() : nullptr, e.subgroup ? e.subgroup->c_str() : nullptr,
                             e.min, e.max, e.step, e.flag};
        callback(&view, user);
    }
}
