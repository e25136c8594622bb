// locale_load: builds the translation table of one language from an asset
// store snapshot: finds the "lang/<code>" JSON assets of every namespace,
// flattens their nested objects into "namespace:dotted.path" keys, and picks
// the language's display name. Also lists the languages a store offers.
// Stateless; any thread (the locale service calls it under its load mutex).
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/assets_store.h"
#include "engine/json.h"

constexpr size_t LOCALE_CODE_SIZE = 16; // 15 characters and a terminator
constexpr size_t LOCALE_KEY_MAX = 127;  // longest translation key and path

struct LocaleHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const;
};
struct LocaleEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// The translations of one language load. Published immutable, except for the
// missing-key set, which only records which missing keys were already warned
// about (guarded by its own mutex), so each is reported once per load.
struct LocaleTable {
    char code[LOCALE_CODE_SIZE] = {};
    std::optional<std::string> name; // "lang_name" of the language files
    std::unordered_map<std::string, std::string, LocaleHash, LocaleEqual> texts;
    size_t files = 0;
    mutable std::mutex missing_mutex;
    mutable std::unordered_set<std::string, LocaleHash, LocaleEqual> missing;
};

// Language list record (80 bytes): code and display name, zero-terminated.
struct LocaleLanguage {
    char code[LOCALE_CODE_SIZE];
    char name[64]; // empty when the language file names none
};
static_assert(sizeof(LocaleLanguage) == 80);

// Loads language `code` (cut to 15 characters with a warning) from `store`
// (null: no assets) into the empty `table`. False when no language file was
// found, a language file is not an object, or memory failed; what could be
// loaded is kept in every case.
bool locale_table_load(const AssetStore *store, const char *code, LocaleTable &table);

// Adds every string member of `object`, reached through nested objects, as
// `prefix` + dotted path; a later key replaces an earlier one. Over-long
// paths and keys are skipped with a warning, non-strings with a debug line.
// False when memory failed.
bool locale_json_flatten(LocaleTable &table, const std::string &prefix, const std::string &path, const Json &object);

// The languages of `store` in asset order, each code once (at its first
// asset, whose "lang_name" names it).
std::vector<LocaleLanguage> locale_languages_scan(const AssetStore &store);
