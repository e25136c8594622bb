// json: the house JSON helpers over nlohmann::ordered_json (object member
// order is kept). Parsing never throws out of here; a failure reports the
// parser's message and the byte position. Any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

using Json = nlohmann::ordered_json;

struct JsonError {
    std::string message; // parser message without the library's prefix
    size_t position = 0; // byte offset of the error
};

// Parses `text` into `out`. False (with `error` filled when given) on failure;
// `out` is then unchanged.
bool json_parse(std::string_view text, Json &out, JsonError *error = nullptr);
// Reads and parses a file. False when it cannot be read (error.message says
// so, position 0) or does not parse.
bool json_parse_file(const char *path, Json &out, JsonError *error = nullptr);
// Pretty text (`indent` spaces, 4 by default) followed by a newline; invalid
// UTF-8 replaced.
std::string json_dump_pretty(const Json &value, int indent = 4);
// Compact text; invalid UTF-8 replaced.
std::string json_dump_compact(const Json &value);
// Writes `value` pretty-printed through the atomic whole-file writer.
bool json_write_file(const char *path, const Json &value, unsigned mode = 0644, int indent = 4);
// Deep merge: for each member of `overrides`, objects on both sides merge
// recursively; otherwise every member of that name in `target` is replaced by
// a copy of the override (appended at the end).
void json_merge_deep(Json &target, const Json &overrides);
