// The translated timer game of tests/fixtures/irq_game.asm: translation into
// a gen folder, an in-memory TinyCC build against the runtime's own entry
// points, and the start of its guest thread. Shared by its test and its bench.
#ifndef KLB_TEST_IRQ_GAME_H
#define KLB_TEST_IRQ_GAME_H

#include <libtcc.h>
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
#include "runtime/ports.h"
#include "tests/testutil.h"


inline std::string irq_game_file(const char *ext) { return read_text(binary_path((std::string("fixtures/irq_game") + ext).c_str())); }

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

inline std::string irq_game_messages;
inline void irq_game_on_message(void *, const char *msg) { irq_game_messages += std::string(msg) + "\n"; }

// The gen folder compiled in memory with the runtime's own entry points bound
// (the C library functions only as far as this game needs them).
inline const GameModule *irq_game_build(const std::string &gen, TCCState **state) {
    TCCState *s = tcc_new();
    *state = s;
    tcc_set_error_func(s, nullptr, irq_game_on_message);
    tcc_set_options(s, "-nostdinc -nostdlib");
    tcc_set_output_type(s, TCC_OUTPUT_MEMORY);
    tcc_add_sysinclude_path(s, KLB_TCC_SYS_INCLUDE);
    tcc_add_include_path(s, source_path("tcc/runtime").c_str());
    tcc_add_include_path(s, gen.c_str());
    char base[32];
    snprintf(base, sizeof base, "0x%llxULL", (unsigned long long)GUEST_BASE);
    tcc_define_symbol(s, "GUEST_BASE", base);
    tcc_define_symbol(s, "KLB_IMAGE_FILE", "1");
    if (tcc_add_file(s, source_path("tcc/lib/builtin.c").c_str()) != 0) return nullptr;
    std::string mk = read_text(gen + "/files.mk");
    size_t at = mk.find("GEN_FILES := ");
    if (at == std::string::npos) return nullptr;
    std::string list = mk.substr(at + 13, mk.find('\n', at) - at - 13);
    for (size_t p = 0; p < list.size();) {
        size_t q = list.find(' ', p);
        if (q == std::string::npos) q = list.size();
        if (tcc_add_file(s, (gen + "/" + list.substr(p, q - p)).c_str()) != 0) return nullptr;
        p = q + 1;
    }
    struct Sym {
        const char *name;
        const void *addr;
    } syms[] = {
        {"cpu", &cpu}, {"log_level", &log_level}, {"rt_irq_pending", (const void *)&rt_irq_pending},
        {"rt_shadow", rt_shadow}, {"rt_shadow_top", &rt_shadow_top},
        {"rt_bad_jump", (const void *)rt_bad_jump}, {"rt_bad_ret", (const void *)rt_bad_ret},
        {"rt_call", (const void *)rt_call}, {"rt_cli", (const void *)rt_cli}, {"rt_div0", (const void *)rt_div0},
        {"rt_ds_warning", (const void *)rt_ds_warning}, {"rt_fallthrough", (const void *)rt_fallthrough},
        {"rt_hlt", (const void *)rt_hlt}, {"rt_in8", (const void *)rt_in8}, {"rt_in16", (const void *)rt_in16},
        {"rt_in32", (const void *)rt_in32}, {"rt_int", (const void *)rt_int}, {"rt_int_rm", (const void *)rt_int_rm},
        {"rt_jump", (const void *)rt_jump}, {"rt_load_seg", (const void *)rt_load_seg},
        {"rt_log", (const void *)rt_log}, {"rt_out8", (const void *)rt_out8}, {"rt_out16", (const void *)rt_out16},
        {"rt_out32", (const void *)rt_out32}, {"rt_ret_mismatch", (const void *)rt_ret_mismatch},
        {"rt_service_irq", (const void *)rt_service_irq}, {"rt_special", (const void *)rt_special},
        {"rt_sti", (const void *)rt_sti}, {"rt_unimpl", (const void *)rt_unimpl},
        {"rt_register_cb", (const void *)rt_register_cb}, {"fatal", (const void *)fatal},
        {"memcpy", (const void *)memcpy}, {"memmove", (const void *)memmove}, {"memset", (const void *)memset},
    };
    for (const Sym &y : syms) tcc_add_symbol(s, y.name, y.addr);
    if (tcc_relocate(s, TCC_RELOCATE_AUTO) < 0) return nullptr;
    return (const GameModule *)tcc_get_symbol(s, "game_module");
}

// Places the image with the game's tick goal, builds the function map, the
// DPMI host and the timers, and starts the game on its guest thread.
inline void irq_game_start(const GameModule *gm, const std::string &image, uint32_t tick_goal) {
    guest_mem_init();
    for (int i = 0; i < gm->object_count; i++) {
        const ImageObject &ob = gm->objects[i];
        guest_mem_load(ob.base, ob.size, image.data() + ob.offset);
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
