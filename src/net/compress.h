// compress: zstd helpers for large network payloads (chunks, asset bundles).
// One compression and one decompression context per thread, reused. No size
// prefix is added: the packets carry the expected size themselves. Any thread.
#pragma once

#include <cstddef>

// Compresses `count` bytes at level 3 into a new buffer (free with mem_free);
// `compressed_count` gets its size. Null on failure ("Compression failed: %s").
void *net_compress_alloc(const void *bytes, size_t count, size_t *compressed_count);
// Decompresses into a new buffer of exactly `expected_count` bytes; null for
// empty input, a zstd error or a size mismatch ("Decompression failed: %s").
void *net_decompress_alloc(const void *bytes, size_t count, size_t expected_count, size_t *decompressed_count);
