// locale: the translations of the active language. Language files are the
// JSON assets "lang/<code>" of every namespace; the language follows the
// configuration key "locale" and every asset load ("assets:load_finished"),
// and each load is announced as "locale:loaded".
//
// Threads: lookups come from any thread and never block on a load: every load
// builds a new immutable table and publishes it atomically. Loads are
// serialised by one mutex; the two listeners reload on the event thread.
//
// Lifetime rule: lookups return copies (std::string), so no text a caller
// holds is ever freed by a later load. Translations are plain text: nothing in
// them is interpreted, and they are never used as printf formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/locale_load.h"

// Function table (application record, plugins), in slot order.
struct LocaleApi {
    std::string (*get)(const char *key);
    bool (*set)(const char *code);
    bool (*reload)();
    void (*code_get)(char *dst);
};

// Payload of "locale:loaded" (20 bytes).
struct LocaleLoaded {
    uint32_t entry_count;
    char code[LOCALE_CODE_SIZE]; // zero-padded
};
static_assert(sizeof(LocaleLoaded) == 20);

// What the console shows as the current language.
struct LocaleCurrent {
    std::string code;
    std::optional<std::string> name; // display name, when a language file gives one
    size_t count;                    // translation entries
};

// Starts the module (needs the event bus, the configuration registry and the
// asset store): registers the "locale" key and the event types, listens to
// asset loads and configuration changes, and loads the configured language (a
// failed first load does not fail the start). A second call warns and returns
// the same table. Null on failure.
const LocaleApi *locale_init();
// Stops the listeners, waits for queued events and drops the translations.
void locale_shutdown(const LocaleApi *instance);
// The table while initialized, else null.
const LocaleApi *locale_instance_get();

// The translation of `key`, or `key` itself when there is none or the module
// is not initialized (empty for a null key). The first miss of a key since
// the last load logs one warning.
std::string locale_get(const char *key);
// The translation of `key`, or nullopt. Never logs, never falls back.
std::optional<std::string> locale_find(const char *key);
// Copies the current code into `dst` (16 bytes); empty when not initialized.
void locale_code_get(char *dst);
// The current language, code name and count; false when not initialized.
bool locale_current_get(LocaleCurrent *out);
// Switches the language: stores `code` in "locale" (which persists it),
// reloads and dispatches "locale:changed". False for a code that is empty or
// longer than 15 characters (warned, nothing changed), when not initialized,
// or when the load was incomplete.
bool locale_set(const char *code);
// Loads the configured language again ("en_us" when unset) and dispatches
// "locale:loaded". False when not initialized or the load was incomplete.
bool locale_reload();
// The languages the asset store offers, in asset order, each code once.
std::vector<LocaleLanguage> locale_languages_list();
// `key` qualified by the namespace of `context` when `key` has no ':' and
// `context` has one (interned, immortal); else `key` unchanged.
const char *locale_key_qualify(const char *context, const char *key);
