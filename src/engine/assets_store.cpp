/*
 * Holds the rules behind an asset store: which file extension gives which asset type, how a
 * relative path becomes a key, and how a load puts documents and bytes into a copy of the
 * published store. Lookups go through `index`, which maps a string of type letter, '|' and key to
 * a slot in `entries`. A put either replaces that slot or appends a new one, so an entry's
 * position is fixed by its first appearance. Each put builds a fresh AssetEntry, merging JSON
 * objects into a copy of the old document, and assets_builder_finish stamps the version before the
 * store is handed out.
 */
#include "engine/assets_store.h"

#include <new>

#include "engine/logger.h"
#include "engine/string.h"

// -- Types and keys -------------------------------------------------------------

namespace {
struct TypeInfo {
    const char *name;
    char letter;
};
// Indexed by AssetType value, so its order must follow the enum. The letters start every map key
// and must stay distinct.
constexpr TypeInfo TYPES[ASSET_TYPE_COUNT] = {
    {"json", 'j'}, {"text", 't'}, {"font", 'f'}, {"texture", 'x'}, {"shader", 's'}, {"audio", 'a'},
};

struct Extension {
    std::string_view ext;
    int type;
};
// Matched exactly and case-sensitively against the text after the last '.', so 'PNG' is not a
// texture. Several extensions may map to one type.
constexpr Extension EXTENSIONS[] = {
    {"json", ASSET_JSON},   {"txt", ASSET_TEXT},    {"lua", ASSET_TEXT},    {"ttf", ASSET_FONT},
    {"png", ASSET_TEXTURE}, {"vsf", ASSET_SHADER},  {"vsh", ASSET_SHADER},  {"fsh", ASSET_SHADER},
    {"vert", ASSET_SHADER}, {"frag", ASSET_SHADER}, {"glsl", ASSET_SHADER}, {"ogg", ASSET_AUDIO},
    {"wav", ASSET_AUDIO},
};
} // namespace

// -1 marks an unknown extension, which makes assets_key_derive reject the file.
static int _assets_extension_type(std::string_view ext) {
    for (const Extension &e : EXTENSIONS)
        if (e.ext == ext) return e.type;
    return -1;
}

const char *assets_type_name(int type) { return type >= 0 && type < ASSET_TYPE_COUNT ? TYPES[type].name : "?"; }

char assets_type_letter(int type) { return type >= 0 && type < ASSET_TYPE_COUNT ? TYPES[type].letter : '?'; }

std::optional<AssetKey> assets_key_derive(std::string_view path) {
    size_t slash = path.find('/');
    // A slash at position 0 would give an empty namespace.
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    size_t dot = path.rfind('.');
    // The dot must come after the first '/', so 'base.v/stone' is rejected because its file part
    // has no extension.
    if (dot == std::string_view::npos || dot < slash) return std::nullopt;
    int type = _assets_extension_type(path.substr(dot + 1));
    if (type < 0) return std::nullopt;
    // For example, 'base/blocks/stone.json' has its slash at 4 and becomes 'base/blocks/stone',
    // then 'base:blocks/stone'. 'base/shaders/sky.vsh' keeps its extension as
    // 'base:shaders/sky.vsh', so 'sky.vsh' and 'sky.fsh' get different keys.
    std::string key(type == ASSET_SHADER ? path : path.substr(0, dot));
    key[slash] = ':';
    // The check runs after ':' is substituted, which does not change the length.
    if (key.size() > ASSET_KEY_MAX) {
        std::string shown(path);
        logger_log(LOG_WARN, "Assets", "Asset path '%s' is too long for a key, skipping it", shown.c_str());
        return std::nullopt;
    }
    return AssetKey{std::move(key), type};
}

std::string assets_texture_key_canonical(std::string_view key) {
    static constexpr std::string_view PREFIX = "textures/";
    size_t colon = key.find(':');
    if (colon == std::string_view::npos) return std::string(key);
    std::string_view path = key.substr(colon + 1);
    // For example, 'base:stone' becomes 'base:textures/stone', while 'base:textures/stone' comes
    // back as it is. Any key of at most 127 bytes grows to at most 136 bytes and is always
    // rewritten; only longer keys are left alone.
    if (path.substr(0, PREFIX.size()) == PREFIX || key.size() + PREFIX.size() > ASSET_TEXTURE_KEY_MAX)
        return std::string(key);
    std::string out;
    out.reserve(key.size() + PREFIX.size());
    out.append(key.substr(0, colon + 1)).append(PREFIX).append(path);
    return out;
}

// -- Lookup -----------------------------------------------------------------------

size_t AssetMapHash::operator()(std::string_view text) const { return (size_t)string_hash_n(text.data(), text.size()); }

// Writes the map key (type letter, '|', key) into `buf`; false when the key is
// too long to be stored.
static bool _assets_map_key(int type, std::string_view key, char (&buf)[ASSET_KEY_MAX + 3], size_t *len) {
    // For example, type 0 and 'base:blocks/stone' give 'j|base:blocks/stone', 19 bytes. No
    // terminator is written, so only the first `len` bytes are meaningful.
    if (key.size() > ASSET_KEY_MAX || type < 0 || type >= ASSET_TYPE_COUNT) return false;
    buf[0] = TYPES[type].letter;
    buf[1] = '|';
    key.copy(buf + 2, key.size());
    *len = key.size() + 2;
    return true;
}

// Returns the address of a slot inside `store.entries`, which stays valid only while that vector
// is not changed. An over-long key or an out-of-range type is simply reported as not found.
static const std::shared_ptr<const AssetEntry> *_assets_slot(const AssetStore &store, int type, std::string_view key) {
    char buf[ASSET_KEY_MAX + 3];
    size_t len = 0;
    if (!_assets_map_key(type, key, buf, &len)) return nullptr;
    // The transparent hash and equality let a string_view probe the map without building a
    // std::string.
    auto it = store.index.find(std::string_view(buf, len));
    return it == store.index.end() ? nullptr : &store.entries[it->second];
}

const AssetEntry *assets_store_find(const AssetStore &store, int type, std::string_view key) {
    const std::shared_ptr<const AssetEntry> *slot = _assets_slot(store, type, key);
    return slot ? slot->get() : nullptr;
}

std::shared_ptr<const AssetEntry> assets_store_entry_get(const AssetStore &store, int type, std::string_view key) {
    const std::shared_ptr<const AssetEntry> *slot = _assets_slot(store, type, key);
    return slot ? *slot : nullptr;
}

// -- Merging ------------------------------------------------------------------------

void assets_json_merge(Json &stored, const Json &incoming, bool append) {
    // Walks the members of `incoming`; members of mismatched kinds, such as an object over a
    // number, fall to the last branch and replace. For example, stored {a:[1], b:{x:1}} merged
    // with incoming {a:[2], b:{y:2}} gives {a:[1,2], b:{x:1,y:2}} with append, and a:[2] without
    // it.
    for (auto it = incoming.begin(); it != incoming.end(); ++it) {
        auto found = stored.find(it.key());
        if (found == stored.end()) {
            stored[it.key()] = *it;
        } else if (found->is_object() && it->is_object()) {
            assets_json_merge(*found, *it, append);
        } else if (append && found->is_array() && it->is_array()) {
            for (const Json &element : *it)
                found->push_back(element);
        } else {
            *found = *it;
        }
    }
}

// Arrays append only when the incoming document says "replace": false.
static bool _assets_merge_appends(const Json &incoming) {
    auto it = incoming.find("replace");
    // Only an explicit boolean false appends. A missing member, true or any non-boolean value
    // means arrays are replaced.
    return it != incoming.end() && it->is_boolean() && !it->get<bool>();
}

// -- Version ---------------------------------------------------------------------------

static uint64_t _assets_mix(uint64_t x) {
    // Scrambles the bits so that entries differing in only a few bits still add very different
    // amounts to the sum.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

uint64_t assets_store_version_compute(const AssetStore &store) {
    uint64_t version = 0;
    // Addition commutes, so the same entries in any insertion order give the same version, and
    // unsigned wrap-around is well defined. An empty store gives 0.
    for (const auto &e : store.entries)
        version += _assets_mix(e->map_key_hash ^ e->content_hash);
    return version;
}

// -- Building ----------------------------------------------------------------------------

AssetStoreBuilder assets_builder_begin(const AssetStore *base) {
    AssetStoreBuilder builder;
    // Copies the vector of shared pointers and the index, not the entries themselves. The base
    // store stays as published, and entries this load does not touch are shared.
    builder.store = base ? std::make_shared<AssetStore>(*base) : std::make_shared<AssetStore>();
    return builder;
}

// A new entry for `key`, carrying the identity fields only.
static std::shared_ptr<AssetEntry> _assets_entry_new(const AssetKey &key, const std::string &file) {
    // content_hash stays 0 until the caller fills in the content.
    auto entry = std::make_shared<AssetEntry>();
    entry->key = key.key;
    entry->map_key.reserve(key.key.size() + 2);
    entry->map_key.push_back(assets_type_letter(key.type));
    entry->map_key.push_back('|');
    entry->map_key.append(key.key);
    entry->map_key_hash = string_hash_n(entry->map_key.data(), entry->map_key.size());
    entry->type = key.type;
    entry->file = file;
    entry->content_hash = 0;
    return entry;
}

// Puts `entry` into its slot (replacing the old one) or appends it.
static void _assets_entry_store(AssetStore &store, std::shared_ptr<const AssetEntry> entry) {
    // Replacing keeps the slot, so an overridden entry stays at the position where its key first
    // appeared.
    auto it = store.index.find(std::string_view(entry->map_key));
    if (it != store.index.end()) {
        store.entries[it->second] = std::move(entry);
        return;
    }
    // The index key is copied from entry->map_key before the next line moves `entry`. In the other
    // order, this line would read through a moved-from pointer.
    store.index.emplace(entry->map_key, (uint32_t)store.entries.size());
    store.entries.push_back(std::move(entry));
}

bool assets_builder_json_put(AssetStoreBuilder &builder, const AssetKey &key, const std::string &file, Json &&doc) {
    AssetStore &store = *builder.store;
    // `old` points into the builder's store. It stays valid because nothing changes that store
    // before the final _assets_entry_store.
    const AssetEntry *old = assets_store_find(store, key.type, key.key);
    try {
        std::shared_ptr<AssetEntry> entry = _assets_entry_new(key, file);
        // For example, an old object {a:1} and a new object {b:2} give {a:1,b:2}. If either root
        // is not an object, the new document replaces the old one outright.
        if (old && old->doc.is_object() && doc.is_object()) {
            try {
                // The old document is copied rather than merged in place, because its entry may be
                // shared with the published store.
                entry->doc = old->doc;
                assets_json_merge(entry->doc, doc, _assets_merge_appends(doc));
                logger_log(LOG_DEBUG, "Assets", "Merged '%s' into asset '%s'", file.c_str(), key.key.c_str());
            } catch (const std::exception &) {
                logger_log(LOG_WARN, "Assets", "Failed to merge '%s' into asset '%s'", file.c_str(), key.key.c_str());
                // Returns before storing anything, so the key keeps its previous entry.
                return false;
            }
        } else {
            entry->doc = std::move(doc);
        }
        // Readers receive these compact bytes, and the content hash covers them rather than the
        // file's own formatting.
        entry->data = json_dump_compact(entry->doc);
        entry->content_hash = string_hash_n(entry->data.data(), entry->data.size());
        _assets_entry_store(store, std::move(entry));
        return true;
    } catch (const std::exception &) {
        logger_log(LOG_ERROR, "Assets", "Failed to allocate memory for asset '%s'", key.key.c_str());
        return false;
    }
}

bool assets_builder_bytes_put(AssetStoreBuilder &builder, const AssetKey &key, const std::string &file,
                              std::string &&bytes) {
    AssetStore &store = *builder.store;
    const AssetEntry *old = assets_store_find(store, key.type, key.key);
    try {
        std::shared_ptr<AssetEntry> entry = _assets_entry_new(key, file);
        // An old entry whose file path is empty logs nothing.
        if (old && !old->file.empty())
            logger_log(LOG_DEBUG, "Assets", "Asset '%s' overridden by '%s'", key.key.c_str(), file.c_str());
        entry->data = std::move(bytes);
        entry->content_hash = string_hash_n(entry->data.data(), entry->data.size());
        _assets_entry_store(store, std::move(entry));
        return true;
    } catch (const std::exception &) {
        logger_log(LOG_ERROR, "Assets", "Failed to allocate memory for asset '%s'", key.key.c_str());
        return false;
    }
}

std::shared_ptr<const AssetStore> assets_builder_finish(AssetStoreBuilder &builder) {
    // A builder that was already finished has a null store, so a second call returns null.
    if (!builder.store) return nullptr;
    builder.store->version = assets_store_version_compute(*builder.store);
    // Moving out leaves builder.store null.
    return std::shared_ptr<const AssetStore>(std::move(builder.store));
}
