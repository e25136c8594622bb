/*
 * Turns an asset folder into entries of a store being built. assets_folder_files_list walks the
 * folder and keeps each file whose relative path yields an asset key. assets_file_load then reads
 * one such file and hands it to the builder, parsing JSON first and refusing documents nested too
 * deeply. Nothing is kept between calls: the caller owns the list and the builder and chooses the
 * load order, and that order decides what overrides what.
 */
#include "engine/assets_load.h"

#include <memory>
#include <string_view>

#include "engine/file.h"
#include "engine/logger.h"
#include "engine/mem.h"

// Walk callback, where `user` is the vector being filled. Both paths return true, so a non-asset
// file is skipped rather than reported as a failure.
static bool _assets_list_visit(const char *full_path, const char *relative_path, void *user) {
    std::vector<AssetFile> *out = (std::vector<AssetFile> *)user;
    std::optional<AssetKey> key = assets_key_derive(relative_path);
    if (!key) {
        logger_log(LOG_DEBUG, "Assets", "Skipping non-asset file '%s'", full_path);
        return true;
    }
    out->push_back(AssetFile{full_path, std::move(*key)});
    return true;
}

bool assets_folder_files_list(const char *folder, std::vector<AssetFile> &out) {
    if (!folder || !*folder || !file_is_dir(folder)) return false;
    std::vector<AssetFile> found;
    // Files are collected into a local vector first, so a walk that fails partway leaves `out`
    // untouched.
    if (!file_dir_walk(folder, _assets_list_visit, &found)) return false;
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    return true;
}

// Whether `doc` nests no deeper than `limit` levels (checked without recursion).
static bool _assets_depth_ok(const Json &doc, size_t limit) {
    // Each stack item pairs a node with its depth, and the root is depth 1. Scalars are never
    // pushed, so depth counts containers only: with a limit of 512, 512 nested arrays pass and a
    // 513th inside them fails. A scalar root passes at once.
    std::vector<std::pair<const Json *, size_t>> stack{{&doc, 1}};
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        if (!node->is_structured()) continue;
        if (depth > limit) return false;
        for (const Json &child : *node)
            if (child.is_structured()) stack.push_back({&child, depth + 1});
    }
    return true;
}

static bool _assets_json_load(AssetStoreBuilder &builder, const AssetFile &file, std::string_view text) {
    Json doc;
    JsonError error;
    // `text` views the caller's buffer, so that buffer must stay alive until parsing returns.
    if (!json_parse(text, doc, &error)) {
        const char *message = error.message.empty() ? "unknown error" : error.message.c_str();
        logger_log(LOG_WARN, "Assets", "Failed to parse asset '%s': %s (at byte %zu)", file.path.c_str(), message,
                   error.position);
        return false;
    }
    if (!_assets_depth_ok(doc, ASSET_JSON_DEPTH_MAX)) {
        logger_log(LOG_WARN, "Assets", "Asset '%s' nests deeper than %zu levels, skipping it", file.path.c_str(),
                   ASSET_JSON_DEPTH_MAX);
        return false;
    }
    return assets_builder_json_put(builder, file.key, file.path, std::move(doc));
}

bool assets_file_load(AssetStoreBuilder &builder, const AssetFile &file) {
    size_t size = 0;
    std::unique_ptr<char, void (*)(void *)> data(file_read_alloc(file.path.c_str(), &size), mem_free);
    if (!data) {
        logger_log(LOG_WARN, "Assets", "Failed to read asset file '%s'", file.path.c_str());
        return false;
    }
    // The JSON branch parses straight from the read buffer, which `data` keeps alive until this
    // function returns.
    if (file.key.type == ASSET_JSON) return _assets_json_load(builder, file, std::string_view(data.get(), size));
    // Building the std::string can throw when memory runs out, which the catch below turns into a
    // false result. The raw buffer is released right after the copy, so both copies of a large
    // file exist only briefly.
    try {
        std::string bytes(data.get(), size);
        data.reset();
        return assets_builder_bytes_put(builder, file.key, file.path, std::move(bytes));
    } catch (const std::exception &) {
        logger_log(LOG_ERROR, "Assets", "Failed to allocate memory for asset '%s'", file.key.key.c_str());
        return false;
    }
}
