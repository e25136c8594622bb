// assets_store: the asset store's data and the rules that build it: asset
// types and key derivation, putting JSON documents (with merging) and raw
// bytes under a key, content hashes and the store version. Any thread.
//
// A published AssetStore is immutable. Readers on any thread share it through
// std::shared_ptr<const AssetStore> (and single entries through
// std::shared_ptr<const AssetEntry>); a load builds the next store in an
// AssetStoreBuilder, which only one thread uses at a time, and publishes it
// whole. Entries the builder did not touch are shared with the previous store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/json.h"

enum AssetType : int {
    ASSET_JSON = 0,
    ASSET_TEXT = 1,
    ASSET_FONT = 2,
    ASSET_TEXTURE = 3,
    ASSET_SHADER = 4,
    ASSET_AUDIO = 5,
};
constexpr int ASSET_TYPE_COUNT = 6;
// Longest asset key, in bytes.
constexpr size_t ASSET_KEY_MAX = 127;
// Longest canonical texture key ("textures/" inserted into a 127-byte key).
constexpr size_t ASSET_TEXTURE_KEY_MAX = 143;

// One asset: the content of the newest file (or merge of files) that provided
// this type and key. Never changed once a store holding it is published.
struct AssetEntry {
    std::string key;       // "base:blocks/stone"
    std::string map_key;   // type letter, '|', key: "j|base:blocks/stone"
    uint64_t map_key_hash; // FNV-1a 64 of map_key
    int type;              // AssetType
    std::string file;      // path of the file that last provided it
    Json doc;              // the document (json entries only)
    std::string data;      // the bytes; for json its compact serialization
    uint64_t content_hash; // FNV-1a 64 of `data`
};

// Hash-map key lookups without building a std::string.
struct AssetMapHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const;
};
struct AssetMapEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

struct AssetStore {
    std::vector<std::shared_ptr<const AssetEntry>> entries;                       // insertion order
    std::unordered_map<std::string, uint32_t, AssetMapHash, AssetMapEqual> index; // map key -> entries slot
    uint64_t version = 0;
};

// What a relative file path names: the asset key and type.
struct AssetKey {
    std::string key;
    int type;
};

// The store being built by one load. A put never changes an entry in place:
// it makes a new one, so entries shared with the published store stay intact.
struct AssetStoreBuilder {
    std::shared_ptr<AssetStore> store;
};

// "json", "text", "font", "texture", "shader", "audio"; "?" otherwise.
const char *assets_type_name(int type);
// 'j', 't', 'f', 'x', 's', 'a'; '?' otherwise.
char assets_type_letter(int type);

// The key and type of a file from its path relative to an assets folder: the
// first segment is the namespace, the first '/' becomes ':', the extension
// (after the last '.' past that '/') picks the type and is dropped, except for
// shaders. Nullopt when the path is not an asset; a key over 127 bytes also
// logs a warning.
std::optional<AssetKey> assets_key_derive(std::string_view relative_path);

// The texture key in canonical form: "textures/" inserted after the ':' when
// the path does not start with it (only when the result stays within 143
// bytes). Keys without ':' are returned unchanged.
std::string assets_texture_key_canonical(std::string_view key);

// The entry of that type and key, or null. Valid while `store` is.
const AssetEntry *assets_store_find(const AssetStore &store, int type, std::string_view key);
// The same entry as a shared handle that keeps it alive on its own; null when absent.
std::shared_ptr<const AssetEntry> assets_store_entry_get(const AssetStore &store, int type, std::string_view key);

// Merges the object `incoming` into the object `stored`: objects merge
// recursively, arrays append when `append` is set, anything else replaces
// the stored member in place (a new name is added at the end).
void assets_json_merge(Json &stored, const Json &incoming, bool append);

// Order-independent version of the store: the sum over entries of a mix of
// the map-key hash and the content hash.
uint64_t assets_store_version_compute(const AssetStore &store);

// A builder starting from a copy of `base` (sharing its entries), or empty.
AssetStoreBuilder assets_builder_begin(const AssetStore *base);
// Puts a parsed document under a json key (merged into an existing object
// when both roots are objects, else replacing it). False when memory fails;
// the stored entry is then unchanged.
bool assets_builder_json_put(AssetStoreBuilder &builder, const AssetKey &key, const std::string &file, Json &&doc);
// Puts raw bytes under a key of another type, replacing what was there.
// False when memory fails.
bool assets_builder_bytes_put(AssetStoreBuilder &builder, const AssetKey &key, const std::string &file,
                              std::string &&bytes);
// Computes the version and hands the finished store over for publishing;
// the builder is empty afterwards.
std::shared_ptr<const AssetStore> assets_builder_finish(AssetStoreBuilder &builder);
