/*
 * Resolves tag assets: maps a tag name to its asset key, then answers membership and member-list
 * queries by walking each tag's "values" array. Entries starting with "#" are followed into nested
 * tags. Both walks use _walk_first with a per-query depth map, which skips a tag unless it is
 * reached shallower than before. The store-taking functions do the work; the others take an asset
 * snapshot and call them. tags_of_member tests every tag asset of a kind in turn.
 */
#include "defs/tags.h"

#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "engine/assets.h"
#include "engine/intern.h"

std::string tags_asset_key(const char *kind, const char *tag) {
    if (!kind || !tag) return {};
    // For example, kind "blocks" and tag "#base:logs" give "base:tags/blocks/logs", while "base:"
    // or "logs" give an empty key.
    if (*tag == '#') tag++;
    const char *colon = std::strchr(tag, ':');
    if (!colon || !colon[1]) return {};
    std::string key(tag, (size_t)(colon - tag));
    key += ":tags/";
    key += kind;
    key += '/';
    key += colon + 1;
    return key;
}

// The "values" array of a tag, or null when the tag or its array is missing.
static const Json *_tag_values(const AssetStore &store, const char *kind, const char *tag) {
    std::string key = tags_asset_key(kind, tag);
    if (key.empty()) return nullptr;
    const AssetEntry *entry = assets_store_find(store, ASSET_JSON, key);
    // A missing asset, a document that is not an object, or "values" that is not an array all make
    // the tag act as empty.
    if (!entry || !entry->doc.is_object()) return nullptr;
    auto values = entry->doc.find("values");
    return values != entry->doc.end() && values->is_array() ? &*values : nullptr;
}

// Shallowest depth at which each tag was walked during one query: a tag met
// again no shallower than before cannot add anything, so cycles and repeated
// references cost nothing.
using TagDepths = std::unordered_map<std::string, int>;

static bool _walk_first(TagDepths &walked, const char *tag, int depth) {
    // The leading '#' is stripped so "#a:b" and "a:b" share one entry. True on a first visit, or
    // when the tag is reached shallower than before, since that visit has more depth left for
    // nested tags.
    auto [it, fresh] = walked.try_emplace(*tag == '#' ? tag + 1 : tag, depth);
    if (fresh) return true;
    if (it->second <= depth) return false;
    it->second = depth;
    return true;
}

static bool _member_has(const AssetStore &store, const char *kind, const char *tag, const char *name, int depth,
                        TagDepths &walked) {
    // A tag already walked at this depth or shallower cannot yield a member the earlier walk
    // missed, so it answers false here.
    if (!_walk_first(walked, tag, depth)) return false;
    const Json *values = _tag_values(store, kind, tag);
    if (!values) return false;
    for (const Json &value : *values) {
        if (!value.is_string()) continue;
        const std::string &text = value.get_ref<const std::string &>();
        if (!text.empty() && text[0] == '#') {
            // The root is depth 0, so nested tags are read down to depth TAGS_MEMBER_DEPTH (7);
            // deeper references are ignored.
            if (depth < TAGS_MEMBER_DEPTH && _member_has(store, kind, text.c_str() + 1, name, depth + 1, walked))
                return true;
        } else if (text == name) {
            return true;
        }
    }
    return false;
}

bool tags_member_has_in(const AssetStore &store, const char *kind, const char *tag, const char *name) {
    if (!kind || !tag || !name) return false;
    TagDepths walked;
    return _member_has(store, kind, tag, name, 0, walked);
}

namespace {
// State of one collection: out keeps first-seen order, seen drops duplicate names by interned
// pointer, and walked prunes repeated tags.
struct Collector {
    const AssetStore &store;
    const char *kind;
    size_t max;
    int depth_max;
    std::vector<const char *> out;
    std::unordered_set<const char *> seen;
    TagDepths walked;

    void walk(const char *tag, int depth) {
        if (!_walk_first(walked, tag, depth)) return;
        const Json *values = _tag_values(store, kind, tag);
        if (!values) return;
        for (const Json &value : *values) {
            // Once max members are gathered, this level returns and each parent level stops at the
            // same check.
            if (out.size() >= max) return;
            if (!value.is_string()) continue;
            const std::string &text = value.get_ref<const std::string &>();
            if (!text.empty() && text[0] == '#') {
                // Nested tags past depth_max are skipped, and the walk goes on with the next
                // value.
                if (depth < depth_max) walk(text.c_str() + 1, depth + 1);
                continue;
            }
            const char *name = intern_get(text.c_str());
            // Names that cannot be interned are dropped.
            if (name && seen.insert(name).second) out.push_back(name);
        }
    }
};
} // namespace

std::vector<const char *> tags_members_collect(const AssetStore &store, const char *kind, const char *tag, size_t max,
                                               int depth) {
    if (!kind || !tag || max == 0) return {};
    Collector collector{store, kind, max, depth, {}, {}, {}};
    collector.walk(tag, 0);
    return std::move(collector.out);
}

bool tags_member_has(const char *kind, const char *tag, const char *name) {
    AssetsSnapshot store = assets_snapshot();
    return store && tags_member_has_in(*store, kind, tag, name);
}

size_t tags_members_get(const char *kind, const char *tag, const char **out, size_t max) {
    AssetsSnapshot store = assets_snapshot();
    if (!store || !out) return 0;
    // out must have room for max entries; the collected list never holds more than max.
    std::vector<const char *> members = tags_members_collect(*store, kind, tag, max);
    for (size_t i = 0; i < members.size(); i++)
        out[i] = members[i];
    return members.size();
}

size_t tags_of_member(const char *kind, const char *name, const char **out, size_t max) {
    AssetsSnapshot store = assets_snapshot();
    if (!store || !kind || !name || !out || max == 0) return 0;
    // For example, kind "blocks" gives "tags/blocks/", and key "base:tags/blocks/logs" becomes tag
    // "base:logs".
    std::string prefix = std::string("tags/") + kind + "/";
    size_t n = 0;
    for (const auto &entry : store->entries) {
        if (n >= max) break;
        if (entry->type != ASSET_JSON) continue;
        std::string_view key = entry->key;
        size_t colon = key.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view path = key.substr(colon + 1);
        // A tag path must follow the prefix; "base:tags/blocks/" alone is skipped.
        if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
        std::string tag = std::string(key.substr(0, colon + 1)) + std::string(path.substr(prefix.size()));
        // Each candidate runs a full membership walk, so cost grows with the number of tag assets
        // of the kind.
        if (!tags_member_has_in(*store, kind, tag.c_str(), name)) continue;
        const char *interned = intern_get(tag.c_str());
        if (interned) out[n++] = interned;
    }
    return n;
}
