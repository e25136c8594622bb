/*
 * Compresses and decompresses whole buffers with zstd into new mem_alloc buffers. Each thread
 * creates its own compression and decompression context on first use and keeps it until the thread
 * exits, when the destructor frees both. Decompression checks the frame's declared size against
 * the caller's expected size, decodes, and then checks the decoded length again.
 */
#include "net/compress.h"

#include <zstd.h>

#include "engine/logger.h"
#include "engine/mem.h"

namespace {
// Per-thread contexts, freed when the thread ends.
struct ZstdContexts {
    ZSTD_CCtx *cctx = nullptr;
    ZSTD_DCtx *dctx = nullptr;
    ~ZstdContexts() {
        ZSTD_freeCCtx(cctx);
        ZSTD_freeDCtx(dctx);
    }
};
thread_local ZstdContexts t_zstd;
} // namespace

void *net_compress_alloc(const void *bytes, size_t count, size_t *compressed_count) {
    // A null pointer is accepted only with a zero count, so empty input still yields a valid
    // compressed frame.
    if (!bytes && count) return nullptr;
    if (!t_zstd.cctx) t_zstd.cctx = ZSTD_createCCtx();
    if (!t_zstd.cctx) return nullptr;
    size_t bound = ZSTD_compressBound(count);
    // This keeps mem_alloc from ever being asked for zero bytes.
    if (bound == 0) bound = 1;
    void *out = mem_alloc(bound);
    if (!out) return nullptr;
    size_t n = ZSTD_compressCCtx(t_zstd.cctx, out, bound, bytes, count, 3);
    if (ZSTD_isError(n)) {
        logger_log(LOG_WARN, "NetCompress", "Compression failed: %s", ZSTD_getErrorName(n));
        mem_free(out);
        return nullptr;
    }
    if (compressed_count) *compressed_count = n;
    return out;
}

void *net_decompress_alloc(const void *bytes, size_t count, size_t expected_count, size_t *decompressed_count) {
    if (!bytes || count == 0) return nullptr;
    unsigned long long declared = ZSTD_getFrameContentSize(bytes, count);
    // Frames that do not declare their size skip this early check and rely on the length check
    // after decoding.
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared != expected_count) {
        logger_log(LOG_WARN, "NetCompress", "Decompression failed: %s", "size mismatch");
        return nullptr;
    }
    if (!t_zstd.dctx) t_zstd.dctx = ZSTD_createDCtx();
    if (!t_zstd.dctx) return nullptr;
    // For an expected size of 0 one byte is allocated but capacity 0 is passed.
    void *out = mem_alloc(expected_count ? expected_count : 1);
    if (!out) return nullptr;
    size_t n = ZSTD_decompressDCtx(t_zstd.dctx, out, expected_count, bytes, count);
    if (ZSTD_isError(n) || n != expected_count) {
        logger_log(LOG_WARN, "NetCompress", "Decompression failed: %s",
                   ZSTD_isError(n) ? ZSTD_getErrorName(n) : "size mismatch");
        mem_free(out);
        return nullptr;
    }
    if (decompressed_count) *decompressed_count = n;
    return out;
}
