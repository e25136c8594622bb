// rand: the SplitMix64 generator behind all seeded, reproducible randomness
// (terrain, weather, spawn scatter, random ticks). The state is the caller's
// 64-bit value; one thread at a time per state. Never use it for anything
// that guards access: that randomness comes from rand_secure_bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// One SplitMix64 step: state += 0x9E3779B97F4A7C15, then the mix. State 0
// gives 0xE220A8397B1DCDAF first.
uint64_t rand_next_u64(uint64_t *state);
// The top 24 bits of one step times 2^-24: a float in [0, 1).
float rand_next_float(uint64_t *state);
// Inclusive ranges; when min >= max, min is returned and the state untouched.
uint32_t rand_range_u32(uint64_t *state, uint32_t min, uint32_t max);
int32_t rand_range_i32(uint64_t *state, int32_t min, int32_t max);
// The SplitMix64 output mix alone (no state), for hashing seeds.
uint64_t rand_mix64(uint64_t z);

// Fills `out` from the operating system's CSPRNG (getrandom). Returns false
// only when the kernel cannot supply the bytes.
bool rand_secure_bytes(void *out, size_t len);
// One 64-bit value from the CSPRNG (falls back to a mixed clock value only if
// the kernel refuses, which it does not on supported systems).
uint64_t rand_secure_u64();
