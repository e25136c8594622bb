// assets_load: from asset folders to a store being built. Lists a folder's
// asset files in walk order (depth first, names in ascending byte order) and
// reads, parses and puts one file into an AssetStoreBuilder. Used by the asset
// store service under its load mutex; the functions themselves keep no state
// and may run on any thread.
#pragma once

#include <string>
#include <vector>

#include "engine/assets_store.h"

// One asset file of a folder.
struct AssetFile {
    std::string path; // full path (folder, '/', relative path)
    AssetKey key;
};

// Deepest JSON nesting an asset may have; deeper documents are refused so
// that merging and writing them cannot exhaust the stack.
constexpr size_t ASSET_JSON_DEPTH_MAX = 512;

// Appends the asset files of `folder` to `out` in walk order; files that are
// not assets are skipped (debug line). False when the folder cannot be opened
// (nothing appended).
bool assets_folder_files_list(const char *folder, std::vector<AssetFile> &out);

// Reads `file` and puts it into `builder`: JSON is parsed (merged into an
// existing object of that key), other types are stored as bytes. False, with
// a warning, when the file cannot be read, does not parse, nests too deeply or
// cannot be stored; the builder then keeps what it had for that key.
bool assets_file_load(AssetStoreBuilder &builder, const AssetFile &file);
