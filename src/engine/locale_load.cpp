/*
 * Builds one language's translation table from an asset store. Each JSON asset whose key, after
 * its first ':', is exactly "lang/<code>" is flattened into "<namespace>:<dotted.path>" keys, and
 * its "lang_name" becomes the display name. locale_table_load walks the assets, _locale_file_load
 * handles one asset, and locale_json_flatten recurses through nested objects, writing into the
 * caller's table through _locale_text_put. locale_languages_scan walks the same assets separately
 * to list the codes offered.
 */
#include "engine/locale_load.h"

#include <cstring>

#include "engine/logger.h"
#include "engine/string.h"

size_t LocaleHash::operator()(std::string_view text) const { return (size_t)string_hash_n(text.data(), text.size()); }

// The part of an asset key after its first ':', or nullopt without one.
static std::optional<std::string_view> _locale_key_path(std::string_view key) {
    size_t colon = key.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return key.substr(colon + 1);
}

// An existing key, such as a member literally named "a.b" next to a nested a → b, is replaced by
// the later text and logged at debug. A failed allocation is caught and reported as false, so the
// load goes on.
static bool _locale_text_put(LocaleTable &table, const std::string &key, const std::string &text) {
    try {
        auto [slot, inserted] = table.texts.try_emplace(key);
        if (!inserted) logger_log(LOG_DEBUG, "Locale", "Translation '%s' overridden", key.c_str());
        slot->second = text;
        return true;
    } catch (const std::exception &) {
        logger_log(LOG_ERROR, "Locale", "Failed to allocate memory for translation '%s'", key.c_str());
        return false;
    }
}

bool locale_json_flatten(LocaleTable &table, const std::string &prefix, const std::string &path, const Json &object) {
    bool ok = true;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string &name = it.key();
        // The length of the dotted path is checked before recursing, so an over-long path skips
        // its whole subtree. Example: path "menu" and name "title" give 4 + 1 + 5 = 10. The prefix
        // is counted only at the string check below.
        size_t length = path.size() + (path.empty() ? 0 : 1) + name.size();
        if (length > LOCALE_KEY_MAX) {
            logger_log(LOG_WARN, "Locale", "Translation path '%s%s.%s' is too long, skipping it", prefix.c_str(),
                       path.c_str(), name.c_str());
            continue;
        }
        std::string member = path.empty() ? name : path + "." + name;
        if (it->is_object()) {
            // ok is AND-ed rather than returned early, so one failure still lets every other
            // member load.
            ok &= locale_json_flatten(table, prefix, member, *it);
        } else if (it->is_string()) {
            if (prefix.size() + member.size() > LOCALE_KEY_MAX) {
                logger_log(LOG_WARN, "Locale", "Translation key '%s%s' is too long, skipping it", prefix.c_str(),
                           member.c_str());
                continue;
            }
            ok &= _locale_text_put(table, prefix + member, it->get_ref<const std::string &>());
        } else {
            logger_log(LOG_DEBUG, "Locale", "Translation '%s%s' is not a string, skipping it", prefix.c_str(),
                       member.c_str());
        }
    }
    return ok;
}

// Flattens one language asset and takes its display name. False when it is
// not an object or memory failed.
static bool _locale_file_load(LocaleTable &table, const AssetEntry &entry) {
    if (!entry.doc.is_object()) {
        logger_log(LOG_WARN, "Locale", "Language asset '%s' is not a JSON object, skipping it", entry.key.c_str());
        return false;
    }
    // The prefix keeps the colon, so "core:lang/en_us" gives "core:".
    std::string prefix = entry.key.substr(0, entry.key.find(':') + 1);
    bool ok = locale_json_flatten(table, prefix, "", entry.doc);
    auto name = entry.doc.find("lang_name");
    // lang_name is also flattened above as an ordinary translation; when several files give one,
    // the last in store order wins.
    if (name != entry.doc.end() && name->is_string()) table.name = name->get<std::string>();
    return ok;
}

bool locale_table_load(const AssetStore *store, const char *code, LocaleTable &table) {
    const char *given = code ? code : "";
    string_copy(table.code, given, sizeof table.code);
    if (std::strlen(given) >= sizeof table.code)
        logger_log(LOG_WARN, "Locale", "Language code '%s' is too long, using '%s'", given, table.code);
    std::string wanted = std::string("lang/") + table.code;
    bool ok = true;
    if (store) {
        for (const auto &entry : store->entries) {
            // This is an exact match after the first ':', so "core:lang/en_us" and
            // "mod:lang/en_us" both load for "en_us", but "core:lang/en_us_old" does not.
            if (entry->type != ASSET_JSON || _locale_key_path(entry->key) != std::string_view(wanted)) continue;
            // The file is counted before parsing, so a non-object file still counts as found and
            // makes the result false through ok.
            table.files++;
            ok &= _locale_file_load(table, *entry);
        }
    }
    if (table.files == 0) {
        logger_log(LOG_WARN, "Locale", "No language files found for '%s'", table.code);
        return false;
    }
    logger_log(LOG_INFO, "Locale", "Loaded %zu translation keys from %zu language files for '%s'", table.texts.size(),
               table.files, table.code);
    return ok;
}

std::vector<LocaleLanguage> locale_languages_scan(const AssetStore &store) {
    std::vector<LocaleLanguage> out;
    for (const auto &entry : store.entries) {
        if (entry->type != ASSET_JSON) continue;
        std::optional<std::string_view> path = _locale_key_path(entry->key);
        if (!path || path->substr(0, 5) != "lang/") continue;
        std::string_view code = path->substr(5);
        // Skips "lang/" itself, codes too long for the 16-byte field, and deeper paths such as
        // "lang/x/y".
        if (code.empty() || code.size() >= LOCALE_CODE_SIZE || code.find('/') != std::string_view::npos) continue;
        // The first asset of a code supplies its name here, unlike locale_table_load, where the
        // last file's lang_name wins.
        bool seen = false;
        for (const LocaleLanguage &l : out)
            seen |= code == l.code;
        if (seen) continue;
        LocaleLanguage language{};
        code.copy(language.code, code.size());
        auto name = entry->doc.find("lang_name");
        if (entry->doc.is_object() && name != entry->doc.end() && name->is_string())
            string_copy(language.name, name->get_ref<const std::string &>().c_str(), sizeof language.name);
        out.push_back(language);
    }
    return out;
}
