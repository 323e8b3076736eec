// The translated timer game of tests/fixtures/irq_game.asm: translation into
// a gen folder, the module loader's in-memory build, and the start of its
// guest thread. Shared by its test and its bench.
#ifndef KLB_TEST_IRQ_GAME_H
#define KLB_TEST_IRQ_GAME_H

#include <string.h>
#include <sys/stat.h>

#include <string>

#include "module.h"
#include "recomp/recomp.h"
#include "recomp/sha256.h"
#include "recomp/util.h"
#include "runtime/dispatch.h"
#include "runtime/dpmi.h"
#include "runtime/host_posix.h"
#include "runtime/irq.h"
#include "runtime/log.h"
#include "runtime/module_tcc.h"
#include "runtime/ports.h"
#include "tests/testutil.h"

inline std::string irq_game_file(const char *ext) {
    return read_text(binary_path((std::string("fixtures/irq_game") + ext).c_str()));
}

// Guest address of a fixture symbol; 0 when the map lacks it.
inline uint32_t irq_game_sym(const char *name) {
    std::string map = irq_game_file(".map");
    size_t at = map.find(std::string(" ") + name + "\n");
    return at == std::string::npos ? 0 : (uint32_t)strtoul(map.substr(at - 8, 8).c_str(), nullptr, 16);
}

// Translates the fixture into a gen folder; the translation's own lines are returned.
inline std::string irq_game_translate(const std::string &root) {
    std::string game = root + "/game", config = root + "/config", gen = root + "/gen";
    mkdir(game.c_str(), 0777);
    mkdir(config.c_str(), 0777);
    std::string exe = irq_game_file(".exe");
    write_text(game + "/H2.EXE", exe);
    char digest[65];
    sha256_hex(exe.data(), exe.size(), digest);
    write_text(config + "/game.json", std::string("{\"sha256\": \"") + digest + "\", \"delta\": 0}");
    static std::string args[3];
    args[0] = game, args[1] = gen, args[2] = config;
    fflush(stdout);
    return catch_rc_fatal([](void *) { recomp_run(args[0].c_str(), args[1].c_str(), args[2].c_str()); }, nullptr);
}

// The gen folder built in memory by the module loader, against the exports table.
inline const GameModule *irq_game_build(const std::string &gen) {
    static std::string tcc = binary_path("tcc");
    module_tcc_dir = tcc.c_str();
    return module_load(gen.c_str());
}

// Places the image with the game's tick goal, builds the function map, the
// DPMI host and the timers, and starts the game on its guest thread.
inline void irq_game_start(const GameModule *gm, uint32_t tick_goal) {
    guest_mem_init();
    for (int i = 0; i < gm->object_count; i++) {
        const ImageObject &ob = gm->objects[i];
        guest_mem_load(ob.base, ob.size, gm->data + ob.offset);
    }
    WD(irq_game_sym("tick_goal"), tick_goal);
    dispatch_init(gm->funcs, gm->func_count, gm->resume, gm->resume_count);
    dpmi_init();
    irq_init();
    guest_start(gm->entry, gm->esp);
}

// A word of the running game, read and written from another thread.
inline uint32_t irq_game_word(const char *name) {
    return __atomic_load_n((uint32_t *)(uintptr_t)(GUEST_BASE + irq_game_sym(name)), __ATOMIC_ACQUIRE);
}
inline void irq_game_set_word(const char *name, uint32_t value) {
    __atomic_store_n((uint32_t *)(uintptr_t)(GUEST_BASE + irq_game_sym(name)), value, __ATOMIC_RELEASE);
}

#endif
