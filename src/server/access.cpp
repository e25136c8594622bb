/*
 * Decides list membership and operator rights for joining players, and holds the operator state
 * for the current run. access_list_check parses a JSON list text and tests it, and
 * access_list_bind rewrites one. The config wrappers read a configuration key, and the bind
 * wrappers write the rewritten list back. Operators granted for this run live in one mutex-guarded
 * record: UUID texts, plus names that access_ops_bind moves into the UUID list when a player with
 * that name joins. access_is_op checks that record before the configured operator list. The spawn
 * scatter and the password comparison share no state.
 */
#include "server/access.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "engine/config.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/rand.h"
#include "engine/uuid.h"

namespace {
// Operators granted for this run only, never written to the configuration. Every access to the two
// vectors holds the mutex, because network callbacks and the main thread both reach them.
struct SessionOps {
    std::mutex mutex;
    std::vector<std::string> uuids; // UUID texts, lower case
    // Names from --op that no player record knew yet. Each one waits for the first player who
    // joins under that name.
    std::vector<std::string> pending_names;
};
SessionOps g_ops;

// Lower-case text form of a UUID text, or nullopt when it is not one.
std::optional<std::string> uuid_normal(const std::string &text) {
    // Parsing and then re-formatting gives one canonical text, so two UUID texts that differ only
    // in letter case compare equal afterwards.
    uint8_t bytes[16];
    if (!uuid_parse(text.c_str(), bytes)) return std::nullopt;
    char out[UUID_TEXT_SIZE];
    uuid_format(bytes, out);
    return std::string(out);
}

// Fails on a null text, on JSON that does not parse, and on any value that is not an array.
// Callers treat all three the same way.
bool parse_list(const char *json_text, Json &out) {
    if (!json_text) return false;
    return json_parse(json_text, out) && out.is_array();
}

// The config key is written, and the warning logged, only when access_list_bind actually changed
// the list and the write succeeded. A list with no matching name entry stays untouched.
void list_bind(const char *key, const char *uuid_text, const char *name, const char *what) {
    if (!uuid_text || !name || !*name) return;
    std::optional<std::string> text = config_json_get(key);
    std::optional<std::string> bound = access_list_bind(text ? text->c_str() : nullptr, uuid_text, name);
    if (!bound) return;
    if (config_json_set(key, bound->c_str()))
        logger_log(LOG_WARN, "Server", "%s entry '%s' bound to the player who joined under that name (%s)", what, name,
                   uuid_text);
}
} // namespace

AccessListCheck access_list_check(const char *json_text, const char *uuid_text, const char *name) {
    // The defaults are "not contained" and "empty". A missing or unparsable list therefore reads
    // as empty, and callers such as the whitelist check treat that as "no restriction".
    AccessListCheck result{false, true};
    Json list;
    if (!parse_list(json_text, list)) return result;
    result.empty = list.empty();
    // An invalid uuid_text yields no normalized form. It can then match only through the exact
    // text comparison below.
    std::optional<std::string> wanted = uuid_text ? uuid_normal(uuid_text) : std::nullopt;
    for (const Json &element : list) {
        if (!element.is_string()) continue;
        const std::string &text = element.get_ref<const std::string &>();
        if (name && text == name) result.contains = true;
        if (uuid_text && text == uuid_text) result.contains = true;
        // Only 36-character elements are parsed, which skips names without the cost of a parse.
        // For example, an uppercase entry and a lowercase uuid_text normalize to the same text and
        // count as a match.
        if (wanted && text.size() == 36) {
            std::optional<std::string> normal = uuid_normal(text);
            if (normal && *normal == *wanted) result.contains = true;
        }
    }
    return result;
}

std::optional<std::string> access_list_bind(const char *json_text, const char *uuid_text, const char *name) {
    if (!uuid_text || !name || !*name) return std::nullopt;
    Json list;
    if (!parse_list(json_text, list)) return std::nullopt;
    // Checked first so the UUID is never added twice. For example, ["Alice", "<uuid>"] bound for
    // Alice becomes ["<uuid>"].
    bool present = false;
    for (const Json &element : list)
        if (element.is_string() && element.get_ref<const std::string &>() == uuid_text) present = true;
    bool matched = false;
    Json out = Json::array();
    for (const Json &element : list) {
        if (element.is_string()) {
            const std::string &text = element.get_ref<const std::string &>();
            // An element that itself parses as a UUID is never replaced, even if it equals the
            // name. For example, ["Alice", "Bob", "Alice"] bound for Alice becomes ["<uuid>",
            // "Bob"].
            if (text == name && !uuid_normal(text)) {
                // The first match takes the UUID's place; further copies go.
                if (!matched && !present) out.push_back(uuid_text);
                matched = true;
                continue;
            }
        }
        out.push_back(element);
    }
    // nullopt here lets list_bind skip writing an unchanged list back to the configuration.
    if (!matched) return std::nullopt;
    return json_dump_compact(out);
}

AccessListCheck access_config_list_check(const char *key, const char *uuid_text, const char *name) {
    std::optional<std::string> text = config_json_get(key);
    return access_list_check(text ? text->c_str() : nullptr, uuid_text, name);
}

void access_whitelist_bind(const char *uuid_text, const char *name) {
    list_bind("server.whitelist", uuid_text, name, "Whitelist");
}

void access_ops_bind(const char *uuid_text, const char *name) {
    list_bind("server.ops", uuid_text, name, "Operator list");
    if (!uuid_text || !name || !*name) return;
    std::lock_guard<std::mutex> lock(g_ops.mutex);
    // Only the first pending entry with this name is consumed. A second --op for the same name
    // would wait for another join.
    for (size_t i = 0; i < g_ops.pending_names.size(); i++) {
        if (g_ops.pending_names[i] != name) continue;
        g_ops.pending_names.erase(g_ops.pending_names.begin() + (long)i);
        g_ops.uuids.push_back(uuid_text);
        logger_log(LOG_WARN, "Server", "Operator grant for '%s' bound to the player who joined under that name (%s)",
                   name, uuid_text);
        return;
    }
}

void access_session_op_add(const char *uuid_text) {
    if (!uuid_text) return;
    // Text that is not a UUID is dropped silently. The stored form is the lower-case one that
    // access_is_op compares against.
    std::optional<std::string> normal = uuid_normal(uuid_text);
    if (!normal) return;
    std::lock_guard<std::mutex> lock(g_ops.mutex);
    g_ops.uuids.push_back(*normal);
}

void access_pending_op_add(const char *name) {
    if (!name || !*name) return;
    std::lock_guard<std::mutex> lock(g_ops.mutex);
    g_ops.pending_names.push_back(name);
}

// The session grants are checked under the lock first. The configured list is checked after the
// lock is released, with a null name, so a name entry in "server.ops" never grants rights.
bool access_is_op(const uint8_t uuid[16]) {
    if (!uuid) return false;
    char text[UUID_TEXT_SIZE];
    uuid_format(uuid, text);
    {
        std::lock_guard<std::mutex> lock(g_ops.mutex);
        for (const std::string &op : g_ops.uuids)
            if (op == text) return true;
    }
    return access_config_list_check("server.ops", text, nullptr).contains;
}

void access_reset() {
    std::lock_guard<std::mutex> lock(g_ops.mutex);
    g_ops.uuids.clear();
    g_ops.pending_names.clear();
}

// The offset depends only on the 16 UUID bytes: each byte is XORed into the state, which is then
// multiplied. The same player therefore always gets the same scatter, and the random range call
// advances that state for x and then z.
void access_spawn_scatter(const uint8_t uuid[16], int32_t *dx, int32_t *dz) {
    uint64_t state = 0x14650fb0739d0383ull;
    for (int i = 0; i < 16; i++) {
        state ^= uuid[i];
        state *= 0x100000001b3ull;
    }
    int32_t x = rand_range_i32(&state, -16, 16);
    int32_t z = rand_range_i32(&state, -16, 16);
    if (dx) *dx = x;
    if (dz) *dz = z;
}

// A null text counts as empty. Every position up to the longer length is XORed and the result ORed
// into diff, and a length mismatch sets diff on its own. For example, "abc" against "abd" leaves
// diff nonzero only after all three bytes are visited.
bool access_password_equals(const char *expected, const char *given) {
    if (!expected) expected = "";
    if (!given) given = "";
    size_t a = std::strlen(expected), b = std::strlen(given);
    size_t longest = a > b ? a : b;
    unsigned diff = (unsigned)(a != b);
    for (size_t i = 0; i < longest; i++) {
        unsigned char x = i < a ? (unsigned char)expected[i] : 0;
        unsigned char y = i < b ? (unsigned char)given[i] : 0;
        diff |= (unsigned)(x ^ y);
    }
    // Keep the comparison from being folded into an early exit.
    volatile unsigned sink = diff;
    return sink == 0;
}
