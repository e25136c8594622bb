/*
 * Parses sound references and ambience sets from JSON into interned keys and picks the ambience
 * leaf for a band and time. ambience_sounds_parse resets its output, reads the fire and submerged
 * keys, then looks up each band and time name from the fixed tables. It fills each matching leaf
 * through _leaf_parse, which reads loop, effects and music. ambience_sounds_leaf later searches
 * those leaves with a fixed fallback order.
 */
#include "defs/sounds.h"

#include "engine/intern.h"
#include "engine/logger.h"

// Indexed by AmbienceBand, so the order must match the enum values.
static const char *const BAND_NAMES[AMBIENCE_BAND_COUNT] = {"surface", "high_altitude", "underground",
                                                            "deep_underground"};
// Indexed by AmbienceTime; "any" is the leaf tried when the exact time has none.
static const char *const TIME_NAMES[AMBIENCE_TIME_COUNT] = {"day", "night", "any"};

// -- Sound references --------------------------------------------------------------

bool sound_ref_parse(const Json &json, SoundRef *out, const char *owner) {
    if (!out) return false;
    // Cleared first so a failed parse leaves an empty reference rather than earlier keys.
    out->keys.clear();
    if (json.is_string()) {
        const char *key = intern_get(json.get_ref<const std::string &>().c_str());
        if (key) out->keys.push_back(key);
        return !out->keys.empty();
    }
    if (!json.is_array()) return false;
    // Counts every string entry, even those past the limit, so the warning reports the full
    // length.
    size_t strings = 0;
    for (const Json &item : json) {
        if (!item.is_string()) continue;
        strings++;
        if (out->keys.size() >= SOUND_REF_MAX) continue;
        const char *key = intern_get(item.get_ref<const std::string &>().c_str());
        if (key) out->keys.push_back(key);
    }
    if (strings > SOUND_REF_MAX)
        logger_log(LOG_WARN, "Sounds", "'%s': a sound list has %zu entries, keeping the first %zu", owner ? owner : "?",
                   strings, SOUND_REF_MAX);
    return !out->keys.empty();
}

void sound_ref_free(SoundRef *ref) {
    // Swapping with an empty vector releases the storage, which clear() may keep.
    if (ref) std::vector<const char *>().swap(ref->keys);
}

// -- Ambience sets -----------------------------------------------------------------

static const char *_sound_key(const Json &object, const char *member) {
    auto it = object.find(member);
    if (it == object.end() || !it->is_string()) return nullptr;
    return intern_get(it->get_ref<const std::string &>().c_str());
}

static void _leaf_parse(const Json &json, AmbienceLeaf *leaf, const char *owner) {
    // Set even when loop, effects and music are all missing or invalid, so an empty object still
    // ends the fallback search at this leaf.
    leaf->present = true;
    leaf->loop = _sound_key(json, "loop");
    auto effects = json.find("effects");
    // A bad effects or music value only leaves that reference empty; the result is ignored.
    if (effects != json.end()) sound_ref_parse(*effects, &leaf->effects, owner);
    auto music = json.find("music");
    if (music != json.end()) sound_ref_parse(*music, &leaf->music, owner);
}

bool ambience_sounds_parse(const Json &json, AmbienceSounds *out, const char *owner) {
    if (!out) return false;
    // Resetting first means an early false or a partial object never keeps values from a previous
    // parse.
    ambience_sounds_free(out);
    if (!json.is_object()) return false;
    out->fire = _sound_key(json, "fire");
    out->submerged = _sound_key(json, "submerged");
    auto environment = json.find("environment");
    // Without an environment object the set is still valid, with only fire and submerged read.
    if (environment == json.end() || !environment->is_object()) return true;
    for (int band = 0; band < AMBIENCE_BAND_COUNT; band++) {
        auto b = environment->find(BAND_NAMES[band]);
        if (b == environment->end() || !b->is_object()) continue;
        for (int time = 0; time < AMBIENCE_TIME_COUNT; time++) {
            auto t = b->find(TIME_NAMES[time]);
            if (t != b->end() && t->is_object()) _leaf_parse(*t, &out->leaves[band][time], owner);
        }
    }
    return true;
}

void ambience_sounds_free(AmbienceSounds *set) {
    if (set) *set = AmbienceSounds{};
}

const AmbienceLeaf *ambience_sounds_leaf(const AmbienceSounds *set, int band, int time) {
    if (!set || band < 0 || band >= AMBIENCE_BAND_COUNT || time < 0 || time >= AMBIENCE_TIME_COUNT) return nullptr;
    // Only high altitude and deep underground have a fallback band; -1 ends the search after the
    // band's own two tries. For example, (deep underground, night) tries deep/night, deep/any,
    // underground/night, then underground/any.
    int fallback = band == AMBIENCE_HIGH_ALTITUDE      ? AMBIENCE_SURFACE
                   : band == AMBIENCE_DEEP_UNDERGROUND ? AMBIENCE_UNDERGROUND
                                                       : -1;
    const int tries[4][2] = {{band, time}, {band, AMBIENCE_ANY}, {fallback, time}, {fallback, AMBIENCE_ANY}};
    for (const auto &t : tries) {
        if (t[0] < 0) break;
        const AmbienceLeaf *leaf = &set->leaves[t[0]][t[1]];
        if (leaf->present) return leaf;
    }
    return nullptr;
}
