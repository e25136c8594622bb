#include "bots_view.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

// -- Positions and the bucket -------------------------------------------------------

static int32_t chunk_axis(double p) {
    double cell = std::floor(p);
    if (!(cell > -2147483648.0 && cell < 2147483647.0)) cell = 0.0; // not finite or out of range
    int64_t c = (int64_t)cell;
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
        b->tokens = std::min(b->burst, b->tokens + b->rate * (double)(now_us - b->last_us) / 1e6);
        b->last_us = now_us;
    }
    if (b->tokens < 1.0) return false;
    b->tokens -= 1.0;
    return true;
}

// -- The view ---------------------------------------------------------------------------

static bool in_view(const ChunkView *v, const ChunkKey &k, int slack) {
    return std::abs(k.x - v->center.x) <= v->radius + slack && std::abs(k.z - v->center.z) <= v->radius + slack &&
           std::abs(k.y - v->center.y) <= v->height + slack;
}

static bool is_pending(const ChunkView *v, const ChunkKey &k) {
    for (const ChunkPending &p : v->pending)
        if (p.key == k) return true;
    return false;
}

void bots_view_init(ChunkView *v, int radius, int height, uint32_t inflight_max, uint64_t now_us) {
    v->radius = std::clamp(radius, 0, BOTS_VIEW_RADIUS_MAX);
    v->height = std::clamp(height, 0, BOTS_VIEW_RADIUS_MAX);
    v->inflight_max = inflight_max ? inflight_max : 1;
    v->has_center = false;
    v->center = ChunkKey{0, 0, 0};
    v->wanted.clear();
    v->wanted_next = 0;
    v->loaded.clear();
    v->pending.clear();
    v->marks.clear();
    bots_bucket_init(&v->bucket, BOTS_CHUNK_RATE, BOTS_CHUNK_BURST, now_us);
}

// Forgets chunks well outside the view and queues the missing ones inside it,
// nearest first.
static void recentre(ChunkView *v, ChunkKey centre) {
    v->center = centre;
    v->has_center = true;
    for (auto it = v->loaded.begin(); it != v->loaded.end();) {
        if (in_view(v, *it, 1)) ++it;
        else it = v->loaded.erase(it);
    }
    v->wanted.clear();
    v->wanted_next = 0;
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
    std::stable_sort(v->wanted.begin(), v->wanted.end(),
                     [&](const ChunkKey &a, const ChunkKey &b) { return distance(a) < distance(b); });
}

void bots_view_position(ChunkView *v, double x, double y, double z, uint64_t now_us) {
    ChunkKey chunk = bots_chunk_of(x, y, z);
    v->marks.push_back(PositionMark{now_us, chunk});
    // Keep the marks of the settle window and the newest one before it.
    uint64_t cutoff = now_us > BOTS_SETTLE_US ? now_us - BOTS_SETTLE_US : 0;
    size_t first = 0;
    while (first + 1 < v->marks.size() && v->marks[first + 1].at_us < cutoff) first++;
    if (first) v->marks.erase(v->marks.begin(), v->marks.begin() + (ptrdiff_t)first);
    if (!v->has_center || !(chunk == v->center)) recentre(v, chunk);
}

bool bots_view_in_reach(const ChunkView *v, ChunkKey k, uint64_t now_us) {
    if (v->marks.empty()) return false;
    uint64_t cutoff = now_us > BOTS_SETTLE_US ? now_us - BOTS_SETTLE_US : 0;
    for (size_t i = v->marks.size(); i-- > 0;) {
        const ChunkKey &c = v->marks[i].chunk;
        if (std::abs((int64_t)k.x - c.x) > BOTS_CHUNK_REACH || std::abs((int64_t)k.y - c.y) > BOTS_CHUNK_REACH ||
            std::abs((int64_t)k.z - c.z) > BOTS_CHUNK_REACH)
            return false;
        if (v->marks[i].at_us < cutoff) break; // the newest mark before the window is the last one that counts
    }
    return true;
}

size_t bots_view_next_requests(ChunkView *v, uint64_t now_us, ChunkKey *out, size_t max) {
    size_t n = 0;
    while (n < max && v->pending.size() < v->inflight_max && v->wanted_next < v->wanted.size()) {
        ChunkKey k = v->wanted[v->wanted_next];
        if (v->loaded.count(k) || is_pending(v, k) || !in_view(v, k, 0)) {
            v->wanted_next++;
            continue;
        }
        if (!bots_view_in_reach(v, k, now_us) || !bots_bucket_take(&v->bucket, now_us)) break;
        v->pending.push_back(ChunkPending{k, now_us});
        out[n++] = k;
        v->wanted_next++;
    }
    if (v->wanted_next >= v->wanted.size()) {
        v->wanted.clear();
        v->wanted_next = 0;
    }
    return n;
}

bool bots_view_received(ChunkView *v, ChunkKey k, uint64_t now_us, uint64_t *latency_us) {
    for (size_t i = 0; i < v->pending.size(); i++) {
        if (!(v->pending[i].key == k)) continue;
        if (latency_us) *latency_us = now_us > v->pending[i].sent_us ? now_us - v->pending[i].sent_us : 0;
        v->pending[i] = v->pending.back();
        v->pending.pop_back();
        if (v->has_center && in_view(v, k, 0)) v->loaded.insert(k);
        return true;
    }
    return false;
}

size_t bots_view_expire(ChunkView *v, uint64_t now_us, uint64_t timeout_us) {
    size_t dropped = 0;
    for (size_t i = 0; i < v->pending.size();) {
        if (now_us <= v->pending[i].sent_us || now_us - v->pending[i].sent_us <= timeout_us) {
            i++;
            continue;
        }
        ChunkKey k = v->pending[i].key;
        v->pending[i] = v->pending.back();
        v->pending.pop_back();
        if (v->has_center && in_view(v, k, 0)) v->wanted.push_back(k);
        dropped++;
    }
    return dropped;
}
