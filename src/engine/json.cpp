/*
 * Wraps nlohmann parsing and dumping so that failures become a false result plus a JsonError, and
 * routes file writes through file_write_atomic.
 */
#include "engine/json.h"

#include <cstring>

#include "engine/file.h"

bool json_parse(std::string_view text, Json &out, JsonError *error) {
    try {
        // out is assigned only after a complete parse succeeds, so a failure leaves it as it was.
        out = Json::parse(text.begin(), text.end());
        return true;
    } catch (const Json::parse_error &e) {
        if (error) {
            const char *what = e.what();
            // The library's message starts with a bracketed exception id; the text after "] " is
            // kept, or the whole message when that marker is absent.
            const char *rest = std::strstr(what, "] ");
            error->message = rest ? rest + 2 : what;
            error->position = e.byte;
        }
    } catch (const std::exception &e) {
        // Any other exception, such as a failed allocation, carries no byte position.
        if (error) {
            error->message = e.what();
            error->position = 0;
        }
    }
    return false;
}

bool json_parse_file(const char *path, Json &out, JsonError *error) {
    std::string text;
    if (!file_read_string(path, text)) {
        if (error) {
            error->message = "cannot read the file";
            error->position = 0;
        }
        return false;
    }
    return json_parse(text, out, error);
}

std::string json_dump_pretty(const Json &value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string json_dump_compact(const Json &value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool json_write_file(const char *path, const Json &value, unsigned mode, int indent) {
    std::string text = json_dump_pretty(value, indent);
    return file_write_atomic(path, text.data(), text.size(), mode);
}

void json_merge_deep(Json &target, const Json &overrides) {
    if (!target.is_object() || !overrides.is_object()) return;
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
        auto existing = target.find(it.key());
        if (existing != target.end() && existing->is_object() && it->is_object()) {
            json_merge_deep(*existing, *it);
            continue;
        }
        // Erasing first makes the assignment append the key at the end of the ordered object:
        // merging {"a":3} into {"a":1,"b":2} gives {"b":2,"a":3}.
        if (existing != target.end()) target.erase(it.key());
        target[it.key()] = *it;
    }
}
