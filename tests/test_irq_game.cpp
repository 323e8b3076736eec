// A translated game against the real runtime: the timer reaches the game's
// own INT 8 handler at its HLT loop until IRQ0 is masked, and a hooked INT 21h
// that chains to the previous vector returns the DOS service's carry.
#include <gtest/gtest.h>
#include <libtcc.h>
#include <math.h>
#include <sys/stat.h>
#include <sys/wait.h>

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
#include "runtime/startup.h"
#include "tests/rtest.h"
#include "tests/testutil.h"

namespace {

std::string fixture(const char *ext) { return read_text(binary_path((std::string("fixtures/irq_game") + ext).c_str())); }

uint32_t sym(const char *name) {
    std::string map = fixture(".map");
    size_t at = map.find(std::string(" ") + name + "\n");
    EXPECT_NE(at, std::string::npos) << name;
    return at == std::string::npos ? 0 : (uint32_t)strtoul(map.substr(at - 8, 8).c_str(), nullptr, 16);
}

// Translates the fixture into a gen folder; the translation's own lines are returned.
std::string translate(const std::string &root) {
    std::string game = root + "/game", config = root + "/config", gen = root + "/gen";
    mkdir(game.c_str(), 0777);
    mkdir(config.c_str(), 0777);
    std::string exe = fixture(".exe");
    write_text(game + "/H2.EXE", exe);
    char digest[65];
    sha256_hex(exe.data(), exe.size(), digest);
    write_text(config + "/game.json", std::string("{\"sha256\": \"") + digest + "\", \"delta\": 0}");
    static std::string args[3];
    args[0] = game, args[1] = gen, args[2] = config;
    fflush(stdout);
    return catch_rc_fatal([](void *) { recomp_run(args[0].c_str(), args[1].c_str(), args[2].c_str()); }, nullptr);
}

std::string tcc_messages;
void on_tcc_message(void *, const char *msg) { tcc_messages += std::string(msg) + "\n"; }

// The gen folder compiled in memory with the runtime's own entry points bound.
const GameModule *build(const std::string &gen, TCCState **state) {
    TCCState *s = tcc_new();
    *state = s;
    tcc_set_error_func(s, nullptr, on_tcc_message);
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

struct Outcome {
    uint32_t ticks, at_mask, after_mask, hook_calls, dos_cf, dos_ax, bios_ticks, esp_at_end;
    bool pit_logged;
};

// Runs the game on its guest thread in a child process, where the reservation
// and the threads stay, until it says it is done.
Outcome run_game(const GameModule *gm, const std::string &image) {
    int fds[2];
    if (pipe(fds) != 0) abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        alarm(30);  // a game that never sees a tick waits forever
        Outcome o = {};
        opt_headless = true;
        log_level = LOG_INFO;
        std::string log = stderr_of([&] {
            guest_mem_init();
            for (int i = 0; i < gm->object_count; i++) {
                const ImageObject &ob = gm->objects[i];
                guest_mem_load(ob.base, ob.size, image.data() + ob.offset);
            }
            dispatch_init(gm->funcs, gm->func_count, gm->resume, gm->resume_count);
            dpmi_init();
            irq_init();
            guest_start(gm->entry, gm->esp);
            uint32_t done = sym("done");
            while (!__atomic_load_n((uint32_t *)(uintptr_t)(GUEST_BASE + done), __ATOMIC_ACQUIRE))
                host_sleep_us(1000);
        });
        o.ticks = RD(sym("ticks"));
        o.at_mask = RD(sym("at_mask"));
        o.after_mask = RD(sym("after_mask"));
        o.hook_calls = RD(sym("hook_calls"));
        o.dos_cf = RB(sym("dos_cf"));
        o.dos_ax = RW(sym("dos_ax"));
        o.bios_ticks = RD(0x46C);
        o.esp_at_end = RD(sym("esp_at_end"));
        o.pit_logged = log.find("[info] PIT channel 0 set to 100.0 Hz\n") != std::string::npos;
        if (write(fds[1], &o, sizeof o) != (ssize_t)sizeof o) _exit(2);
        fputs(log.c_str(), stderr);
        _exit(0);  // the timer threads live until the process ends
    }
    close(fds[1]);
    Outcome o = {};
    ssize_t got = read(fds[0], &o, sizeof o);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(got, (ssize_t)sizeof o);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return o;
}

}  // namespace

TEST(IrqGame, TimerTicksReachTheGameUntilMaskedAndAChainedDosCallKeepsItsCarry) {
    std::string root = test_tmpdir("irqgame");
    std::string err = translate(root);
    ASSERT_EQ(err, "");
    TCCState *s = nullptr;
    const GameModule *gm = build(root + "/gen", &s);
    ASSERT_NE(gm, nullptr) << tcc_messages;
    std::string image = read_text(root + "/gen/image.bin");
    Outcome o = run_game(gm, image);
    EXPECT_TRUE(o.pit_logged);
    EXPECT_GE(o.ticks, 20u);
    EXPECT_EQ(o.after_mask, o.at_mask) << "masked IRQ0 still counted";
    EXPECT_EQ(o.ticks, o.after_mask);
    EXPECT_EQ(o.bios_ticks, 0u) << "the game's handler replaces the BIOS tick";
    EXPECT_EQ(o.hook_calls, 1u);
    EXPECT_EQ(o.dos_cf, 1u);
    EXPECT_EQ(o.dos_ax, 6u);  // invalid handle
    EXPECT_EQ(o.esp_at_end, gm->esp - 4) << "every interrupt frame was popped";
    tcc_delete(s);
}
