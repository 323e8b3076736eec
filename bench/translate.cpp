// Translation and module build cost against code size: for the demo and the
// generated programs of growing size, the translate child's time and peak
// memory ("kilnbrook-tcc --translate GAME GEN"), then the game module built
// from that gen folder by module_load (TinyCC in memory, compile and link) in
// a child of its own. The per-MiB columns and the growth ratios show how
// close to linear each cost is; the last lines show how much of the build
// goes into the declarations header every code file includes, which the
// build reads once.
//
//     out/bench/translate [NAME...]     (demo gen256k gen1m gen2m)
#include <dirent.h>
#include <math.h>
#include <libtcc.h>
#include <sys/mman.h>

#include "bench/benchutil.h"
#include "recomp/le.h"
#include "runtime/log.h"
#include "runtime/module_tcc.h"
#include "runtime/startup.h"

struct Row {
    const char *name;
    char game[1200], gen[1200], log[1200];
    double code_mib;
    long insns, funcs;
    double c_mib;
    int translate_runs, build_runs;
    double translate_s, translate_cpu_s;
    long translate_kib;
    double build_s, build_cpu_s;
    long build_kib;
    int code_files;
    double header_s;
};

// Every measurement runs in rounds over all programs, keeping each one's
// fastest run: the load of a busy machine then falls on all sizes alike
// rather than on whichever was measured at a bad moment.
enum { ROUNDS = 3 };

static double code_mib(const char *exe) {
    char *bytes;
    size_t size;
    if (!read_file(exe, &bytes, &size)) bench_die("cannot read %s (build it first: bash bench/run.sh)", exe);
    LeImage image;
    le_load(&image, (const uint8_t *)bytes, size, 0);
    uint64_t code = 0;
    for (int32_t i = 0; i < image.object_count; i++)
        if (image.objects[i].flags & 4) code += image.objects[i].size;
    le_free(&image);
    free(bytes);
    return (double)code / (1 << 20);
}

static double c_mib(const char *gen) {
    DIR *d = opendir(gen);
    if (!d) bench_die("cannot open %s", gen);
    uint64_t total = 0;
    char path[2048];
    for (struct dirent *e; (e = readdir(d));) {
        size_t n = strlen(e->d_name);
        if (n < 3 || strcmp(e->d_name + n - 2, ".c") != 0) continue;
        snprintf(path, sizeof path, "%s/%s", gen, e->d_name);
        struct stat st;
        if (stat(path, &st) == 0) total += (uint64_t)st.st_size;
    }
    closedir(d);
    return (double)total / (1 << 20);
}

// "analysis: N instructions, M functions" from the child's output.
static void read_counts(const char *log, Row *row) {
    char *text;
    size_t size;
    row->insns = row->funcs = 0;
    if (!read_file(log, &text, &size)) return;
    const char *p = strstr(text, "analysis: ");
    if (p) sscanf(p, "analysis: %ld instructions, %ld functions", &row->insns, &row->funcs);
    free(text);
}

static void translate(const char *exe, Row *row) {
    const char *argv[] = {exe, "--translate", row->game, row->gen, nullptr};
    bench_remove_tree(row->gen);
    unlink(row->log);
    ChildRun r = bench_spawn_ok(argv, row->log);
    if (!row->translate_runs || r.wall_s < row->translate_s) row->translate_s = r.wall_s;
    if (!row->translate_runs || r.cpu_s < row->translate_cpu_s) row->translate_cpu_s = r.cpu_s;
    if (r.peak_kib > row->translate_kib) row->translate_kib = r.peak_kib;
    row->translate_runs++;
}

// module_load in a forked child: its state is never freed, and the child's
// peak memory is the build's alone. The child reports its own timing.
static void build(Row *row) {
    const char *gen = row->gen, *log = row->log;
    double *shared = (double *)mmap(nullptr, sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) bench_die("mmap: %s", strerror(errno));
    {
        fflush(stdout);
        pid_t pid = fork();
        if (pid < 0) bench_die("fork: %s", strerror(errno));
        if (pid == 0) {
            int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            opt_headless = true;
            log_level = LOG_WARN;
            module_tcc_dir = KLB_BINARY_DIR "/tcc";
            uint64_t start = host_time_us();
            GameModule *m = module_load(gen);
            *shared = (double)(host_time_us() - start) / 1e6;
            _exit(m && m->func_count ? 0 : 3);
        }
        int status;
        struct rusage ru;
        while (wait4(pid, &status, 0, &ru) < 0)
            if (errno != EINTR) bench_die("wait: %s", strerror(errno));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench_die("building %s failed; see %s", gen, log);
        double cpu_s = tv_s(ru.ru_utime) + tv_s(ru.ru_stime);
        if (!row->build_runs || *shared < row->build_s) row->build_s = *shared;
        if (!row->build_runs || cpu_s < row->build_cpu_s) row->build_cpu_s = cpu_s;
        if (ru.ru_maxrss > row->build_kib) row->build_kib = ru.ru_maxrss;
        row->build_runs++;
    }
    munmap(shared, sizeof(double));
}

static void quiet(void *, const char *) {}

// The share of the build spent on the declarations every code file
// includes: TinyCC compiling a unit of only '#include "funcs.h"' with the
// module build's options, once, as the build reads it.
static void header_cost(const char *gen, Row *row) {
    char path[1400];
    row->code_files = 0;
    for (;; row->code_files++) {
        snprintf(path, sizeof path, "%s/code_%03d.c", gen, row->code_files);
        if (access(path, R_OK) != 0) break;
    }
    TCCState *s = tcc_new();
    tcc_set_error_func(s, nullptr, quiet);
    tcc_set_lib_path(s, KLB_BINARY_DIR "/tcc");
    tcc_set_options(s, "-nostdinc -nostdlib -w");
    tcc_set_output_type(s, TCC_OUTPUT_MEMORY);
    tcc_add_sysinclude_path(s, KLB_BINARY_DIR "/tcc/include");
    tcc_add_include_path(s, KLB_BINARY_DIR "/tcc/runtime");
    tcc_add_include_path(s, gen);
    tcc_define_symbol(s, "KLB_IMAGE_FILE", "1");
    char base[32];
    snprintf(base, sizeof base, "%#llxULL", (unsigned long long)GUEST_BASE);
    tcc_define_symbol(s, "GUEST_BASE", base);
    uint64_t start = host_time_us();
    if (tcc_compile_string(s, "#include \"funcs.h\"\n") < 0) bench_die("TinyCC cannot compile %s/funcs.h", gen);
    row->header_s = (double)(host_time_us() - start) / 1e6;
    tcc_delete(s);
}

static void print_table(const Row *rows, int count) {
    printf("\nTranslation (--translate) and module build (module_load: TinyCC compile and link in memory)\n");
    printf("best of the runs in brackets, taken in rounds over all programs;\n");
    printf("cpu = user + system time of the child; peak = its peak resident MiB\n\n");
    printf("%-8s %8s %7s %6s %6s | %9s %6s %6s %6s %6s | %9s %6s %6s %6s\n", "program", "code KiB", "insns",
           "funcs", "C MiB", "transl s", "cpu s", "cpu/MiB", "peak", "pk/MiB", "build s", "cpu s", "cpu/MiB",
           "peak");
    for (int i = 0; i < count; i++) {
        const Row &r = rows[i];
        printf("%-8s %8.1f %7ld %6ld %6.1f | %6.3f(%d) %6.3f %7.2f %6.0f %6.0f | %6.3f(%d) %6.3f %7.2f %6.0f\n",
               r.name, r.code_mib * 1024, r.insns, r.funcs, r.c_mib, r.translate_s, r.translate_runs,
               r.translate_cpu_s, r.translate_cpu_s / r.code_mib, r.translate_kib / 1024.0,
               r.translate_kib / 1024.0 / r.code_mib, r.build_s, r.build_runs, r.build_cpu_s,
               r.build_cpu_s / r.code_mib, r.build_kib / 1024.0);
    }
    // Growth against the smallest generated program: a linear cost grows
    // as the code does.
    const Row *base = nullptr;
    for (int i = 0; i < count; i++)
        if (strcmp(rows[i].name, "demo") != 0 && (!base || rows[i].code_mib < base->code_mib)) base = &rows[i];
    if (!base) return;
    printf("\ngrowth against %s in cpu time and peak memory (linear = cost ratio / code ratio; 1.00 is linear;\n"
           "per 2x = the same for each doubling of the code)\n",
           base->name);
    printf("%-8s %7s | %9s %7s %7s | %7s %7s | %9s %7s %7s\n", "program", "code x", "transl x", "linear", "per 2x",
           "peak x", "linear", "build x", "linear", "per 2x");
    for (int i = 0; i < count; i++) {
        const Row &r = rows[i];
        if (&r == base || strcmp(r.name, "demo") == 0) continue;
        double code = r.code_mib / base->code_mib, t = r.translate_cpu_s / base->translate_cpu_s;
        double peak = (double)r.translate_kib / base->translate_kib, b = r.build_cpu_s / base->build_cpu_s;
        double doublings = log2(code);
        printf("%-8s %7.2f | %9.2f %7.2f %7.2f | %7.2f %7.2f | %9.2f %7.2f %7.2f\n", r.name, code, t, t / code,
               pow(t / code, 1 / doublings), peak, peak / code, b, b / code, pow(b / code, 1 / doublings));
    }
    // The translation's peak less what the process holds for any program
    // (the demo's peak): what the code itself costs.
    const Row *demo = nullptr;
    for (int i = 0; i < count; i++)
        if (!strcmp(rows[i].name, "demo")) demo = &rows[i];
    if (demo) {
        printf("\ntranslation peak above the demo's %.0f MiB, per MiB of code\n", demo->translate_kib / 1024.0);
        for (int i = 0; i < count; i++) {
            const Row &r = rows[i];
            if (&r == demo) continue;
            printf("%-8s %6.0f MiB/MiB\n", r.name, (r.translate_kib - demo->translate_kib) / 1024.0 / r.code_mib);
        }
    }
    printf("\nthe build's time on funcs.h, which every code file includes (TinyCC on that header alone, once)\n");
    for (int i = 0; i < count; i++) {
        const Row &r = rows[i];
        printf("%-8s %4d files: funcs.h %.3f s of %.3f s (%.0f %%)\n", r.name, r.code_files, r.header_s, r.build_s,
               100 * r.header_s / r.build_s);
    }
}

int main(int argc, char **argv) {
    const char *root = bench_tmp_root("translate");
    const char *exe = bench_resource_folder(root);
    static Row rows[sizeof BENCH_PROGRAMS / sizeof BENCH_PROGRAMS[0]];
    int count = 0;
    for (const BenchProgram &p : BENCH_PROGRAMS) {
        bool wanted = argc < 2;
        for (int i = 1; i < argc; i++) wanted |= strcmp(argv[i], p.name) == 0;
        if (!wanted) continue;
        char from[1024], config[1024];
        snprintf(from, sizeof from, "%s/%s", KLB_BINARY_DIR, p.exe);
        if (p.config) snprintf(config, sizeof config, "%s/%s", KLB_BINARY_DIR, p.config);
        Row *row = &rows[count++];
        row->name = p.name;
        snprintf(row->game, sizeof row->game, "%s", bench_game(root, p.name, from, p.config ? config : nullptr));
        snprintf(row->gen, sizeof row->gen, "%s/gen-%s", root, p.name);
        snprintf(row->log, sizeof row->log, "%s/%s.log", root, p.name);
        row->code_mib = code_mib(from);
    }
    for (int round = 0; round < ROUNDS; round++)
        for (int i = 0; i < count; i++) {
            Row *row = &rows[i];
            fprintf(stderr, "round %d of %d: %s\n", round + 1, ROUNDS, row->name);
            translate(exe, row);
            build(row);
        }
    for (int i = 0; i < count; i++) {
        read_counts(rows[i].log, &rows[i]);
        rows[i].c_mib = c_mib(rows[i].gen);
        header_cost(rows[i].gen, &rows[i]);
    }
    print_table(rows, count);
    bench_remove_tree(root);
    return 0;
}
