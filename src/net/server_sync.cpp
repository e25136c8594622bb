// server_sync: asset and registry sync to clients.
//
// Every asset of the store is offered as a bundle named after its key and
// file extension and keyed by a 64-bit value derived from that name and the
// content hash; the manifest hash is the sum of all bundle keys (mod 2^64).
// A background builder compresses the bundles once per asset-store version
// (AssetBundleCache), so a join costs no compression on the worker thread.
//
// One sync per connection, on the worker: ASSETS_REQUEST -> (wait for the
// cache of the current version) -> ASSETS_MANIFEST (bundles the client lacks,
// keys it should drop) -> ASSETS_CHUNK pieces of at most 1 MiB, fed as the
// connection drains (its unsent bytes stay near SYNC_BACKLOG_HIGH, far below
// the 64 MiB cap) -> REGISTRY_SYNC -> PLUGIN_CHANNELS -> ASSETS_END -> the
// session enters the game.
#include <algorithm>
#include <cstring>

#include "defs/registries.h"
#include "engine/assets.h"
#include "engine/logger.h"
#include "engine/mem.h"
#include "engine/string.h"
#include "net/channels.h"
#include "net/compress.h"
#include "net/server_internal.h"

namespace {
// 4u << 20 is 4,194,304 bytes. sync_stream checks it only before each piece, so the backlog can
// pass it by up to one piece and its header.
constexpr uint64_t SYNC_BACKLOG_HIGH = 4u << 20;
// Name buffers are sized BUNDLE_NAME_MAX + 1 to hold the terminator, and longer names are rejected
// rather than cut short.
constexpr size_t BUNDLE_NAME_MAX = 255;
constexpr size_t CHANNEL_TABLE_BYTES = 4354;
// Shared by every connection, so repeated-request warnings from all clients together are limited
// to one per throttle interval.
LogThrottle g_repeat_throttle;
} // namespace

// -- Bundle names and keys ----------------------------------------------------------------------

uint64_t net_asset_bundle_key(const char *bundle_name, uint64_t content_hash) {
    // The name hash is xored with the content hash and the result is bit-mixed, so the same name
    // with changed content gets a different key and a changed manifest sum.
    uint64_t x = string_hash(bundle_name) ^ content_hash;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Worked example: key "core:stone" with file "textures/blocks/stone.png" gives "core/stone.png".
// Only the first colon becomes a slash. Shaders get no extension and may have an empty file. A key
// without a colon, or a non-shader without a file or an extension, yields false.
bool net_asset_bundle_name(const char *key, int type, const char *file, char *out, size_t out_size) {
    if (!key || !out || out_size == 0) return false;
    // Cleared first, so every false return after this point leaves an empty string in out.
    out[0] = 0;
    const char *colon = std::strchr(key, ':');
    if (!colon) return false;
    std::string name(key);
    name[(size_t)(colon - key)] = '/';
    if (type != ASSET_SHADER) {
        if (!file || !*file) return false;
        // The extension is searched only after the last slash or backslash, so "pack.v2/readme"
        // has no extension and fails.
        const char *base = file;
        for (const char *p = file; *p; p++)
            if (*p == '/' || *p == '\\') base = p + 1;
        const char *dot = std::strrchr(base, '.');
        if (!dot) return false;
        // Appends the dot and the last extension only, for example ".gz" for "map.tar.gz".
        name += dot;
    }
    // The ">=" leaves room for the terminator: with out_size 256, a 255-character name fits and a
    // 256-character name is refused.
    if (name.size() > BUNDLE_NAME_MAX || name.size() >= out_size) return false;
    string_copy(out, name.c_str(), out_size);
    return true;
}

// -- Manifest hash --------------------------------------------------------------------------------

static uint64_t manifest_hash_compute(const AssetStore &store) {
    // Addition makes the hash independent of entry order; entries without a bundle name add
    // nothing.
    uint64_t sum = 0;
    char name[BUNDLE_NAME_MAX + 1];
    for (const auto &entry : store.entries)
        if (net_asset_bundle_name(entry->key.c_str(), entry->type, entry->file.c_str(), name, sizeof name))
            sum += net_asset_bundle_key(name, entry->content_hash);
    return sum;
}

// Three ways to get the hash: the value already recorded for the current version, the builder's
// cache hash when that cache matches the version, or a full computation from a snapshot. Version 0
// never counts as cached, so it is recomputed on each call.
uint64_t server_manifest_hash(ServerNetwork *n) {
    uint64_t version = assets_version();
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        if (version != 0 && version == n->hash_version) return n->manifest_hash;
        if (n->cache && n->cache->version == version && version != 0) {
            n->hash_version = version;
            n->manifest_hash = n->cache->manifest_hash;
            return n->manifest_hash;
        }
    }
    // Computed outside the mutex because it walks and hashes every entry of the store.
    AssetsSnapshot snapshot = assets_snapshot();
    uint64_t hash = snapshot ? manifest_hash_compute(*snapshot) : 0;
    std::lock_guard<std::mutex> lock(n->mutex);
    // Records the snapshot's own version, not the one read above, so the stored hash always pairs
    // with the version it was computed from.
    n->hash_version = snapshot ? snapshot->version : 0;
    n->manifest_hash = hash;
    return hash;
}

// -- Bundle cache builder -------------------------------------------------------------------------

static std::shared_ptr<const AssetBundleCache> cache_build(const AssetsSnapshot &snapshot) {
    // A null snapshot gives an empty cache with default fields, which the builder still publishes.
    auto cache = std::make_shared<AssetBundleCache>();
    if (!snapshot) return cache;
    cache->version = snapshot->version;
    cache->bundles.reserve(snapshot->entries.size());
    char name[BUNDLE_NAME_MAX + 1];
    for (const auto &entry : snapshot->entries) {
        if (!net_asset_bundle_name(entry->key.c_str(), entry->type, entry->file.c_str(), name, sizeof name)) {
            logger_log(LOG_WARN, "NetServer", "Asset '%s' has no bundle name, not streamed", entry->key.c_str());
            continue;
        }
        // Bundle sizes travel as 32-bit values, so larger entries are neither streamed nor added
        // to this cache's manifest hash.
        if (entry->data.size() > UINT32_MAX) continue;
        AssetBundle bundle;
        bundle.name = name;
        bundle.key = net_asset_bundle_key(name, entry->content_hash);
        bundle.size = (uint32_t)entry->data.size();
        bundle.compressed = false;
        size_t packed_size = 0;
        // Empty data is never compressed and is stored as an empty string; a null result from the
        // compressor also falls back to the raw bytes.
        void *packed = entry->data.empty() ? nullptr : net_compress_alloc(entry->data.data(), entry->data.size(), &packed_size);
        // Compression is kept only when strictly smaller: 1000 bytes that pack to 1000 are stored
        // raw with compressed false.
        if (packed && packed_size < entry->data.size()) {
            bundle.stored.assign((const char *)packed, packed_size);
            bundle.compressed = true;
        } else {
            bundle.stored = entry->data;
        }
        // Freed on both branches, since stored holds its own copy of the packed bytes.
        mem_free(packed);
        cache->manifest_hash += bundle.key;
        cache->bundles.push_back(std::move(bundle));
    }
    return cache;
}

static void builder_main(ServerNetwork *n) {
    std::unique_lock<std::mutex> lock(n->mutex);
    for (;;) {
        // The predicate is re-checked under the lock, so a request made before the wait starts is
        // not lost and spurious wakeups go back to waiting.
        n->builder_cv.wait(lock, [n] { return n->builder_stop || n->builder_wanted; });
        if (n->builder_stop) return;
        // Cleared before the build, so a request arriving while the build runs leaves the flag set
        // and causes another pass.
        n->builder_wanted = false;
        std::shared_ptr<const AssetBundleCache> current = n->cache;
        n->builder_busy = true;
        lock.unlock();
        AssetsSnapshot snapshot = assets_snapshot();
        uint64_t version = snapshot ? snapshot->version : 0;
        std::shared_ptr<const AssetBundleCache> built;
        // Skips the build when the published cache already matches the snapshot version, but still
        // wakes the server below.
        if (!current || current->version != version) {
            built = cache_build(snapshot);
            size_t stored = 0;
            for (const AssetBundle &b : built->bundles) stored += b.stored.size();
            logger_log(LOG_DEBUG, "NetServer", "Asset bundles ready: %zu bundle(s), %zu stored bytes",
                       built->bundles.size(), stored);
        }
        lock.lock();
        n->builder_busy = false;
        if (built) {
            n->cache = built;
            n->hash_version = built->version;
            n->manifest_hash = built->manifest_hash;
        }
        lock.unlock();
        // Called with the mutex released, which is retaken afterwards because the wait above needs
        // it held.
        server_wake(n);
        lock.lock();
    }
}

bool server_builder_start(ServerNetwork *n) {
    try {
        // std::thread reports a failure to create the thread by throwing, which is turned into a
        // false return here.
        n->builder = std::thread(builder_main, n);
    } catch (...) {
        logger_log(LOG_ERROR, "NetServer", "Failed to start the network worker thread");
        return false;
    }
    return true;
}

void server_builder_request(ServerNetwork *n) {
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        // Set under the mutex so the builder's wait predicate cannot miss it; the notify follows
        // after release.
        n->builder_wanted = true;
    }
    n->builder_cv.notify_one();
}

void server_builder_stop(ServerNetwork *n) {
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        // The builder tests stop before wanted, so a pending build request is dropped; join waits
        // for any build already running.
        n->builder_stop = true;
    }
    n->builder_cv.notify_one();
    if (n->builder.joinable()) n->builder.join();
}

// The cache of the current asset version, or null while it is being built
// (a build is then requested).
static std::shared_ptr<const AssetBundleCache> cache_current(ServerNetwork *n) {
    uint64_t version = assets_version();
    bool stale;
    std::shared_ptr<const AssetBundleCache> cache;
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        cache = n->cache;
        stale = !cache || cache->version != version;
    }
    // The build request is made after the lock is released because server_builder_request locks
    // the same non-recursive mutex.
    if (!stale) return cache;
    server_builder_request(n);
    return nullptr;
}

// -- One sync ---------------------------------------------------------------------------------------

static void sync_reset(AssetSync *sync) { *sync = AssetSync{}; }

// Requires ascending order without reliance on uniqueness; sync_start sorts both lists before
// searching.
static bool sorted_has(const std::vector<uint64_t> &sorted, uint64_t key) {
    return std::binary_search(sorted.begin(), sorted.end(), key);
}

// REGISTRY_SYNC, PLUGIN_CHANNELS, ASSETS_END; then the session enters the game.
static void sync_finish(ServerNetwork *n, ClientConnection *c) {
    // Resetting drops the cache reference and the stream order; DRAINING goes back to NONE once
    // the connection's unsent bytes reach zero, in the pump or in a new request.
    sync_reset(&c->sync);
    c->sync.phase = AssetSync::DRAINING;
    // REGISTRY_SYNC is sent only while a registry instance exists; otherwise the sync goes
    // straight to the channel table.
    if (registries_instance_get()) {
        std::vector<uint8_t> body;
        if (!packet_write_grow(body, [](NetBuffer *b) { return registries_serialize(b); })) {
            logger_log(LOG_ERROR, "NetServer", "Failed to serialize REGISTRY_SYNC for %s", c->address);
            server_condemn(c);
            return;
        }
        if (!server_queue(n, c, PACKET_REGISTRY_SYNC, body.data(), body.size())) return;
    }
    uint8_t table[CHANNEL_TABLE_BYTES];
    NetBuffer buffer;
    net_buffer_write_init(&buffer, table, sizeof table);
    // When the channel table does not fit the fixed buffer, PLUGIN_CHANNELS is skipped and the
    // sync still ends; a failed queue stops the sequence.
    if (net_channels_table_write(&buffer) && !server_queue(n, c, PACKET_PLUGIN_CHANNELS, table, buffer.position)) return;
    if (!server_queue(n, c, PACKET_ASSETS_END, nullptr, 0)) return;
    // The session enters the game only after all three packets were queued.
    server_enter_game(n, c);
}

// Sends the manifest for the client's keys and starts streaming.
static void sync_start(ServerNetwork *n, ClientConnection *c, std::shared_ptr<const AssetBundleCache> cache) {
    AssetSync &sync = c->sync;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(n->mutex); // other threads may rename the session
        name = c->name;
    }
    // A client hash of 0 never matches. On a match an empty manifest is sent and the sync finishes
    // without streaming or holding the cache.
    if (sync.client_hash != 0 && sync.client_hash == cache->manifest_hash) {
        logger_log(LOG_INFO, "NetServer", "'%s' is already asset-synced, nothing to stream", name.c_str());
        PacketAssetsManifest empty;
        uint8_t bytes[16];
        NetBuffer buffer;
        net_buffer_write_init(&buffer, bytes, sizeof bytes);
        if (!packet_assets_manifest_write(&buffer, &empty) ||
            !server_queue(n, c, PACKET_ASSETS_MANIFEST, bytes, buffer.position))
            return;
        sync_finish(n, c);
        return;
    }
    std::vector<uint64_t> &client = sync.client_keys;
    // Sorting and removing duplicates lets repeated client keys count once and allows the binary
    // searches below.
    std::sort(client.begin(), client.end());
    client.erase(std::unique(client.begin(), client.end()), client.end());
    std::vector<uint64_t> server_keys;
    server_keys.reserve(cache->bundles.size());
    uint64_t stored = 0;
    // order maps manifest positions to cache indexes: with cache bundles A, B, C and a client that
    // has B, the manifest lists A and C and order is 0, 2, so chunk bundle 1 means C.
    for (uint32_t i = 0; i < cache->bundles.size(); i++) {
        const AssetBundle &b = cache->bundles[i];
        server_keys.push_back(b.key);
        if (sorted_has(client, b.key)) continue;
        sync.manifest.bundles.push_back(
            PacketAssetBundle{b.name, b.key, b.size, (uint32_t)b.stored.size(), (uint8_t)(b.compressed ? 1 : 0)});
        sync.order.push_back(i);
        stored += b.stored.size();
    }
    std::sort(server_keys.begin(), server_keys.end());
    // Keys the client holds that no current bundle has are listed as obsolete for the client to
    // drop.
    for (uint64_t key : client)
        if (!sorted_has(server_keys, key)) sync.manifest.obsolete_keys.push_back(key);
    // The client keys are not needed once the manifest is built, so their storage is released.
    client.clear();
    client.shrink_to_fit();
    logger_log(LOG_INFO, "NetServer", "Streaming %u asset bundle(s) (%zu stored bytes, %u obsolete) to '%s'",
               (unsigned)sync.manifest.bundles.size(), (size_t)stored, (unsigned)sync.manifest.obsolete_keys.size(),
               name.c_str());
    std::vector<uint8_t> body;
    const PacketAssetsManifest *manifest = &sync.manifest;
    // The lambda keeps only a pointer into sync, which lives on the connection past this call.
    if (!packet_write_grow(body, [manifest](NetBuffer *b) { return packet_assets_manifest_write(b, manifest); })) {
        logger_log(LOG_ERROR, "NetServer", "Asset manifest for %s exceeds one frame (@TODO split)", c->address);
        server_condemn(c);
        sync_reset(&sync);
        return;
    }
    if (!server_queue(n, c, PACKET_ASSETS_MANIFEST, body.data(), body.size())) {
        sync_reset(&sync);
        return;
    }
    // Holding the cache keeps every listed bundle alive even if the builder publishes a newer
    // version mid-stream.
    sync.cache = std::move(cache);
    sync.phase = AssetSync::STREAMING;
    sync.bundle = 0;
    sync.offset = 0;
}

// Queues ASSETS_CHUNK pieces while the connection's unsent bytes stay below
// the high mark; finishes the sync after the last piece.
static void sync_stream(ServerNetwork *n, ClientConnection *c) {
    AssetSync &sync = c->sync;
    // May return early on backlog and resume on a later pump from the saved bundle and offset.
    while (sync.bundle < sync.order.size()) {
        {
            std::lock_guard<std::mutex> lock(n->mutex);
            // The stream backlog is read under the server mutex, as every other place in this file
            // does.
            if (net_stream_backlog(&c->stream) >= SYNC_BACKLOG_HIGH) return;
        }
        const std::string &stored = sync.cache->bundles[sync.order[sync.bundle]].stored;
        // With a 1 MiB maximum, a 2.5 MiB bundle goes out as 1 MiB, 1 MiB and 0.5 MiB at offsets
        // 0, 1 MiB and 2 MiB; an empty bundle sends one zero-length chunk and then advances.
        uint64_t piece = std::min<uint64_t>(stored.size() - sync.offset, PACKET_ASSETS_CHUNK_MAX);
        PacketAssetChunk chunk{(uint32_t)sync.bundle, (uint32_t)sync.offset, (uint32_t)piece,
                               (const uint8_t *)stored.data() + sync.offset};
        // The shared scratch buffer is resized for each piece to the piece plus 12 bytes; a writer
        // that needs more fails and condemns the connection.
        n->scratch.resize(12 + piece);
        NetBuffer buffer;
        net_buffer_write_init(&buffer, n->scratch.data(), n->scratch.size());
        if (!packet_asset_chunk_write(&buffer, &chunk, &sync.manifest) ||
            !server_queue(n, c, PACKET_ASSETS_CHUNK, n->scratch.data(), buffer.position)) {
            server_condemn(c);
            sync_reset(&sync);
            return;
        }
        sync.offset += piece;
        if (sync.offset >= stored.size()) {
            sync.bundle++;
            sync.offset = 0;
        }
    }
    // Also reached at once when order is empty, which happens when the hashes differed but the
    // client already had every bundle.
    sync_finish(n, c);
}

void server_assets_request(ServerNetwork *n, ClientConnection *c, const uint8_t *payload, uint32_t length) {
    PacketAssetsRequest request;
    NetBuffer buffer;
    net_buffer_read_init(&buffer, payload, length);
    // A session already CONNECTED may not start a sync, and a malformed request also condemns the
    // connection.
    if (c->state == SESSION_CONNECTED || !packet_assets_request_read_alloc(&buffer, &request)) {
        logger_log(LOG_WARN, "NetServer", "Invalid assets request from %s, dropping", c->address);
        server_condemn(c);
        return;
    }
    // A drained sync is cleared here, so a new request does not have to wait for the next pump.
    if (c->sync.phase == AssetSync::DRAINING) {
        std::lock_guard<std::mutex> lock(n->mutex);
        if (net_stream_backlog(&c->stream) == 0) sync_reset(&c->sync);
    }
    if (c->sync.phase != AssetSync::NONE) {
        logger_log_throttled(&g_repeat_throttle, LOG_THROTTLE_MS, LOG_WARN, "NetServer",
                             "Assets request from %s while its sync is in flight, ignoring", c->address);
        return;
    }
    bool ready;
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        ready = n->ready;
        // Only a HANDSHAKEN session moves to SYNCING; a session already SYNCING stays so.
        if (c->state == SESSION_HANDSHAKEN) c->state = SESSION_SYNCING;
    }
    // The phase stays NONE when not ready, so a later request from the same client is still
    // accepted.
    if (!ready) {
        logger_log(LOG_WARN, "NetServer", "Assets request from %s before ready, ignoring", c->address);
        return;
    }
    // WAITING lasts until a current cache exists; the pump retries sync_start after the builder
    // wakes the server.
    c->sync.phase = AssetSync::WAITING;
    c->sync.client_hash = request.asset_hash;
    c->sync.client_keys = std::move(request.bundle_keys);
    if (auto cache = cache_current(n)) sync_start(n, c, std::move(cache));
}

void server_syncs_pump(ServerNetwork *n) {
    std::shared_ptr<const AssetBundleCache> cache;
    // cache_current runs at most once per pump, giving every waiting client the same cache and
    // issuing at most one build request.
    bool looked = false;
    // Only the worker changes the client array, so it may walk it unlocked.
    for (ClientConnection *c : n->clients) {
        AssetSync &sync = c->sync;
        if (sync.phase == AssetSync::NONE) continue;
        // Dead or kicked connections drop their sync, which also releases their reference to the
        // cache.
        if (c->dead.load() || c->kicked.load()) {
            sync_reset(&sync);
            continue;
        }
        if (sync.phase == AssetSync::DRAINING) {
            std::lock_guard<std::mutex> lock(n->mutex);
            if (net_stream_backlog(&c->stream) == 0) sync_reset(&sync);
            continue;
        }
        if (sync.phase == AssetSync::WAITING) {
            if (!looked) {
                cache = cache_current(n);
                looked = true;
            }
            if (!cache) continue;
            // No continue follows, so a sync that sync_start moves to STREAMING gets its first
            // pieces in this same pass.
            sync_start(n, c, cache);
        }
        if (sync.phase == AssetSync::STREAMING) sync_stream(n, c);
    }
}
