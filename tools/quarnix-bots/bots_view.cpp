/*
 * Tracks, for one view, which chunks around the position to request, which are in flight and which
 * have arrived, pacing requests with a token bucket. bots_view_position records a position mark
 * and, when the chunk changes, rebuilds the nearest-first queue; bots_view_next_requests turns
 * queue entries into pending requests; bots_view_received moves an answer from pending or expired
 * to loaded; bots_view_expire moves overdue requests to expired and queues them again. A chunk is
 * asked for only once every recent position mark has it near.
 */
#include "bots_view.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

// -- Positions and the bucket -------------------------------------------------------

static int32_t chunk_axis(double p) {
    double cell = std::floor(p);
    // Guards the cast: NaN, infinities and values outside int32 map to chunk 0.
    if (!(cell > -2147483648.0 && cell < 2147483647.0)) cell = 0.0; // not finite or out of range
    int64_t c = (int64_t)cell;
    // Floor division by 64: -1 gives -((1 + 63) / 64) = -1 and -65 gives -2, where plain division
    // would round toward zero.
    return (int32_t)(c >= 0 ? c / 64 : -((-c + 63) / 64));
}

ChunkKey bots_chunk_of(double x, double y, double z) { return ChunkKey{chunk_axis(x), chunk_axis(y), chunk_axis(z)}; }

void bots_bucket_init(TokenBucket *b, double rate, double burst, uint64_t now_us) {
    b->rate = rate;
    b->burst = burst;
    b->tokens = burst;
    b->last_us = now_us;
}

bool bots_bucket_take(TokenBucket *b, uint64_t now_us) {
    if (now_us > b->last_us) {
        // Tokens refill at rate per second up to burst; a clock that has not moved forward adds
        // nothing.
        b->tokens = std::min(b->burst, b->tokens + b->rate * (double)(now_us - b->last_us) / 1e6);
        b->last_us = now_us;
    }
    if (b->tokens < 1.0) return false;
    b->tokens -= 1.0;
    return true;
}

// -- The view ---------------------------------------------------------------------------

// Queue entries one call to bots_view_next_requests looks at, at most.
static constexpr size_t SCAN_MAX = 256;

static bool in_view(const ChunkView *v, const ChunkKey &k, int slack) {
    // Radius bounds x and z, height bounds y, and slack widens the box on every axis.
    return std::abs(k.x - v->center.x) <= v->radius + slack && std::abs(k.z - v->center.z) <= v->radius + slack &&
           std::abs(k.y - v->center.y) <= v->height + slack;
}

static bool is_pending(const ChunkView *v, const ChunkKey &k) {
    for (const ChunkPending &p : v->pending)
        if (p.key == k) return true;
    return false;
}

void bots_view_init(ChunkView *v, int radius, int height, uint32_t inflight_max, double speed, uint64_t now_us) {
    // Negative sizes become 0, leaving at least the centre chunk in view.
    v->radius = std::clamp(radius, 0, BOTS_VIEW_RADIUS_MAX);
    v->height = std::clamp(height, 0, BOTS_VIEW_RADIUS_MAX);
    // An in-flight cap of 0 would block every request, so it becomes 1.
    v->inflight_max = inflight_max ? inflight_max : 1;
    // Lookahead is how far the bot moves at this speed over the settle window; a non-positive or
    // non-finite speed gives 0.
    v->lookahead = speed > 0 && std::isfinite(speed) ? speed * (double)BOTS_SETTLE_US / 1e6 : 0.0;
    v->has_center = false;
    v->center = ChunkKey{0, 0, 0};
    v->wanted.clear();
    v->loaded.clear();
    v->pending.clear();
    v->expired.clear();
    v->marks.clear();
    bots_bucket_init(&v->bucket, BOTS_CHUNK_RATE, BOTS_CHUNK_BURST, now_us);
}

// Forgets chunks well outside the view and queues the missing ones inside it,
// nearest first.
static void recentre(ChunkView *v, ChunkKey centre) {
    v->center = centre;
    v->has_center = true;
    for (auto it = v->loaded.begin(); it != v->loaded.end();) {
        // Loaded chunks keep one chunk of slack so stepping back and forth over a border does not
        // forget and re-request the ring behind.
        if (in_view(v, *it, 1)) ++it;
        else it = v->loaded.erase(it);
    }
    // The queue is rebuilt from scratch, leaving out loaded and pending chunks.
    v->wanted.clear();
    for (int dy = -v->height; dy <= v->height; dy++)
        for (int dz = -v->radius; dz <= v->radius; dz++)
            for (int dx = -v->radius; dx <= v->radius; dx++) {
                ChunkKey k{centre.x + dx, centre.y + dy, centre.z + dz};
                if (!v->loaded.count(k) && !is_pending(v, k)) v->wanted.push_back(k);
            }
    auto distance = [&](const ChunkKey &k) {
        int64_t dx = k.x - centre.x, dy = k.y - centre.y, dz = k.z - centre.z;
        return dx * dx + dy * dy + dz * dz;
    };
    // Ordered by squared distance from the centre; stable_sort keeps the y, z, x loop order among
    // equals.
    std::stable_sort(v->wanted.begin(), v->wanted.end(),
                     [&](const ChunkKey &a, const ChunkKey &b) { return distance(a) < distance(b); });
}

void bots_view_position(ChunkView *v, double x, double y, double z, uint64_t now_us) {
    ChunkKey chunk = bots_chunk_of(x, y, z);
    double a = v->lookahead;
    // The mark spans the chunks reachable within the lookahead on every axis.
    v->marks.push_back(PositionMark{now_us, bots_chunk_of(x - a, y - a, z - a), bots_chunk_of(x + a, y + a, z + a)});
    // Keep the marks of the settle window and the newest one before it.
    uint64_t cutoff = now_us > BOTS_SETTLE_US ? now_us - BOTS_SETTLE_US : 0;
    size_t first = 0;
    while (first + 1 < v->marks.size() && v->marks[first + 1].at_us < cutoff) first++;
    if (first) v->marks.erase(v->marks.begin(), v->marks.begin() + (ptrdiff_t)first);
    // The queue is rebuilt only when the bot enters another chunk.
    if (!v->has_center || !(chunk == v->center)) recentre(v, chunk);
}

bool bots_view_in_reach(const ChunkView *v, ChunkKey k, uint64_t now_us) {
    if (v->marks.empty()) return false;
    uint64_t cutoff = now_us > BOTS_SETTLE_US ? now_us - BOTS_SETTLE_US : 0;
    auto near = [](int32_t key, int32_t low, int32_t high) {
        // True only when key lies within BOTS_CHUNK_REACH of both ends of the mark's span, that is
        // of every chunk in it.
        return (int64_t)key >= (int64_t)high - BOTS_CHUNK_REACH && (int64_t)key <= (int64_t)low + BOTS_CHUNK_REACH;
    };
    // Walks newest to oldest; any mark of the window, or the last one before it, that does not
    // have the chunk near puts it out of reach.
    for (size_t i = v->marks.size(); i-- > 0;) {
        const PositionMark &m = v->marks[i];
        if (!near(k.x, m.low.x, m.high.x) || !near(k.y, m.low.y, m.high.y) || !near(k.z, m.low.z, m.high.z))
            return false;
        if (v->marks[i].at_us < cutoff) break; // the newest mark before the window is the last one that counts
    }
    return true;
}

size_t bots_view_next_requests(ChunkView *v, uint64_t now_us, ChunkKey *out, size_t max) {
    // Walk the queue nearest first: drop what is no longer missing, keep in
    // place what is out of reach for now, ask for the rest while the bucket
    // and the in-flight cap allow. At most SCAN_MAX entries are looked at.
    std::vector<ChunkKey> &w = v->wanted;
    size_t n = 0, kept = 0, i = 0, scanned = 0;
    // Stops at max results, at the in-flight cap, or after SCAN_MAX entries.
    while (i < w.size() && n < max && v->pending.size() < v->inflight_max && scanned++ < SCAN_MAX) {
        ChunkKey k = w[i];
        if (v->loaded.count(k) || is_pending(v, k) || !in_view(v, k, 0)) {
            i++;
            continue;
        }
        if (!bots_view_in_reach(v, k, now_us)) {
            // Out-of-reach entries are compacted toward the front in their order, for a later
            // call.
            w[kept++] = k;
            i++;
            continue;
        }
        // With the bucket empty the current entry stays in the queue.
        if (!bots_bucket_take(&v->bucket, now_us)) break;
        v->pending.push_back(ChunkPending{k, now_us});
        out[n++] = k;
        i++;
    }
    // Removes the dropped and requested entries between the compacted front and the stop point;
    // the unscanned tail stays as it was.
    w.erase(w.begin() + (ptrdiff_t)kept, w.begin() + (ptrdiff_t)i);
    return n;
}

// Takes `key` out of `list` (the first match); false when absent.
static bool take(std::vector<ChunkPending> &list, ChunkKey key, uint64_t now_us, uint64_t *latency_us) {
    for (size_t i = 0; i < list.size(); i++) {
        if (!(list[i].key == key)) continue;
        // A clock that went backwards gives latency 0 instead of a wrapped value.
        if (latency_us) *latency_us = now_us > list[i].sent_us ? now_us - list[i].sent_us : 0;
        list.erase(list.begin() + (ptrdiff_t)i);
        return true;
    }
    return false;
}

ChunkAnswer bots_view_received(ChunkView *v, ChunkKey k, uint64_t now_us, uint64_t *latency_us) {
    ChunkAnswer answer;
    if (take(v->pending, k, now_us, latency_us)) answer = CHUNK_ANSWER_PENDING;
    else if (take(v->expired, k, now_us, latency_us)) answer = CHUNK_ANSWER_LATE;
    else return CHUNK_ANSWER_UNASKED;
    // A chunk that left the view while in flight is counted as answered but not kept as loaded.
    if (v->has_center && in_view(v, k, 0)) v->loaded.insert(k);
    return answer;
}

size_t bots_view_expire(ChunkView *v, uint64_t now_us, uint64_t timeout_us) {
    size_t dropped = 0;
    for (size_t i = 0; i < v->pending.size();) {
        // A send time not before now is not overdue, which also keeps the subtraction from
        // wrapping.
        if (now_us <= v->pending[i].sent_us || now_us - v->pending[i].sent_us <= timeout_us) {
            i++;
            continue;
        }
        ChunkPending gone = v->pending[i];
        // Swap-remove: pending order is not kept, and i stays put so the moved entry is checked
        // next.
        v->pending[i] = v->pending.back();
        v->pending.pop_back();
        // expired keeps at most BOTS_EXPIRED_KEPT entries, dropping the oldest, so a very late
        // answer can come back as unasked.
        if (v->expired.size() >= BOTS_EXPIRED_KEPT) v->expired.erase(v->expired.begin());
        v->expired.push_back(gone);
        // Re-queued at the tail, behind nearer entries, only while still in view.
        if (v->has_center && in_view(v, gone.key, 0)) v->wanted.push_back(gone.key);
        dropped++;
    }
    return dropped;
}
