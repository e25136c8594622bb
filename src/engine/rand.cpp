/*
 * SplitMix64: each step adds a fixed odd increment to the caller's state and passes it through
 * rand_mix64. The float and range helpers each use one step, and the secure functions read
 * getrandom instead.
 */
#include "engine/rand.h"

#include <cerrno>
#include <sys/random.h>

#include "engine/time.h"

uint64_t rand_mix64(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t rand_next_u64(uint64_t *state) {
    *state += 0x9E3779B97F4A7C15ull;
    return rand_mix64(*state);
}

float rand_next_float(uint64_t *state) {
    // Keeps the top 24 bits, so the largest result is (2^24 - 1) / 2^24, just below 1.
    return (float)(rand_next_u64(state) >> 40) * (1.0f / 16777216.0f);
}

uint32_t rand_range_u32(uint64_t *state, uint32_t min, uint32_t max) {
    if (min >= max) return min;
    uint64_t span = (uint64_t)max - (uint64_t)min + 1ull;
    return (uint32_t)((uint64_t)min + rand_next_u64(state) % span);
}

int32_t rand_range_i32(uint64_t *state, int32_t min, int32_t max) {
    if (min >= max) return min;
    // 64-bit arithmetic keeps the span exact: INT32_MIN to INT32_MAX gives 2^32.
    uint64_t span = (uint64_t)((int64_t)max - (int64_t)min + 1);
    return (int32_t)((int64_t)min + (int64_t)(rand_next_u64(state) % span));
}

bool rand_secure_bytes(void *out, size_t len) {
    unsigned char *p = (unsigned char *)out;
    while (len > 0) {
        // getrandom may return fewer bytes than asked, so the loop advances by n until len is 0;
        // EINTR retries.
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= (size_t)n;
    }
    return true;
}

uint64_t rand_secure_u64() {
    uint64_t v = 0;
    if (!rand_secure_bytes(&v, sizeof v)) {
        uint64_t s = time_unix_ms_get() ^ (time_monotonic_us_get() << 20) ^ (uint64_t)(uintptr_t)&v;
        v = rand_next_u64(&s);
    }
    return v;
}
