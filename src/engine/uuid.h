// uuid: 16-byte identifiers in network (big-endian) order and their text form
// (36 lower-case hex characters, groups 8-4-4-4-12). Random bits come from the
// operating system's CSPRNG. Any thread; lock-free.
#pragma once

#include <cstdint>

struct Uuid {
    uint8_t bytes[16];
};
static_assert(sizeof(Uuid) == 16);

// Size of a text buffer for uuid_format (36 characters and the terminator).
constexpr int UUID_TEXT_SIZE = 37;

// Version 4 (random): bytes from the CSPRNG, version and variant bits set.
void uuid_v4_generate(uint8_t out[16]);
// Version 1 (time-based, random node with the multicast bit set); a process
// counter separates up to 10000 identifiers within one millisecond.
void uuid_v1_generate(uint8_t out[16]);
bool uuid_is_zero(const uint8_t uuid[16]);
bool uuid_equals(const uint8_t a[16], const uint8_t b[16]);
// Writes the lower-case text form and a terminator into `text_out` (>= 37 bytes).
void uuid_format(const uint8_t uuid[16], char *text_out);
// Exactly 36 characters, dashes at 8, 13, 18, 23, hex digits in either case.
// On failure `out` is unchanged and the result is false.
bool uuid_parse(const char *text, uint8_t out[16]);
