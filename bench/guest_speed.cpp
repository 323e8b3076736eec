// Guest speed on compute kernels (bench/kernel.c), side by side:
//   tcc     the translated kernel, game module built by TinyCC (module_load)
//   gcc     the same gen folder built by gcc -O2 as gcc/game.so (module_load)
//   native  the same C source built for x86-64 by gcc -O2 (the limit)
//   unicorn the same LE code run by Unicorn (what an emulator would do)
// Each translated kernel is called directly through the function map, with
// its arguments on the guest stack, not through the game's start-up. Times
// are the best of up to three runs; the ratios are against native. A kernel
// whose translation holds unsupported instructions is reported missing.
//
//     out/bench/guest_speed
#include <dlfcn.h>

#include "bench/benchutil.h"
#include "cpu.h"
#include "runtime/dispatch.h"
#include "runtime/dpmi.h"
#include "runtime/log.h"
#include "runtime/module_tcc.h"
#include "runtime/startup.h"

#ifdef KLB_HAVE_UNICORN
#include <unicorn/unicorn.h>
#endif

extern "C" {
uint32_t k_crc32(uint32_t seed, uint32_t rounds);
uint32_t k_sort(uint32_t seed, uint32_t rounds);
uint32_t k_mandel(uint32_t size, uint32_t limit);
}

struct Kernel {
    const char *name;
    const char *symbol;
    uint32_t a, b;
    uint32_t (*native)(uint32_t, uint32_t);
    bool x87;  // Unicorn's 80-bit registers may round otherwise
};

static const Kernel KERNELS[] = {
    {"crc32 64 KiB x48 (integer)", "k_crc32", 1, 48, k_crc32, false},
    {"sort 64 Ki keys x8 (integer)", "k_sort", 2, 8, k_sort, false},
    {"mandelbrot 256x256 (x87)", "k_mandel", 256, 512, k_mandel, true},
};

enum { ENGINES = 4, E_TCC = 0, E_GCC, E_NATIVE, E_UNICORN };
static const char *const ENGINE_NAMES[ENGINES] = {"tcc", "gcc -O2 .so", "native -O2", "unicorn"};

// The return address the runtime pushes for a call of its own.
static const uint32_t RET_MARK = MAGIC_UNUSED_BASE;

struct Cell {
    bool ran;
    const char *missing;  // why the column has no figure
    double seconds;
    uint32_t result;
};

static uint32_t map_symbol(const char *map, const char *name) {
    char *text;
    size_t size;
    if (!read_file(map, &text, &size)) bench_die("cannot read %s", map);
    char want[128];
    snprintf(want, sizeof want, " %s\n", name);
    const char *p = strstr(text, want);
    if (!p || p - text < 8) bench_die("%s not in %s", name, map);
    uint32_t address = (uint32_t)strtoul(p - 8, nullptr, 16);
    free(text);
    return address;
}

// --- the translation ---

static char *gen_text(const char *gen) {
    StrBuf all = {};
    for (int i = 0;; i++) {
        char path[1400];
        snprintf(path, sizeof path, "%s/code_%03d.c", gen, i);
        char *text;
        size_t size;
        if (!read_file(path, &text, &size)) break;
        buf_addn(&all, text, size);
        free(text);
    }
    if (!all.data) bench_die("no generated code in %s", gen);
    return all.data;
}

// The first unsupported instruction in the translated function at address or
// in a function it calls, or none.
static const char *unsupported(const char *text, uint32_t address, int depth) {
    char head[64];
    snprintf(head, sizeof head, "void f_%08x_orig(void)\n", address);
    const char *body = strstr(text, head);
    if (!body) return nullptr;
    const char *end = strstr(body, "\n}\n");
    if (!end) end = body + strlen(body);
    const char *u = strstr(body, "rt_unimpl(");
    if (u && u < end) {
        static char why[160];
        const char *q = strchr(u, '"');
        size_t n = q ? strcspn(q + 1, "\"") : 0;
        snprintf(why, sizeof why, "%.*s", (int)(n < 100 ? n : 100), q ? q + 1 : "");
        return why;
    }
    if (depth > 4) return nullptr;
    for (const char *c = body; (c = strstr(c, "CALL(f_")) && c < end; c += 7) {
        const char *why = unsupported(text, (uint32_t)strtoul(c + 7, nullptr, 16), depth + 1);
        if (why) return why;
    }
    return nullptr;
}

static char *mk_files(const char *gen) {
    char path[1400];
    snprintf(path, sizeof path, "%s/files.mk", gen);
    char *mk;
    size_t size;
    if (!read_file(path, &mk, &size)) bench_die("cannot read %s", path);
    const char *p = strstr(mk, "GEN_FILES := ");
    if (!p) bench_die("%s names no sources", path);
    p += strlen("GEN_FILES := ");
    char *files = xstrdup(p);
    files[strcspn(files, "\r\n")] = 0;
    free(mk);
    return files;
}

// gen/gcc/game.so from the gen folder's sources, stamped as built from them.
static double build_gcc(const char *gen, const char *log) {
    char *files = mk_files(gen);
    static char args[64][1400];
    const char *argv[80];
    int n = 0;
    static const char *const flags[] = {"gcc", "-O2", "-shared", "-fPIC", "-w", "-fno-strict-aliasing"};
    for (const char *opt : flags) argv[n++] = opt;
    snprintf(args[0], sizeof args[0], "-I%s/tcc/runtime", KLB_BINARY_DIR);
    snprintf(args[1], sizeof args[1], "-I%s", gen);
    snprintf(args[2], sizeof args[2], "-DGUEST_BASE=%#llxULL", (unsigned long long)GUEST_BASE);
    snprintf(args[3], sizeof args[3], "%s/gcc/game.so", gen);
    argv[n++] = args[0];
    argv[n++] = args[1];
    argv[n++] = args[2];
    argv[n++] = "-DKLB_IMAGE_FILE=1";
    argv[n++] = "-o";
    argv[n++] = args[3];
    int a = 4;
    for (char *name = strtok(files, " "); name; name = strtok(nullptr, " ")) {
        if (a == 64 || n == 78) bench_die("too many sources in %s", gen);
        snprintf(args[a], sizeof args[a], "%s/%s", gen, name);
        argv[n++] = args[a++];
    }
    argv[n] = nullptr;
    char path[1400];
    snprintf(path, sizeof path, "%s/gcc", gen);
    bench_mkdir(path);
    ChildRun r = bench_spawn_ok(argv, log);
    free(files);
    // The module loader takes the shared object only when it was built from
    // the gen folder's current sources.
    static const char stamp[] = "bench\n";
    snprintf(path, sizeof path, "%s/source.txt", gen);
    bench_write(path, stamp, sizeof stamp - 1);
    snprintf(path, sizeof path, "%s/gcc/built.txt", gen);
    bench_write(path, stamp, sizeof stamp - 1);
    return r.wall_s;
}

static GameModule load_module(const char *gen, bool want_so) {
    GameModule m = *module_load(gen);
    Dl_info info;
    bool from_so = dladdr((const void *)m.funcs[0].fn, &info) && info.dli_fname && strstr(info.dli_fname, "game.so");
    if (from_so != want_so) bench_die("%s: the module did not come from %s", gen, want_so ? "game.so" : "TinyCC");
    return m;
}

// --- running a kernel ---

static uint32_t guest_run(const GameModule *m, uint32_t fn, uint32_t a, uint32_t b) {
    guest_cpu_reset(0x10, m->esp);
    PUSH32(b);
    PUSH32(a);
    PUSH32(RET_MARK);
    rt_shadow_top = 0;
    guest_call_checked(fn, RET_MARK);
    return EAX;
}

#ifdef KLB_HAVE_UNICORN
static uc_engine *uc;

// Unicorn sees the very guest memory the translated code runs in.
static void unicorn_init(const GameModule *m) {
    if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc) != UC_ERR_OK) bench_die("cannot open Unicorn");
    for (int i = 0; i < m->object_count; i++) {
        uint32_t lo = m->objects[i].base & ~0xFFFu;
        uint32_t hi = (m->objects[i].base + m->objects[i].size + 0xFFFu) & ~0xFFFu;
        mem_commit(lo, hi - lo);
        uc_err e = uc_mem_map_ptr(uc, lo, hi - lo, UC_PROT_ALL, (void *)(uintptr_t)(GUEST_BASE + lo));
        if (e != UC_ERR_OK) bench_die("Unicorn cannot map %#x+%#x: %s", lo, hi - lo, uc_strerror(e));
    }
}

static uint32_t unicorn_run(const GameModule *m, uint32_t fn, uint32_t a, uint32_t b) {
    uint32_t esp = m->esp - 12;
    WD(esp, RET_MARK);
    WD(esp + 4, a);
    WD(esp + 8, b);
    uc_reg_write(uc, UC_X86_REG_ESP, &esp);
    // A fresh x87 like the translated runs get: empty stack, 64-bit precision.
    uint32_t fcw = 0x37F, fsw = 0, ftag = 0xFFFF;
    uc_reg_write(uc, UC_X86_REG_FPCW, &fcw);
    uc_reg_write(uc, UC_X86_REG_FPSW, &fsw);
    uc_reg_write(uc, UC_X86_REG_FPTAG, &ftag);
    uc_err e = uc_emu_start(uc, fn, RET_MARK, 0, 0);
    if (e != UC_ERR_OK) bench_die("Unicorn stopped at the kernel at %#x: %s", fn, uc_strerror(e));
    uint32_t eax;
    uc_reg_read(uc, UC_X86_REG_EAX, &eax);
    return eax;
}
#endif

// Best of up to three runs, fewer once the runs add up to three seconds.
static void measure(Cell *cell, int engine, const GameModule *m, uint32_t fn, const Kernel &k) {
    double spent = 0;
    for (int run = 0; run < 3 && spent < 3.0; run++) {
        uint64_t start = host_time_us();
        uint32_t r;
        if (engine == E_NATIVE) r = k.native(k.a, k.b);
#ifdef KLB_HAVE_UNICORN
        else if (engine == E_UNICORN) r = unicorn_run(m, fn, k.a, k.b);
#endif
        else r = guest_run(m, fn, k.a, k.b);
        double s = (double)(host_time_us() - start) / 1e6;
        if (!cell->ran || s < cell->seconds) cell->seconds = s;
        if (cell->ran && r != cell->result)
            bench_die("%s under %s gave two results: %08x, %08x", k.name, ENGINE_NAMES[engine], cell->result, r);
        cell->result = r;
        cell->ran = true;
        spent += s;
    }
}

int main(void) {
    opt_headless = true;
    log_level = LOG_WARN;
    const char *root = bench_tmp_root("guest");
    const char *exe = bench_resource_folder(root);
    const char *game = bench_game(root, "kernel", KLB_BINARY_DIR "/bench/kernel.exe", nullptr);
    char gen_tcc[1200], gen_gcc[1200], log[1200];
    snprintf(gen_tcc, sizeof gen_tcc, "%s/gen-tcc", root);
    snprintf(gen_gcc, sizeof gen_gcc, "%s/gen-gcc", root);
    snprintf(log, sizeof log, "%s/guest.log", root);
    const char *gens[] = {gen_tcc, gen_gcc};
    for (const char *gen : gens) {
        const char *argv[] = {exe, "--translate", game, gen, nullptr};
        bench_spawn_ok(argv, log);
    }
    double gcc_s = build_gcc(gen_gcc, log);
    char *text = gen_text(gen_tcc);

    module_tcc_dir = KLB_BINARY_DIR "/tcc";
    uint64_t start = host_time_us();
    GameModule tcc = load_module(gen_tcc, false);
    double tcc_s = (double)(host_time_us() - start) / 1e6;
    GameModule so = load_module(gen_gcc, true);
    guest_mem_init();
    for (int i = 0; i < tcc.object_count; i++)
        guest_mem_load(tcc.objects[i].base, tcc.objects[i].size, tcc.data + tcc.objects[i].offset);
    dpmi_init();
#ifdef KLB_HAVE_UNICORN
    unicorn_init(&tcc);
#endif

    const int count = sizeof KERNELS / sizeof KERNELS[0];
    Cell cells[count][ENGINES] = {};
    for (int i = 0; i < count; i++) {
        const Kernel &k = KERNELS[i];
        uint32_t fn = map_symbol(KLB_BINARY_DIR "/bench/kernel.map", k.symbol);
        const char *why = unsupported(text, fn, 0);
        for (int e = 0; e < ENGINES; e++) {
            Cell *c = &cells[i][e];
            fprintf(stderr, "%s: %s...\n", k.name, ENGINE_NAMES[e]);
            if ((e == E_TCC || e == E_GCC) && why) {
                c->missing = "missing";
                continue;
            }
#ifndef KLB_HAVE_UNICORN
            if (e == E_UNICORN) {
                c->missing = "no Unicorn";
                continue;
            }
#endif
            const GameModule *m = e == E_GCC ? &so : &tcc;
            if (e == E_TCC || e == E_GCC) {
                dispatch_init(m->funcs, m->func_count, m->resume, m->resume_count);
                if (!find_guest_fn(fn)) bench_die("%s at %#x is not in the function map", k.symbol, fn);
            }
            measure(c, e, m, fn, k);
        }
        if (why) fprintf(stderr, "%s: translation has unsupported instructions (first: %s)\n", k.name, why);
    }

    printf("\nGuest speed: kernel time in ms (ratio to native), best of up to 3 runs\n");
    printf("module builds: TinyCC %.3f s in memory, gcc -O2 game.so %.3f s\n\n", tcc_s, gcc_s);
    printf("%-30s", "kernel");
    for (int e = 0; e < ENGINES; e++) printf(" %19s", ENGINE_NAMES[e]);
    printf("  results\n");
    for (int i = 0; i < count; i++) {
        printf("%-30s", KERNELS[i].name);
        const Cell &native = cells[i][E_NATIVE];
        for (int e = 0; e < ENGINES; e++) {
            const Cell &c = cells[i][e];
            char figure[64];
            if (c.missing) snprintf(figure, sizeof figure, "%s", c.missing);
            else snprintf(figure, sizeof figure, "%.1f (x%.1f)", c.seconds * 1e3, c.seconds / native.seconds);
            printf(" %19s", figure);
        }
        // Every engine must agree; on x87 work Unicorn may not, as the
        // translation keeps the registers as doubles where it has 80 bits.
        bool agree = true;
        for (int e = 0; e < ENGINES; e++)
            if (cells[i][e].ran && cells[i][e].result != native.result && !(KERNELS[i].x87 && e == E_UNICORN))
                agree = false;
        printf("  %s %08x", agree ? "agree" : "DIFFER", native.result);
        for (int e = 0; e < ENGINES; e++)
            if (cells[i][e].ran && cells[i][e].result != native.result)
                printf(" %s %08x%s", ENGINE_NAMES[e], cells[i][e].result,
                       KERNELS[i].x87 && e == E_UNICORN ? " (80-bit x87)" : "");
        printf("\n");
    }
    if (text) {
        for (int i = 0; i < count; i++) {
            const char *why = unsupported(text, map_symbol(KLB_BINARY_DIR "/bench/kernel.map", KERNELS[i].symbol), 0);
            if (why) printf("missing: %s is translated with unsupported instructions (first: %s)\n", KERNELS[i].name, why);
        }
    }
    free(text);
    bench_remove_tree(root);
    return 0;
}
