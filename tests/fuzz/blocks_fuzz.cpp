// Block, shape and ambience definitions from arbitrary JSON text: whatever
// the document holds, parsing ends with a definition or none, never a crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "defs/blocks.h"
#include "defs/shapes.h"
#include "defs/sounds.h"
#include "engine/intern.h"
#include "engine/json.h"
#include "engine/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        logger_level_set(LOG_FATAL); // malformed values warn on every input
        return intern_init();
    }();
    if (!ready) return 0;
    Json doc;
    if (!json_parse(std::string_view((const char *)data, size), doc)) return 0;
    std::unique_ptr<BlockDef> block(blocks_parse("fuzz:block", "fuzz:blocks/block", doc));
    if (block) {
        for (int phase = 0; phase < 3; phase++)
            blocks_def_density(block.get(), phase);
        blocks_def_phase_at(block.get(), 288.15, 101325);
        blocks_def_phase_at(block.get(), block->melting_point, 0);
    }
    std::unique_ptr<ShapeDef> shape(shapes_parse("fuzz:shapes/shape", doc));
    AmbienceSounds ambience;
    ambience_sounds_parse(doc, &ambience, "fuzz");
    for (int band = 0; band < 5; band++)
        for (int time = 0; time < 4; time++)
            ambience_sounds_leaf(&ambience, band, time);
    SoundRef sound;
    sound_ref_parse(doc, &sound, "fuzz");
    return 0;
}
