// sounds: sound references and ambience sound sets as block and climate
// definitions carry them. The server only parses and keeps them (clients play
// them); keys are interned, so parsed values own nothing but their lists.
// Pure functions: any thread, no state.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/json.h"

// Longest sound list a reference holds (its count is a byte on the wire).
constexpr size_t SOUND_REF_MAX = 255;

// A list of interned sound keys: one of them is picked when the sound plays.
struct SoundRef {
    std::vector<const char *> keys; // at most SOUND_REF_MAX
};

// Bands and times of an ambience set, in their fixed order.
enum AmbienceBand : int {
    AMBIENCE_SURFACE = 0,
    AMBIENCE_HIGH_ALTITUDE = 1,
    AMBIENCE_UNDERGROUND = 2,
    AMBIENCE_DEEP_UNDERGROUND = 3,
};
constexpr int AMBIENCE_BAND_COUNT = 4;
enum AmbienceTime : int { AMBIENCE_DAY = 0, AMBIENCE_NIGHT = 1, AMBIENCE_ANY = 2 };
constexpr int AMBIENCE_TIME_COUNT = 3;

// What plays in one band at one time of day.
struct AmbienceLeaf {
    bool present = false;       // the leaf was given
    const char *loop = nullptr; // interned sound key or null
    SoundRef effects;
    SoundRef music;
};

struct AmbienceSounds {
    const char *fire = nullptr;      // interned sound key or null
    const char *submerged = nullptr; // interned sound key or null
    AmbienceLeaf leaves[AMBIENCE_BAND_COUNT][AMBIENCE_TIME_COUNT];
};

// Reads a sound reference: a string gives one key, an array its string
// entries (others skipped; past SOUND_REF_MAX the rest is dropped with a
// warning naming `owner`); anything else gives an empty reference. `out` is
// replaced. True when at least one key was read.
bool sound_ref_parse(const Json &json, SoundRef *out, const char *owner = nullptr);
void sound_ref_free(SoundRef *ref);

// Reads an ambience set from an object ("fire", "submerged", "environment"
// with its bands and times). `out` is reset first; false when `json` is not
// an object (then `out` stays empty). `owner` names the definition in warnings.
bool ambience_sounds_parse(const Json &json, AmbienceSounds *out, const char *owner = nullptr);
void ambience_sounds_free(AmbienceSounds *set);

// The leaf that plays in `band` at `time`: the first present one of (band,
// time), (band, any) and, for high altitude (falling back to surface) and deep
// underground (falling back to underground), (fallback, time), (fallback,
// any). Null when none is present or the indices are out of range.
const AmbienceLeaf *ambience_sounds_leaf(const AmbienceSounds *set, int band, int time);
