// bots_cache: the asset cache the bots share, kept on disk like a real
// client's, so a second run syncs nothing. Bundles are stored by their
// 64-bit bundle key; the manifest hash of the last complete sync is kept
// beside them and sent in the next ASSETS_REQUEST (the server then answers
// with an empty manifest).
//
// Layout of the folder:
//   bundles/<key>.bin   a bundle's content (uncompressed), key as 16 lower-case
//                       hex digits
//   synced.json         {"asset_hash": "<16 hex digits>"}: the manifest hash
//                       the held bundles add up to (written only then)
// Files are written whole through a temporary file and a rename, so two
// swarms sharing a folder never see half a bundle.
//
// Thread-safe: every event-loop thread of a swarm shares one cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

struct BotsCache {
    std::mutex mutex;
    std::string folder;          // empty: the cache lives in memory only
    std::unordered_set<uint64_t> keys; // bundles held
    uint64_t synced_hash;        // 0 when unknown
};

// Opens (creating the folder when missing) and reads the held keys and the
// synced hash. An empty folder name gives an in-memory cache. False, with
// a message in `error`, when the folder cannot be created.
bool bots_cache_open(BotsCache *cache, const std::string &folder, std::string *error);
// What to put in an ASSETS_REQUEST: the synced hash and the held keys.
uint64_t bots_cache_request(BotsCache *cache, std::vector<uint64_t> *keys);
bool bots_cache_has(BotsCache *cache, uint64_t key);
// Checks a received bundle (its key must be the bundle key of `name` and the
// content's hash) and stores it. False when it does not check out or cannot
// be written (a warning is logged).
bool bots_cache_store(BotsCache *cache, const std::string &name, uint64_t key, const uint8_t *content, size_t size);
// Drops the bundles a manifest called obsolete.
void bots_cache_drop(BotsCache *cache, const std::vector<uint64_t> &keys);
// After a complete sync against `asset_hash` (from SERVER_STATUS): records it
// as synced when the held keys add up to it. Returns whether it did.
bool bots_cache_synced(BotsCache *cache, uint64_t asset_hash);
