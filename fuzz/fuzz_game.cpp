// The whole recompiler on any LE file, as it meets the user's H2.EXE: load,
// discovery from the entry and the fixups, flag liveness and the C text of
// every function found. Each step ends in its result or in a refusal through
// rc_fatal; never in a crash.
#include <string.h>

#include "fuzz/fuzz.h"
#include "fuzz/release.h"
#include "recomp/an.h"
#include "recomp/le.h"

struct Run {
    LeImage image;
    Analysis an;
    Prog prog;
    const uint8_t *file;
    size_t size;
    size_t generated;
};

static void load(void *arg) {
    Run *r = (Run *)arg;
    le_load(&r->image, r->file, r->size, 0);
}

static void discover(void *arg) {
    Run *r = (Run *)arg;
    an_init_le(&r->an, &r->image);
    an_run(&r->an, nullptr, 0, nullptr, 0);
    prog_init(&r->prog, &r->an, nullptr, 0, 0, "f_");
    prog_solve(&r->prog, 1);
}

static void generate(void *arg) {
    Run *r = (Run *)arg;
    uint32_t entry = r->prog.function_list[r->generated];
    uint32_t unsupported = 0;
    fuzz_check_function(prog_generate(&r->prog, entry, &unsupported), entry);
}

// The code a walk can go through: executable bytes outside zero fill, where
// every walk stops.
static uint64_t walkable_code(const LeImage *image) {
    uint64_t code = 0;
    for (int32_t k = 0; k < image->object_count; k++) {
        const LeObject *o = &image->objects[k];
        if (!(o->flags & LE_OBJ_EXEC)) continue;
        uint64_t zeros = 0;
        for (uint32_t i = 0; i < o->size; i++) {
            if (o->data[i]) {
                code += zeros < AN_ZERO_RUN ? zeros + 1 : 1;
                zeros = 0;
            } else {
                zeros++;
            }
        }
        code += zeros < AN_ZERO_RUN ? zeros : 0;
    }
    return code;
}

// Discovery holds an instruction for every few bytes it walks, and a page
// of code may fill many pages of an object.
static const uint64_t CODE_MAX = 256u << 10;

// Every fixup into code is a candidate entry, and a candidate's walk may run
// through all the code before it is refused: discovery takes time in
// proportion to both. Real executables have their code in instructions and
// few refused candidates; images whose product is larger only cost time.
static const uint64_t WALK_MAX = 1u << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (fuzz_le_declared_size(data, size) > FUZZ_LE_DECLARED_MAX) return -1;
    static Run r;
    r = Run{};
    uint8_t *file = (uint8_t *)malloc(size ? size : 1);
    memcpy(file, data, size);
    r.file = file;
    r.size = size;
    uint64_t code = 0;
    if (!fuzz_trap(load, &r) && (code = walkable_code(&r.image)) <= CODE_MAX &&
        (r.image.fixup_count + 1) * code <= WALK_MAX && !fuzz_trap(discover, &r)) {
        for (r.generated = 0; r.generated < r.prog.function_count; r.generated++)
            if (fuzz_trap(generate, &r)) break;
    }
    prog_free(&r.prog);
    analysis_free(&r.an);
    le_free(&r.image);
    arena_reset();
    free(file);
    return 0;
}
