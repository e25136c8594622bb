/*
 * Keeps the process's asset store: an immutable AssetStore published through an atomic shared_ptr,
 * so readers take a snapshot without locking and hold it alive while they use it. Loading a folder
 * registers it and starts a builder from the current store, while unloading and reloading rebuild
 * from every registered folder in order. Each build sends started, progress and finished events.
 * The mutex serialises every change and the folder list, and batches defer a folder load's
 * finished event until the outermost batch ends. assets_init needs a running event bus, and
 * shutdown unlistens, flushes events, then drops the store.
 */
#include "engine/assets.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/mem.h"

namespace {
struct AssetsState {
    std::mutex mutex; // serialises loads, reloads, unloads, batches and the folder list
    // Readers load it without the mutex; older stores live as long as any snapshot holds them.
    std::atomic<std::shared_ptr<const AssetStore>> current;
    // Rebuilds list files folder by folder in this order.
    std::vector<std::string> folders; // registration order
    // Count of open, nested batches; while above 0, a folder load sets finish_pending instead of
    // dispatching.
    std::atomic<uint32_t> batch_depth{0};
    // Set when a load finished inside a batch; the outermost batch end turns it into one finished
    // event.
    std::atomic<bool> finish_pending{false};
    // Once set, unload and reload skip rebuilding; folder loads still run.
    std::atomic<bool> shutting_down{false};
    // Checked before and again after taking the mutex, so a call racing shutdown does nothing.
    std::atomic<bool> initialized{false};
    uint32_t ev_started = EVENT_TYPE_INVALID;
    uint32_t ev_progress = EVENT_TYPE_INVALID;
    uint32_t ev_finished = EVENT_TYPE_INVALID;
    uint32_t ev_reload = EVENT_TYPE_INVALID;
    // Handle of the assets:reload_requested listener, 0 when not listening.
    uint64_t reload_listener = 0;
};
AssetsState g_assets;

// The text of a key argument, or "(null)".
const char *shown(const char *text) { return text ? text : "(null)"; }
} // namespace

// Function table handed out by assets_init and assets_get; assets_shutdown compares instances
// against its address.
static const AssetsApi ASSETS_API = {
    assets_folder_load, assets_folder_unload, assets_reload,     assets_version,
    assets_json_get,    assets_text_get,      assets_binary_get, assets_iterate,
};

// -- Events ------------------------------------------------------------------------

static void _assets_started_dispatch(const char *what) {
    // The payload is the text with its terminator: a folder path, or "*" for a full rebuild.
    if (!events_dispatch(g_assets.ev_started, what, std::strlen(what) + 1))
        logger_log(LOG_WARN, "Assets", "Failed to dispatch assets:load_started");
}

static void _assets_progress_dispatch(uint32_t done, uint32_t total, const std::string &key) {
    // Payload: done and total as 4 bytes each in host order, then the key cut to ASSET_KEY_MAX
    // bytes and a NUL. File 3 of 10 with key "a:b" sends 8 + 3 + 1 = 12 bytes.
    char payload[8 + ASSET_KEY_MAX + 1];
    size_t key_len = std::min(key.size(), ASSET_KEY_MAX);
    std::memcpy(payload, &done, 4);
    std::memcpy(payload + 4, &total, 4);
    std::memcpy(payload + 8, key.data(), key_len);
    payload[8 + key_len] = '\0';
    events_dispatch(g_assets.ev_progress, payload, 8 + key_len + 1);
}

static void _assets_finished_dispatch(const AssetStore &store) {
    // The payload is the store's entry count (not the number of files loaded), a 0 and the store
    // version.
    AssetsLoadFinished payload{(uint32_t)store.entries.size(), 0, store.version};
    if (!events_dispatch(g_assets.ev_finished, &payload, sizeof payload))
        logger_log(LOG_WARN, "Assets", "Failed to dispatch assets:load_finished");
}

// -- Loading (mutex held) ------------------------------------------------------------

// Loads `files` into `builder`, one progress event per file. True when every
// file loaded.
static bool _assets_files_load_locked(AssetStoreBuilder &builder, const std::vector<AssetFile> &files) {
    // ok &= keeps loading after a failed file, so the store still gets the others. Progress goes
    // out for every file, failed or not, with done counting from 1.
    bool ok = true;
    uint32_t total = (uint32_t)files.size(), done = 0;
    for (const AssetFile &file : files) {
        ok &= assets_file_load(builder, file);
        _assets_progress_dispatch(++done, total, file.key.key);
    }
    return ok;
}

// Rebuilds the store from every registered folder and publishes it.
static bool _assets_rebuild_locked() {
    // A folder that cannot be listed is logged and skipped; the rebuild still publishes a store
    // from the other folders and returns false.
    bool ok = true;
    std::vector<AssetFile> files;
    for (const std::string &folder : g_assets.folders) {
        if (!assets_folder_files_list(folder.c_str(), files)) {
            logger_log(LOG_WARN, "Assets", "Cannot open assets folder '%s'", folder.c_str());
            ok = false;
        }
    }
    _assets_started_dispatch("*");
    // Null base: the new store holds only the listed files, unlike a folder load, which passes the
    // current store.
    AssetStoreBuilder builder = assets_builder_begin(nullptr);
    ok &= _assets_files_load_locked(builder, files);
    std::shared_ptr<const AssetStore> store = assets_builder_finish(builder);
    // Published before the finished event so listeners that take a snapshot see the new store. A
    // rebuild dispatches even inside a batch.
    g_assets.current.store(store);
    _assets_finished_dispatch(*store);
    logger_log(LOG_INFO, "Assets", "Reloaded %u asset files from %zu folders (%zu entries, version %016llx)",
               (unsigned)files.size(), g_assets.folders.size(), store->entries.size(),
               (unsigned long long)store->version);
    return ok;
}

static bool _assets_folder_register_locked(const char *path) {
    // A path already listed counts as registered; the caller then loads the folder again without
    // adding a second entry.
    if (std::find(g_assets.folders.begin(), g_assets.folders.end(), path) != g_assets.folders.end()) return true;
    try {
        // The emplace can throw on allocation failure, which is reported as a false result.
        g_assets.folders.emplace_back(path);
    } catch (const std::exception &) {
        logger_log(LOG_ERROR, "Assets", "Failed to allocate memory for the assets folder list");
        return false;
    }
    logger_log(LOG_DEBUG, "Assets", "Registered assets folder '%s'", path);
    return true;
}

bool assets_folder_load(const char *path) {
    // The early check avoids locking when uninitialised; the recheck under the lock catches a
    // shutdown that got there first.
    if (!path || !*path || !g_assets.initialized.load()) return false;
    std::lock_guard<std::mutex> lock(g_assets.mutex);
    // The folder is registered before its files are listed, so a folder that cannot be opened
    // stays in the list and later rebuilds try it again.
    if (!g_assets.initialized.load() || !_assets_folder_register_locked(path)) return false;
    std::vector<AssetFile> files;
    if (!assets_folder_files_list(path, files)) {
        logger_log(LOG_WARN, "Assets", "Cannot open assets folder '%s'", path);
        return false;
    }
    _assets_started_dispatch(path);
    AssetStoreBuilder builder = assets_builder_begin(g_assets.current.load().get());
    bool ok = _assets_files_load_locked(builder, files);
    std::shared_ptr<const AssetStore> store = assets_builder_finish(builder);
    g_assets.current.store(store);
    // Inside a batch, only the pending flag is set; assets_load_batch_end sends the event.
    if (g_assets.batch_depth.load() > 0)
        g_assets.finish_pending.store(true);
    else
        _assets_finished_dispatch(*store);
    logger_log(LOG_INFO, "Assets", "Loaded %u asset files from '%s' (%zu entries, version %016llx)",
               (unsigned)files.size(), path, store->entries.size(), (unsigned long long)store->version);
    return ok;
}

bool assets_folder_unload(const char *path) {
    if (!path || !*path || !g_assets.initialized.load()) return false;
    std::lock_guard<std::mutex> lock(g_assets.mutex);
    if (!g_assets.initialized.load()) return false;
    auto it = std::find(g_assets.folders.begin(), g_assets.folders.end(), path);
    if (it == g_assets.folders.end()) {
        logger_log(LOG_WARN, "Assets", "Cannot unload unknown assets folder '%s'", path);
        return false;
    }
    // The folder leaves the list even during shutdown, when no rebuild runs and the call returns
    // true.
    g_assets.folders.erase(it);
    bool ok = g_assets.shutting_down.load() || _assets_rebuild_locked();
    logger_log(LOG_INFO, "Assets", "Unregistered assets folder '%s'", path);
    return ok;
}

bool assets_reload() {
    if (!g_assets.initialized.load()) return false;
    std::lock_guard<std::mutex> lock(g_assets.mutex);
    if (!g_assets.initialized.load()) return false;
    // During shutdown a reload reports success without rebuilding.
    if (g_assets.shutting_down.load()) return true;
    return _assets_rebuild_locked();
}

void assets_load_batch_begin() {
    std::lock_guard<std::mutex> lock(g_assets.mutex);
    // Under the mutex so a batch cannot start or end while a load is deciding whether to defer its
    // event.
    g_assets.batch_depth.fetch_add(1);
}

void assets_load_batch_end() {
    std::lock_guard<std::mutex> lock(g_assets.mutex);
    if (g_assets.batch_depth.load() == 0) {
        logger_log(LOG_WARN, "Assets", "assets_load_batch_end without a matching begin, ignoring it");
        return;
    }
    // Only the end that takes the depth from 1 to 0 and finds a pending finish dispatches; inner
    // ends and batches without loads send nothing.
    if (g_assets.batch_depth.fetch_sub(1) != 1 || !g_assets.finish_pending.exchange(false)) return;
    std::shared_ptr<const AssetStore> store = g_assets.current.load();
    // Announces the store in place now, which already reflects every load made during the batch.
    if (store && g_assets.initialized.load()) _assets_finished_dispatch(*store);
}

// -- Reading ---------------------------------------------------------------------------

uint64_t assets_version() {
    // 0 when no store is published, as after shutdown.
    std::shared_ptr<const AssetStore> store = g_assets.current.load();
    return store ? store->version : 0;
}

// Null when no store is published; a holder keeps its store alive even after later publishes.
AssetsSnapshot assets_snapshot() { return g_assets.current.load(); }

static std::shared_ptr<const AssetEntry> _assets_entry(int type, const char *key) {
    if (!key) return nullptr;
    std::shared_ptr<const AssetStore> store = g_assets.current.load();
    return store ? assets_store_entry_get(*store, type, key) : nullptr;
}

std::shared_ptr<const Json> assets_json_get(const char *key) {
    std::shared_ptr<const AssetEntry> entry = _assets_entry(ASSET_JSON, key);
    if (!entry) {
        logger_log(LOG_DEBUG, "Assets", "JSON asset '%s' not found", shown(key));
        return nullptr;
    }
    // Aliasing constructor: the result shares ownership of the entry, so the document lives as
    // long as the caller holds it, even after the store is replaced.
    return std::shared_ptr<const Json>(entry, &entry->doc);
}

std::shared_ptr<const std::string> assets_text_get(const char *key) {
    std::shared_ptr<const AssetEntry> entry = _assets_entry(ASSET_TEXT, key);
    if (!entry) {
        logger_log(LOG_DEBUG, "Assets", "Text asset '%s' not found", shown(key));
        return nullptr;
    }
    return std::shared_ptr<const std::string>(entry, &entry->data);
}

std::shared_ptr<const std::string> assets_binary_get(const char *key, int type) {
    // JSON is rejected before the key check so the misuse is logged; a null key or a type out of
    // range returns null without a log line.
    if (type == ASSET_JSON) {
        logger_log(LOG_WARN, "Assets", "JSON assets have no raw bytes, use assets_json_get for '%s'", shown(key));
        return nullptr;
    }
    if (!key || type < 0 || type >= ASSET_TYPE_COUNT) return nullptr;
    // Texture keys are looked up in canonical form, the same form assets_texture_key_intern
    // interns.
    std::shared_ptr<const AssetEntry> entry = type == ASSET_TEXTURE
                                                  ? _assets_entry(type, assets_texture_key_canonical(key).c_str())
                                                  : _assets_entry(type, key);
    if (!entry) {
        logger_log(LOG_DEBUG, "Assets", "Binary asset '%s' not found", key);
        return nullptr;
    }
    return std::shared_ptr<const std::string>(entry, &entry->data);
}

const char *assets_texture_key_intern(const char *key) {
    if (!key) return nullptr;
    return intern_get(assets_texture_key_canonical(key).c_str());
}

// Copies into mem_alloc memory with one extra NUL so text can be read as a C string; size_out gets
// the size without it, and the caller owns the copy.
char *assets_entry_content_copy_alloc(const char *key, int type, size_t *size_out) {
    std::shared_ptr<const AssetEntry> entry = _assets_entry(type, key);
    if (!entry) return nullptr;
    char *copy = (char *)mem_alloc(entry->data.size() + 1);
    if (!copy) return nullptr;
    mem_copy(copy, entry->data.data(), entry->data.size());
    copy[entry->data.size()] = '\0';
    if (size_out) *size_out = entry->data.size();
    return copy;
}

// The callback sees views into one snapshot held until this returns, so the view's pointers stay
// valid only for the duration of the callback. The result is that snapshot's entry count.
size_t assets_iterate(AssetsIterateFn callback, void *user) {
    if (!callback) return 0;
    std::shared_ptr<const AssetStore> store = g_assets.current.load();
    if (!store) return 0;
    for (const auto &e : store->entries) {
        AssetView view{e->key.c_str(), e->type, e->file.c_str(), e->data.size(), e->content_hash};
        callback(&view, user);
    }
    return store->entries.size();
}

// -- Lifecycle ---------------------------------------------------------------------------

static void _assets_reload_requested(const Event *, void *) {
    // A failed rebuild requested by event is only logged.
    if (!assets_reload()) logger_log(LOG_WARN, "Assets", "Requested asset reload did not fully succeed");
}

const AssetsApi *assets_init() {
    // A second init returns the same table without touching the store or its folders.
    if (g_assets.initialized.load()) {
        logger_log(LOG_WARN, "Assets", "Asset store already initialized");
        return &ASSETS_API;
    }
    if (!events_get()) {
        logger_log(LOG_ERROR, "Assets", "The asset store requires a running event bus");
        return nullptr;
    }
    g_assets.ev_started = events_type_register("assets:load_started");
    g_assets.ev_progress = events_type_register("assets:load_progress");
    g_assets.ev_finished = events_type_register("assets:load_finished");
    g_assets.ev_reload = events_type_register("assets:reload_requested");
    // Any failed registration aborts init with initialized still false.
    if (g_assets.ev_started == EVENT_TYPE_INVALID || g_assets.ev_progress == EVENT_TYPE_INVALID ||
        g_assets.ev_finished == EVENT_TYPE_INVALID || g_assets.ev_reload == EVENT_TYPE_INVALID) {
        logger_log(LOG_ERROR, "Assets", "Failed to register the assets event types");
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(g_assets.mutex);
        g_assets.folders.clear();
        g_assets.batch_depth.store(0);
        g_assets.finish_pending.store(false);
        g_assets.shutting_down.store(false);
        // An empty store is published so snapshots are non-null right after init.
        g_assets.current.store(std::make_shared<const AssetStore>());
    }
    g_assets.reload_listener = events_listen(g_assets.ev_reload, _assets_reload_requested, nullptr);
    if (!g_assets.reload_listener)
        logger_log(LOG_WARN, "Assets",
                   "Failed to listen for assets:reload_requested, reloading by event will not work");
    // Set last, so loads refuse until the event types, listener and empty store are in place.
    g_assets.initialized.store(true);
    logger_log(LOG_DEBUG, "Assets", "Asset store initialized");
    return &ASSETS_API;
}

const AssetsApi *assets_get() { return g_assets.initialized.load() ? &ASSETS_API : nullptr; }

void assets_begin_shutdown() {
    // Only flags the store: loads and reads still work, but unload stops rebuilding and reload
    // does nothing.
    g_assets.shutting_down.store(true);
    logger_log(LOG_DEBUG, "Assets", "Asset store entering shutdown; reloads are now no-ops");
}

// shutting_down is set before the flush, so a queued reload request still runs but does nothing.
// initialized is cleared next. Then the mutex, which waits for any load in progress, guards
// dropping the store.
void assets_shutdown(const AssetsApi *instance) {
    if (!g_assets.initialized.load()) return;
    g_assets.shutting_down.store(true);
    // A mismatched instance is only logged; there is one store either way.
    if (instance != &ASSETS_API)
        logger_log(LOG_WARN, "Assets",
                   "assets_shutdown called with an unknown instance, shutting down the store anyway");
    logger_log(LOG_DEBUG, "Assets", "Asset store shutting down");
    if (g_assets.reload_listener) events_unlisten(g_assets.reload_listener);
    g_assets.reload_listener = 0;
    events_flush();
    g_assets.initialized.store(false);
    {
        std::lock_guard<std::mutex> lock(g_assets.mutex);
        // Snapshots already taken stay valid, while new ones are null.
        g_assets.current.store(nullptr);
        g_assets.folders.clear();
        g_assets.batch_depth.store(0);
        g_assets.finish_pending.store(false);
    }
    logger_log(LOG_DEBUG, "Assets", "Asset store shut down");
}
