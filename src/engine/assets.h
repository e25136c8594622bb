// assets: the process-wide asset store. Asset folders are registered and
// loaded in order, later folders merging into or overriding earlier ones
// under the same key; the store announces loads through events
// ("assets:load_started", "assets:load_progress", "assets:load_finished")
// and reloads on "assets:reload_requested".
//
// Threads: loads, reloads, unloads and batches are serialised by one mutex and
// may come from any thread. Reads never take it: every load builds a new
// immutable store and publishes it atomically, so a reader sees either the
// store before a load or the one after, never a half-built one.
//
// Lifetime rule: nothing a reader obtains is ever freed under it. The getters
// return shared handles (std::shared_ptr<const ...>) that keep their content
// alive after any later load, reload, unload or shutdown; a raw pointer taken
// from a handle or from an AssetsSnapshot is valid exactly as long as that
// handle or snapshot is held. Contents never change once published.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/assets_store.h"
#include "engine/json.h"

// A consistent view of the whole store (see the lifetime rule above).
using AssetsSnapshot = std::shared_ptr<const AssetStore>;

// What assets_iterate hands its callback; valid during the call only.
struct AssetView {
    const char *key;
    int type;         // AssetType
    const char *file; // path of the file that last provided the entry
    size_t size;      // bytes; json: length of the compact serialization
    uint64_t content_hash;
};

using AssetsIterateFn = void (*)(const AssetView *view, void *user);

// Payload of "assets:load_finished" (16 bytes).
struct AssetsLoadFinished {
    uint32_t entry_count;
    uint32_t reserved; // always 0
    uint64_t version;
};
static_assert(sizeof(AssetsLoadFinished) == 16);

// Function table (application record, plugins), in slot order.
struct AssetsApi {
    bool (*folder_load)(const char *path);
    bool (*folder_unload)(const char *path);
    bool (*reload)();
    uint64_t (*version)();
    std::shared_ptr<const Json> (*json_get)(const char *key);
    std::shared_ptr<const std::string> (*text_get)(const char *key);
    std::shared_ptr<const std::string> (*binary_get)(const char *key, int type);
    size_t (*iterate)(AssetsIterateFn callback, void *user);
};

// -- Lifecycle ----------------------------------------------------------------------

// Starts the store (needs the event bus): registers the event types and the
// reload listener. A second call warns and returns the same table. Null on
// failure.
const AssetsApi *assets_init();
// The table while the store is initialized, else null.
const AssetsApi *assets_get();
// From now on reloads (and the rebuild of an unload) do nothing; loads still work.
void assets_begin_shutdown();
// Stops the listener, waits for queued events, drops the store and the
// folder list. Handles readers still hold stay valid.
void assets_shutdown(const AssetsApi *instance);

// -- Loading -------------------------------------------------------------------------

// Registers `path` (once) and loads its files on top of the store, then
// dispatches "assets:load_finished" (deferred inside a batch). True when
// every file loaded; false for an empty path, an uninitialized store, a
// folder that cannot be opened (it stays registered) or any failed file.
bool assets_folder_load(const char *path);
// Forgets a registered folder and rebuilds the store from the others. False
// for an unknown folder (warned) or a failed rebuild.
bool assets_folder_unload(const char *path);
// Rebuilds the store from every registered folder in order and dispatches
// "assets:load_finished" (never deferred). True while shutting down (nothing
// done); false when a folder could not be walked or a file failed.
bool assets_reload();
// Brackets several folder loads so that listeners see one "assets:load_finished",
// sent by the outermost end when a load happened inside.
void assets_load_batch_begin();
void assets_load_batch_end();

// -- Reading --------------------------------------------------------------------------

// The current version (order-independent hash of all entries); 0 when not
// initialized.
uint64_t assets_version();
// The current store; null when not initialized.
AssetsSnapshot assets_snapshot();
// The document of a json asset, or null (debug line when absent).
std::shared_ptr<const Json> assets_json_get(const char *key);
// The bytes of a text asset, or null (debug line when absent).
std::shared_ptr<const std::string> assets_text_get(const char *key);
// The bytes of an asset of another type (`size()` is their count), or null.
// A texture key is canonicalised first, so base:stone and base:textures/stone
// name the same texture. The json type is refused with a warning.
std::shared_ptr<const std::string> assets_binary_get(const char *key, int type);
// The texture key in canonical form, interned (immortal); null for null.
const char *assets_texture_key_intern(const char *key);
// A new heap copy of an entry's content (json as its compact serialization)
// with a zero byte after it; `size_out` (optional) gets the byte count. The
// caller frees it with mem_free. Null when absent.
char *assets_entry_content_copy_alloc(const char *key, int type, size_t *size_out);
// Calls `callback` for each entry of the current store in insertion order.
// The callback may call any assets function (a load it starts does not change
// what this iteration visits). Returns the number of entries visited.
size_t assets_iterate(AssetsIterateFn callback, void *user);
