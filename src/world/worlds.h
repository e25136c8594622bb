// worlds: the worlds folder — listing, creating and opening worlds. One world
// is open per process: its lock file is held, its world.json completed (seed,
// identity) and its dimensions loaded with their dimension.json documents.
// Main thread only (start-up, shutdown, console); the open world's records
// are read-only for other threads while it stays open.
//
// Folder layout:
//   <worlds>/<key>/world.json                         world document
//   <worlds>/<key>/lock                               "<pid>\n" of the holding server
//   <worlds>/<key>/dimensions/<dim>/dimension.json    dimension document
//   <worlds>/<key>/dimensions/<dim>/chunks.qxr ...    owned by other modules
//   <worlds>/<key>/players/, level.json               owned by other modules
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/json.h"

struct WorldDimension {
    std::string folder_name;
    std::shared_ptr<const Json> document;  // dimension.json root (an object)
    std::optional<std::string> definition; // "definition": the asset it came from
    const Json *worldgen = nullptr;        // members of `document`, or null
    const Json *empty_block = nullptr;
    int64_t base_y = 0;
    const Json *physics = nullptr;
    const Json *ambience = nullptr;
};

struct World {
    std::string key;
    std::string path;                     // folder
    std::string name;                     // display name
    std::shared_ptr<const Json> document; // world.json root (an object)
    std::vector<WorldDimension> dimensions;
};

// Registers --worlds-dir (required value).
void worlds_cmdline_register();
// Scans `folder` ("worlds" when empty) for worlds. False on a second call or
// when the folder cannot be made.
bool worlds_init(const char *folder, bool use_template);
// Every world, sorted by key (byte order). Empty before init.
std::vector<World *> worlds_list();
// The listed world with that key, or null.
World *worlds_find(const char *key);
// Creates <key>/world.json from the template "base:world/world" with
// `overrides` (a JSON object or null) merged in. Refuses a key whose folder
// already holds a world.json that cannot be read.
bool worlds_create(const char *key, const Json *overrides);
// Takes the lock, completes world.json, loads the dimensions.
bool worlds_open(World *world);
World *worlds_get();
// The world's "uuid" text, or nullopt.
std::optional<std::string> worlds_uuid_get(const World *world);
// Re-reads the open world's world.json (dimensions are not reloaded).
bool worlds_reload();
// Releases the lock (if still ours) and forgets every world.
void worlds_shutdown();
// Whether `key` is a valid world key (1+ of a-z A-Z 0-9 - _).
bool worlds_key_valid(const char *key);
// Index of the dimension with that folder name in the open world, or -1.
int worlds_dimension_index(const char *folder_name);
