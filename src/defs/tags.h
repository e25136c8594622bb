// tags: named, nestable member lists stored as JSON assets. The tag N:P of
// kind K ("blocks" or "items") is the asset "N:tags/K/P"; its "values" array
// lists member names and nested tags written as "#" plus a tag name. Tags are
// read straight from the asset store on every query (callers that ask often
// resolve them once, as the block flag table does). Any thread; nothing here
// keeps state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/assets_store.h"

// How deep nested tag references are followed: below the queried tag, seven
// levels for membership tests and eight for member collection.
constexpr int TAGS_MEMBER_DEPTH = 7;
constexpr int TAGS_COLLECT_DEPTH = 8;

// The asset key of tag `tag` ("N:P", a leading '#' ignored) of `kind`:
// "N:tags/<kind>/P". Empty when the tag has no ':' followed by a path.
std::string tags_asset_key(const char *kind, const char *tag);

// Whether `name` is a member of the tag, directly or through nested tags.
// False for null arguments or a tag that does not exist.
bool tags_member_has(const char *kind, const char *tag, const char *name);
// Writes up to `max` distinct interned member names of the tag (nested tags
// expanded, in document order) into `out`; returns how many were written.
size_t tags_members_get(const char *kind, const char *tag, const char **out, size_t max);
// Writes up to `max` interned names of the tags of `kind` that contain `name`
// (directly or nested) into `out`, in asset order; returns how many.
size_t tags_of_member(const char *kind, const char *name, const char **out, size_t max);

// The same queries over one consistent store (used by scans that must see
// one version of the assets throughout). `depth` limits how many levels of
// nested tags below `tag` are followed: TAGS_MEMBER_DEPTH gives exactly the
// members tags_member_has accepts.
bool tags_member_has_in(const AssetStore &store, const char *kind, const char *tag, const char *name);
std::vector<const char *> tags_members_collect(const AssetStore &store, const char *kind, const char *tag, size_t max,
                                               int depth = TAGS_COLLECT_DEPTH);
