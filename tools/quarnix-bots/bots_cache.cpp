/*
 * Keeps the set of bundle keys this cache holds, with one file per bundle in the folder's bundles
 * directory, and a synced hash that is read from and written to synced.json. bots_cache_open has
 * to run first: it resets the state, creates the folder and rebuilds the key set from the file
 * names. The other calls then read or change that set under the one mutex. Store checks the
 * content against its key before writing anything, and synced records a manifest hash only when
 * the held keys add up to it. An empty folder skips every file step.
 */
#include "bots_cache.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "engine/file.h"
#include "engine/logger.h"
#include "engine/string.h"
#include "net/server.h"

// Writes 16 zero-padded lower-case hex digits into a buffer sized for 16 digits plus the
// terminator; key 255 gives "00000000000000ff".
static std::string key_text(uint64_t key) {
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, key);
    return text;
}

// A 16-hex-digit text as a key; false for anything else.
static bool key_parse(const std::string &text, uint64_t *key) {
    // Only exactly 16 digits are taken, so shorter names and "0x" prefixes are refused; letters
    // may be either case.
    if (text.size() != 16) return false;
    uint64_t v = 0;
    for (char c : text) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        // Each digit adds four bits, so 16 digits fill all 64 bits without overflow.
        v = v << 4 | (uint64_t)d;
    }
    *key = v;
    return true;
}

static std::string bundles_dir(const BotsCache *c) { return c->folder + "/bundles"; }
static std::string bundle_path(const BotsCache *c, uint64_t key) { return bundles_dir(c) + "/" + key_text(key) + ".bin"; }
static std::string synced_path(const BotsCache *c) { return c->folder + "/synced.json"; }

// Returns 0, meaning unknown, when the file is missing, is not JSON, or its asset_hash is not 16
// hex digits. Parsing with exceptions off yields a non-object instead of throwing.
static uint64_t synced_read(const BotsCache *c) {
    std::string text;
    if (!file_read_string(synced_path(c).c_str(), text)) return 0;
    auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
    uint64_t hash = 0;
    if (!doc.is_object() || !doc.contains("asset_hash") || !doc["asset_hash"].is_string() ||
        !key_parse(doc["asset_hash"].get<std::string>(), &hash)) {
        logger_log(LOG_WARN, "Bots", "Ignoring unreadable '%s'", synced_path(c).c_str());
        return 0;
    }
    return hash;
}

// Everything is reset first, so calling this again replaces whatever an earlier open held.
bool bots_cache_open(BotsCache *c, const std::string &folder, std::string *error) {
    std::lock_guard<std::mutex> lock(c->mutex);
    c->folder = folder;
    c->keys.clear();
    c->synced_hash = 0;
    if (folder.empty()) return true;
    if (!file_dir_recursive_create(bundles_dir(c).c_str())) {
        if (error) *error = "cannot create the cache folder '" + folder + "'";
        return false;
    }
    // Only names of exactly 20 characters whose first 16 are hex count, i.e. <key>.bin; any other
    // .bin file is ignored.
    for (const std::string &name : file_dir_names(bundles_dir(c).c_str(), ".bin", false, nullptr)) {
        uint64_t key;
        if (name.size() == 20 && key_parse(name.substr(0, 16), &key)) c->keys.insert(key);
    }
    // The stored hash is taken as is, without checking it against the keys just found.
    c->synced_hash = synced_read(c);
    return true;
}

uint64_t bots_cache_request(BotsCache *c, std::vector<uint64_t> *keys) {
    std::lock_guard<std::mutex> lock(c->mutex);
    if (keys) keys->assign(c->keys.begin(), c->keys.end());
    return c->synced_hash;
}

bool bots_cache_has(BotsCache *c, uint64_t key) {
    std::lock_guard<std::mutex> lock(c->mutex);
    return c->keys.count(key) != 0;
}

bool bots_cache_store(BotsCache *c, const std::string &name, uint64_t key, const uint8_t *content, size_t size) {
    // The key check runs before taking the lock, so hashing a large bundle does not hold up other
    // threads.
    uint64_t content_hash = string_hash_n((const char *)content, size);
    if (net_asset_bundle_key(name.c_str(), content_hash) != key) {
        logger_log(LOG_WARN, "Bots", "Bundle '%s' does not match its key %s", name.c_str(), key_text(key).c_str());
        return false;
    }
    std::lock_guard<std::mutex> lock(c->mutex);
    // A key already held counts as success and the file is not rewritten.
    if (c->keys.count(key)) return true;
    if (!c->folder.empty() && !file_write_atomic(bundle_path(c, key).c_str(), content, size)) {
        logger_log(LOG_WARN, "Bots", "Failed to store bundle '%s' in the cache", name.c_str());
        return false;
    }
    // The key joins the set only after the write succeeded, so a failed write leaves the set
    // matching the disk.
    c->keys.insert(key);
    return true;
}

void bots_cache_drop(BotsCache *c, const std::vector<uint64_t> &keys) {
    std::lock_guard<std::mutex> lock(c->mutex);
    for (uint64_t key : keys) {
        // Keys not held are skipped, so no file is removed for them.
        if (!c->keys.erase(key)) continue;
        if (!c->folder.empty()) file_remove(bundle_path(c, key).c_str());
    }
}

bool bots_cache_synced(BotsCache *c, uint64_t asset_hash) {
    std::lock_guard<std::mutex> lock(c->mutex);
    uint64_t sum = 0;
    // The sum wraps modulo 2^64. For example, keys 3 and 5 match asset_hash 8.
    for (uint64_t key : c->keys) sum += key;
    // A zero hash is never recorded, since 0 stands for unknown.
    if (asset_hash == 0 || sum != asset_hash) return false;
    if (c->synced_hash == asset_hash) return true;
    c->synced_hash = asset_hash;
    if (c->folder.empty()) return true;
    std::string text = "{\"asset_hash\": \"" + key_text(asset_hash) + "\"}\n";
    // A failed write is only logged: the in-memory hash is already set and the call still returns
    // true.
    if (!file_write_atomic(synced_path(c).c_str(), text.data(), text.size()))
        logger_log(LOG_WARN, "Bots", "Failed to write '%s'", synced_path(c).c_str());
    return true;
}
