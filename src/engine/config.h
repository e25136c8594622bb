// config: the process-wide registry of typed settings. Each key has a default,
// an optional range, a description and display grouping; values come, in
// rising priority, from the default, the JSON file (dotted keys as nested
// objects) and the command line (--<key> with '_' written as '-'). Every
// stored change is announced as "config:changed" and written back to the file
// at once (atomically, mode 0600). All functions are thread-safe; events are
// dispatched with the registry's mutex released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct Engine;

enum ConfigType : int { CONFIG_INT = 0, CONFIG_BOOL = 1, CONFIG_FLOAT = 2, CONFIG_STRING = 3, CONFIG_JSON = 4 };

// Registration options; a zeroed record means no grouping and no range. A
// range applies only when max > min.
struct ConfigOptions {
    const char *group;
    const char *subgroup;
    double min;
    double max;
    double step;
    uint8_t flag;
};

// What config_iterate hands its callback (valid during the call only).
struct ConfigEntryView {
    const char *key;
    int type;
    const char *description;
    const char *value_text; // "***" for a secret that is set
    const char *group;
    const char *subgroup;
    double min;
    double max;
    double step;
    uint8_t flag;
};

using ConfigIterateFn = void (*)(const ConfigEntryView *view, void *user);

// Function table (engine record, plugins), in slot order. string_get and
// json_get return copies the caller frees with mem_free.
struct ConfigApi {
    bool (*int_register)(const char *key, int64_t def, const char *description, const ConfigOptions *options);
    bool (*bool_register)(const char *key, bool def, const char *description, const ConfigOptions *options);
    bool (*float_register)(const char *key, double def, const char *description, const ConfigOptions *options);
    bool (*string_register)(const char *key, const char *def, const char *description, const ConfigOptions *options);
    bool (*json_register)(const char *key, const char *def_json, const char *description, const ConfigOptions *options);
    bool (*unregister)(const char *key);
    int64_t (*int_get)(const char *key);
    bool (*bool_get)(const char *key);
    double (*float_get)(const char *key);
    char *(*string_get)(const char *key);
    char *(*json_get)(const char *key);
    bool (*int_set)(const char *key, int64_t value);
    bool (*bool_set)(const char *key, bool value);
    bool (*float_set)(const char *key, double value);
    bool (*string_set)(const char *key, const char *value);
    bool (*json_set)(const char *key, const char *json_text);
    bool (*persist)();
    void (*iterate)(ConfigIterateFn callback, void *user);
};

// Starts the registry with the file at `path` (null: no file). A file that
// does not parse, or whose root is not an object, is moved aside as
// "<path>.bad-<timestamp>" before defaults are written. Null when the engine
// lacks events or cmdline.
const ConfigApi *config_init(Engine *engine, const char *path);
const ConfigApi *config_get();
void config_shutdown();

// Registration: false for a bad key (1..63 characters) or a key already
// registered. The value is resolved at once from the file and command line.
bool config_int_register(const char *key, int64_t def, const char *description, const ConfigOptions *options);
bool config_bool_register(const char *key, bool def, const char *description, const ConfigOptions *options);
bool config_float_register(const char *key, double def, const char *description, const ConfigOptions *options);
bool config_string_register(const char *key, const char *def, const char *description, const ConfigOptions *options);
bool config_json_register(const char *key, const char *def_json, const char *description,
                          const ConfigOptions *options);
bool config_unregister(const char *key);
// Marks a key secret: its value is never shown ("***" in views) or logged.
bool config_secret_set(const char *key);

// Getters: 0/false/nullopt for an unknown key or a wrong type (warned).
int64_t config_int_get(const char *key);
bool config_bool_get(const char *key);
double config_float_get(const char *key);
std::optional<std::string> config_string_get(const char *key);
// The stored JSON text ("null" when empty).
std::optional<std::string> config_json_get(const char *key);

// Setters: true when the value was stored (ints and floats clamped to their
// range). Only a stored change dispatches "config:changed" and persists.
bool config_int_set(const char *key, int64_t value);
bool config_bool_set(const char *key, bool value);
bool config_float_set(const char *key, double value);
bool config_string_set(const char *key, const char *value);
bool config_json_set(const char *key, const char *json_text);

// Writes every key into the file, keeping members no key covers. False
// without a file or when writing fails.
bool config_persist();
// Calls `callback` for each entry in registration order, with the registry
// locked: the callback must not call config_* functions.
void config_iterate(ConfigIterateFn callback, void *user);

// "int", "bool", "float", "string", "json"; "?" otherwise.
const char *config_type_name(int type);
// Type of a registered key, or -1.
int config_type_get(const char *key);
