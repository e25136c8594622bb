/*
 * Holds the active translation table as an atomically swapped shared pointer, so lookups read a
 * snapshot without the mutex and keep it alive while they use it. locale_reload builds a fresh
 * table from the current asset snapshot for the configured language, publishes it under the mutex,
 * then dispatches locale:loaded; locale_set first stores the code in config and then reloads.
 * locale_init requires the event bus, config registry and asset store, registers its event types
 * and the locale setting, and listens for asset loads and config changes to reload automatically.
 * locale_shutdown removes those listeners before dropping the table.
 */
#include "engine/locale.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "engine/assets.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/string.h"

namespace {
struct LocaleState {
    std::atomic<bool> initialized{false};
    std::mutex mutex; // serialises language loads and publishing
    // Readers load this without the mutex; a null table means no language is loaded.
    std::atomic<std::shared_ptr<const LocaleTable>> table;
    uint32_t ev_changed = EVENT_TYPE_INVALID;
    uint32_t ev_loaded = EVENT_TYPE_INVALID;
    uint32_t ev_assets_finished = EVENT_TYPE_INVALID;
    uint64_t assets_listener = 0;
    uint64_t config_listener = 0;
};
LocaleState g_locale;

constexpr const char *DEFAULT_CODE = "en_us";
} // namespace

// The function table returned by locale_init and locale_instance_get; locale_shutdown compares
// against its address.
static const LocaleApi LOCALE_API = {locale_get, locale_set, locale_reload, locale_code_get};

// -- Lookups ------------------------------------------------------------------------

std::optional<std::string> locale_find(const char *key) {
    if (!key) return std::nullopt;
    std::shared_ptr<const LocaleTable> table = g_locale.table.load();
    if (!table) return std::nullopt;
    auto it = table->texts.find(std::string_view(key));
    if (it == table->texts.end()) return std::nullopt;
    return it->second;
}

// Records a missing key; true the first time since the table was loaded.
static bool _locale_missing_note(const LocaleTable &table, std::string_view key) {
    // Over-long keys are never recorded, so they never produce the warning.
    if (key.size() > LOCALE_KEY_MAX) return false;
    std::lock_guard<std::mutex> lock(table.missing_mutex);
    // The set lives on the table, so each reload starts a fresh set and a missing key warns again
    // once per loaded table.
    if (table.missing.find(key) != table.missing.end()) return false;
    try {
        table.missing.emplace(key);
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

std::string locale_get(const char *key) {
    if (!key) return std::string();
    std::shared_ptr<const LocaleTable> table = g_locale.table.load();
    // With no table the key itself is returned, so callers always get displayable text.
    if (!table || !g_locale.initialized.load()) return key;
    auto it = table->texts.find(std::string_view(key));
    if (it != table->texts.end()) return it->second;
    if (_locale_missing_note(*table, key))
        logger_log(LOG_WARN, "Locale", "Missing translation for '%s' in language '%s'", key, table->code);
    return key;
}

void locale_code_get(char *dst) {
    if (!dst) return;
    std::shared_ptr<const LocaleTable> table = g_locale.table.load();
    // dst must hold LOCALE_CODE_SIZE bytes; it stays zero-filled when no language is loaded.
    std::memset(dst, 0, LOCALE_CODE_SIZE);
    if (table && g_locale.initialized.load()) string_copy(dst, table->code, LOCALE_CODE_SIZE);
}

bool locale_current_get(LocaleCurrent *out) {
    std::shared_ptr<const LocaleTable> table = g_locale.table.load();
    if (!out || !table || !g_locale.initialized.load()) return false;
    out->code = table->code;
    out->name = table->name;
    out->count = table->texts.size();
    return true;
}

std::vector<LocaleLanguage> locale_languages_list() {
    AssetsSnapshot store = assets_snapshot();
    return store ? locale_languages_scan(*store) : std::vector<LocaleLanguage>{};
}

const char *locale_key_qualify(const char *context, const char *key) {
    // Only unqualified keys change, and only when the context has a namespace before its first
    // colon: context "base:ui.menu" and key "title" give "base:title".
    if (!key || !context || std::strchr(key, ':')) return key;
    const char *colon = std::strchr(context, ':');
    if (!colon) return key;
    char buf[256];
    int n = core_snprintf(buf, sizeof buf, "%.*s:%s", (int)(colon - context), context, key);
    // A result too long for the 256-byte buffer falls back to the bare key.
    if (n < 0 || (size_t)n >= sizeof buf) return key;
    const char *interned = intern_get(buf);
    return interned ? interned : key;
}

// -- Loading ------------------------------------------------------------------------

bool locale_reload() {
    if (!g_locale.initialized.load()) return false;
    // Config is read before taking the mutex; an unset or empty value falls back to DEFAULT_CODE.
    std::optional<std::string> configured = config_string_get("locale");
    std::string code = configured && !configured->empty() ? *configured : DEFAULT_CODE;
    LocaleLoaded payload{};
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(g_locale.mutex);
        // Checked again under the mutex because shutdown may have cleared the flag since the first
        // check.
        if (!g_locale.initialized.load()) return false; // shut down meanwhile
        auto table = std::make_shared<LocaleTable>();
        AssetsSnapshot store = assets_snapshot();
        ok = locale_table_load(store.get(), code.c_str(), *table);
        payload.entry_count = (uint32_t)table->texts.size();
        std::memcpy(payload.code, table->code, sizeof payload.code);
        // The new table is published even when loading did not fully succeed; ok only reports that
        // outcome to the caller.
        g_locale.table.store(std::move(table));
    }
    // Dispatched after the mutex is released, carrying the entry count and code of the table just
    // published.
    if (!events_dispatch(g_locale.ev_loaded, &payload, sizeof payload))
        logger_log(LOG_WARN, "Locale", "Failed to dispatch locale:loaded");
    return ok;
}

bool locale_set(const char *code) {
    if (!g_locale.initialized.load()) return false;
    size_t length = code ? std::strlen(code) : 0;
    // The code must be non-empty and leave room for its terminator within LOCALE_CODE_SIZE.
    if (length == 0 || length >= LOCALE_CODE_SIZE) {
        logger_log(LOG_WARN, "Locale", "Invalid language code '%s'", code ? code : "(null)");
        return false;
    }
    config_string_set("locale", code);
    bool ok = locale_reload();
    // locale:changed is sent even when the reload failed; its payload is the code with its
    // terminating zero.
    if (!events_dispatch(g_locale.ev_changed, code, length + 1))
        logger_log(LOG_WARN, "Locale", "Failed to dispatch locale:changed");
    return ok;
}

// -- Listeners ------------------------------------------------------------------------

static void _locale_assets_loaded(const Event *, void *) {
    if (!locale_reload()) logger_log(LOG_WARN, "Locale", "Locale reload after an asset load did not fully succeed");
}

static void _locale_config_changed(const Event *event, void *) {
    static constexpr char KEY[] = "locale";
    // The event data must be exactly the key name with its terminator, seven bytes for "locale";
    // changes to other config keys are ignored.
    if (!event->data || event->size != sizeof KEY || std::memcmp(event->data, KEY, sizeof KEY) != 0) return;
    if (!locale_reload()) logger_log(LOG_WARN, "Locale", "Locale reload after a config change did not fully succeed");
}

// -- Lifecycle ------------------------------------------------------------------------

const LocaleApi *locale_init() {
    if (g_locale.initialized.load()) {
        logger_log(LOG_WARN, "Locale", "Locale module already initialized");
        return &LOCALE_API;
    }
    if (!events_get() || !config_get() || !assets_get()) {
        logger_log(LOG_ERROR, "Locale",
                   "The locale module requires the event bus, the config registry and the asset store");
        return nullptr;
    }
    g_locale.ev_changed = events_type_register("locale:changed");
    g_locale.ev_loaded = events_type_register("locale:loaded");
    g_locale.ev_assets_finished = events_type_register("assets:load_finished");
    if (g_locale.ev_changed == EVENT_TYPE_INVALID || g_locale.ev_loaded == EVENT_TYPE_INVALID ||
        g_locale.ev_assets_finished == EVENT_TYPE_INVALID) {
        logger_log(LOG_ERROR, "Locale", "Failed to register the locale event types");
        return nullptr;
    }
    // The setting is registered only when it is not already a string setting, so an existing
    // registration is kept.
    if (config_type_get("locale") != CONFIG_STRING) {
        ConfigOptions options{"base:ui.settings.groups.general", nullptr, 0, 0, 0, 0};
        config_string_register("locale", DEFAULT_CODE,
                               "The active language: translations come from the lang/<code> assets", &options);
    }
    // Set before listening and the first reload, because locale_reload returns false while the
    // flag is clear.
    g_locale.initialized.store(true);
    g_locale.assets_listener = events_listen(g_locale.ev_assets_finished, _locale_assets_loaded, nullptr);
    if (!g_locale.assets_listener)
        logger_log(LOG_WARN, "Locale",
                   "Failed to listen for assets:load_finished, translations will not follow asset loads");
    uint32_t ev_config = events_type_register("config:changed");
    g_locale.config_listener =
        ev_config == EVENT_TYPE_INVALID ? 0 : events_listen(ev_config, _locale_config_changed, nullptr);
    if (!g_locale.config_listener)
        logger_log(LOG_WARN, "Locale", "Failed to listen for config:changed, the language will not follow Config.set");
    locale_reload();
    logger_log(LOG_DEBUG, "Locale", "Locale module initialized");
    return &LOCALE_API;
}

const LocaleApi *locale_instance_get() { return g_locale.initialized.load() ? &LOCALE_API : nullptr; }

void locale_shutdown(const LocaleApi *instance) {
    if (!g_locale.initialized.load()) return;
    if (instance != &LOCALE_API)
        logger_log(LOG_WARN, "Locale",
                   "locale_shutdown called with an unknown instance, shutting down the module anyway");
    logger_log(LOG_DEBUG, "Locale", "Locale module shutting down");
    if (g_locale.assets_listener) events_unlisten(g_locale.assets_listener);
    if (g_locale.config_listener) events_unlisten(g_locale.config_listener);
    g_locale.assets_listener = g_locale.config_listener = 0;
    // Listeners are removed and the event queue flushed before the flag is cleared, after which
    // any reload returns false before touching the table.
    events_flush();
    g_locale.initialized.store(false);
    {
        std::lock_guard<std::mutex> lock(g_locale.mutex);
        // Under the mutex, a reload already past its check finishes publishing before the table is
        // dropped; readers holding a snapshot keep it until they release it.
        g_locale.table.store(nullptr);
    }
    logger_log(LOG_DEBUG, "Locale", "Locale module shut down");
}
