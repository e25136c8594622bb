// players: one record per player who has ever joined the open world, one
// JSON file per player in <world>/players/<player uuid>.json, loaded at start
// and kept in memory with its document (unknown keys are written back). A
// record ties the server-made player uuid to the client installation's uuid,
// and holds the name and earlier names, the mode, visits, the last position
// and a small inventory of named slots. One mutex guards everything; any
// thread may call (network worker, simulation, world service, console).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Field copy of a record (not its document).
struct PlayerRecord {
    uint8_t uuid[16];
    uint8_t client_uuid[16];
    char name[64];
    char mode[16];
    char last_seen[20];
    uint64_t last_seen_ms;
    uint32_t connections;
    bool has_position;
    double x, y, z;
    uint16_t dimension;
};

struct InventoryEntry {
    char slot[32];
    char item[128];
    uint32_t count;
};

// The two hand slots, in the order items go into them.
extern const char *const PLAYERS_HAND_SLOTS[2];
constexpr size_t PLAYERS_INVENTORY_MAX = 32;

// Maximum stack of an item key (0 or unknown counts as 1). The item
// definitions install it; without it every stack limit is 1.
using PlayersStackLimitFn = uint32_t (*)(const char *item);
void players_stack_limit_fn_set(PlayersStackLimitFn fn);

// Loads every record of <world_folder>/players. False on a second call, an
// empty folder or a folder that cannot be made.
bool players_init(const char *world_folder);
// Writes dirty records and forgets everything.
void players_shutdown();

// Finds the record of `client_uuid` (renaming it when `name` differs) or
// creates one with a new player uuid; counts the visit and writes the file.
bool players_resolve(const uint8_t client_uuid[16], const char *name, uint8_t uuid_out[16]);
bool players_record_get(const uint8_t uuid[16], PlayerRecord *out);
// The first record (in load/creation order) whose name equals `name` exactly.
bool players_uuid_by_name(const char *name, uint8_t uuid_out[16]);
size_t players_count();
bool players_mode_set(const uint8_t uuid[16], const char *mode);
bool players_rename(const uint8_t uuid[16], const char *name);
// Stores the position; written by the next flush.
bool players_position_save(const uint8_t uuid[16], double x, double y, double z, uint16_t dimension);

size_t players_inventory_get(const uint8_t uuid[16], InventoryEntry *entries, size_t max);
// A null or empty item, or count 0, empties the slot.
bool players_slot_set(const uint8_t uuid[16], const char *slot, const char *item, uint32_t count);
// True when the slot holds an item (copied into `item`, count into `count`).
bool players_slot_item_get(const uint8_t uuid[16], const char *slot, char *item, size_t size, uint32_t *count);
// Puts items into the hands (left first); returns what did not fit.
uint32_t players_inventory_add(const uint8_t uuid[16], const char *item, uint32_t count);
bool players_inventory_consume(const uint8_t uuid[16], const char *slot, uint32_t count);
uint32_t players_inventory_count(const uint8_t uuid[16], const char *item);
// Takes up to `count` of `item` from the hands; returns what was taken.
uint32_t players_inventory_take(const uint8_t uuid[16], const char *item, uint32_t count);
// Writes every dirty record; a failed write stays dirty for the next flush.
void players_flush();
