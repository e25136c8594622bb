/*
 * Builds 16-byte UUIDs: version 4 from getrandom bytes, and version 1 from the wall clock, a
 * shared atomic counter and one random node value set once per process. Also compares UUIDs,
 * formats them as 36-character lowercase hex with dashes and parses that form.
 */
#include "engine/uuid.h"

#include <atomic>
#include <cstring>

#include "engine/rand.h"
#include "engine/time.h"

static std::atomic<uint32_t> g_uuid_v1_counter{0};
static std::atomic<uint64_t> g_uuid_v1_node{0};

static void put_be64(uint8_t *out, uint64_t v) {
    for (int i = 7; i >= 0; i--) {
        out[i] = (uint8_t)v;
        v >>= 8;
    }
}

void uuid_v4_generate(uint8_t out[16]) {
    uint64_t ab[2];
    if (!rand_secure_bytes(ab, sizeof ab)) {
        ab[0] = rand_secure_u64();
        ab[1] = rand_secure_u64();
    }
    uint64_t a = ab[0], b = ab[1];
    // The bytes are big-endian, so out[6] holds bits 8..15 of a and keeps its low nibble under
    // version 4; out[8], the top byte of b, keeps its low six bits under variant bits 10.
    put_be64(out, a);
    put_be64(out + 8, b);
    out[6] = (uint8_t)(((a >> 8) & 0x0F) | 0x40);
    out[8] = (uint8_t)(((b >> 56) & 0x3F) | 0x80);
}

void uuid_v1_generate(uint8_t out[16]) {
    uint32_t counter = g_uuid_v1_counter.fetch_add(1);
    // ms * 10000 gives 100-ns units, and the counter modulo 10000 fills the slots within one
    // millisecond, so calls in the same millisecond get different times; then a fixed offset is
    // added.
    uint64_t t = time_unix_ms_get() * 10000ull + (counter % 10000u) + 0x01B21DD213814000ull;
    uint64_t n = g_uuid_v1_node.load();
    if (n == 0) {
        // OR 1 keeps the node non-zero, since 0 marks it unset; if another thread wins the
        // exchange, its value in expected is used, so all callers share one node.
        uint64_t fresh = rand_secure_u64() | 1ull;
        uint64_t expected = 0;
        n = g_uuid_v1_node.compare_exchange_strong(expected, fresh) ? fresh : expected;
    }
    // Bits 0..31 of t go to bytes 0..3, bits 32..47 to bytes 4..5 and bits 48..59 to bytes 6..7
    // under version 1.
    out[0] = (uint8_t)(t >> 24);
    out[1] = (uint8_t)(t >> 16);
    out[2] = (uint8_t)(t >> 8);
    out[3] = (uint8_t)t;
    out[4] = (uint8_t)(t >> 40);
    out[5] = (uint8_t)(t >> 32);
    out[6] = (uint8_t)(((t >> 56) & 0x0F) | 0x10);
    out[7] = (uint8_t)(t >> 48);
    out[8] = (uint8_t)(((n >> 56) & 0x3F) | 0x80);
    out[9] = (uint8_t)(n >> 48);
    out[10] = (uint8_t)((n >> 40) | 0x01);
    out[11] = (uint8_t)(n >> 32);
    out[12] = (uint8_t)(n >> 24);
    out[13] = (uint8_t)(n >> 16);
    out[14] = (uint8_t)(n >> 8);
    out[15] = (uint8_t)n;
}

bool uuid_is_zero(const uint8_t uuid[16]) {
    for (int i = 0; i < 16; i++)
        if (uuid[i]) return false;
    return true;
}

bool uuid_equals(const uint8_t a[16], const uint8_t b[16]) { return std::memcmp(a, b, 16) == 0; }

void uuid_format(const uint8_t uuid[16], char *text_out) {
    static const char hex[] = "0123456789abcdef";
    char *p = text_out;
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
        *p++ = hex[uuid[i] >> 4];
        *p++ = hex[uuid[i] & 0x0F];
    }
    *p = '\0';
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool uuid_parse(const char *text, uint8_t out[16]) {
    if (!text || std::strlen(text) != 36) return false;
    uint8_t bytes[16];
    int pos = 0;
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            if (text[pos] != '-') return false;
            pos++;
        }
        // pos skips each dash: 32 hex digits and 4 dashes make the required 36 characters, and out
        // is written only after every pair has parsed.
        int hi = hex_value(text[pos]), lo = hex_value(text[pos + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = (uint8_t)(hi << 4 | lo);
        pos += 2;
    }
    std::memcpy(out, bytes, 16);
    return true;
}
