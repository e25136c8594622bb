// access: who may join the server and who is an operator. Rights are granted
// by player UUID only: the operator list ("server.ops"), the whitelist
// ("server.whitelist") and the operators granted with --op for this run. A
// list entry that is a name (not a UUID text), and an --op name no player
// record knows yet, binds to the first player who joins under that name: the
// entry is rewritten to that player's UUID text, with a warning in the log.
// The ban list ("server.banlist") may match names as well as UUIDs (it only
// refuses). Also the deterministic spawn scatter of new players and the
// constant-time password check. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Membership of a JSON list text.
struct AccessListCheck {
    bool contains; // a string element equals the UUID text (any letter case) or the name
    bool empty;    // missing, unparsable, not an array, or an array with no elements
};

// Checks `json_text` (may be null) for `uuid_text` and, when `name` is not
// null, for the exact (case-sensitive) name. Non-string elements are skipped.
AccessListCheck access_list_check(const char *json_text, const char *uuid_text, const char *name);
// The list with every string element that is not a UUID text and equals
// `name` replaced by `uuid_text` (no duplicate is added when the UUID text is
// already there); nullopt when no element matched or the text is not an array.
std::optional<std::string> access_list_bind(const char *json_text, const char *uuid_text, const char *name);

// Checks a configuration key holding a JSON list (see access_list_check).
AccessListCheck access_config_list_check(const char *key, const char *uuid_text, const char *name);
// Binds name entries of the whitelist and the operator list to this player
// (config_json_set, one warning per list changed).
void access_whitelist_bind(const char *uuid_text, const char *name);
void access_ops_bind(const char *uuid_text, const char *name);

// Session operators from --op: a UUID text, or a name waiting for its player.
void access_session_op_add(const char *uuid_text);
void access_pending_op_add(const char *name);
// Whether the player is an operator: its UUID text is in "server.ops" or among
// the session operators. Names are never compared.
bool access_is_op(const uint8_t uuid[16]);
// Forgets the session operators.
void access_reset();

// Spawn scatter of a new player: FNV-1a style hash of the 16 UUID bytes (start
// 0x14650fb0739d0383, prime 0x100000001b3) as a SplitMix64 state, then an x
// offset and a z offset, each in -16..16.
void access_spawn_scatter(const uint8_t uuid[16], int32_t *dx, int32_t *dz);

// Compares two texts in time independent of where they differ.
bool access_password_equals(const char *expected, const char *given);
