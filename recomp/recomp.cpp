// Runs in the translate child: every line printed here lands in the parent's
// log, so progress goes to standard output and doubts to standard error.
#include "recomp/recomp.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include "recomp/an.h"
#include "recomp/codegen.h"
#include "recomp/gen.h"
#include "recomp/json.h"
#include "recomp/le.h"
#include "recomp/sha256.h"
#include "recomp/util.h"

// Translates the game executable and its music drivers into C files. recomp_run works in a fixed
// order: the file's SHA-256 picks a JSON configuration, the image is loaded, checked, relocated
// and patched, and only then analysed, solved and written, because each stage uses the addresses
// and bytes the one before it settled. The drivers follow the game, and the module comes last
// since it needs the results of both. A failure in the game's own path ends the process, while a
// driver file that does not pass its checks is skipped with a warning.
int cmp_str(const void *a, const void *b) { return strcmp(*(const char *const *)a, *(const char *const *)b); }

char **list_dir(const char *path, size_t *out_count) {
    DIR *d = opendir(path);
    if (!d) rc_fatal("cannot open %s: %s", path, strerror(errno));
    size_t count = 0, cap = 16;
    char **names = (char **)xmalloc(cap * sizeof(char *));
    for (struct dirent *e; (e = readdir(d));) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        // Doubling works because cap starts at 16 and not at 0.
        if (count == cap) names = (char **)xrealloc(names, (cap *= 2) * sizeof(char *));
        names[count++] = xstrdup(e->d_name);
    }
    closedir(d);
    // readdir returns names in no set order. Sorting makes the searches that take the first match
    // give the same result on each run.
    qsort(names, count, sizeof(char *), cmp_str);
    *out_count = count;
    return names;
}

char *path_join(const char *dir, const char *name) {
    size_t n = strlen(dir);
    // Testing n > 0 first keeps dir[n - 1] inside the string.
    int sep = n > 0 && (dir[n - 1] == '/' || dir[n - 1] == '\\');
    // The 2 covers a separator and the NUL: "gen" and "a.c" need 3 + 3 + 2 = 8 bytes for
    // "gen/a.c".
    size_t len = n + strlen(name) + 2;
    char *path = (char *)xmalloc(len);
    snprintf(path, len, sep ? "%s%s" : "%s/%s", dir, name);
    return path;
}

// The exported runtime variables, which the generated code can bind by name.
static const char *const RUNTIME_VARIABLES[] = {
    "cpu", "log_level", "rt_irq_pending", "rt_shadow", "rt_shadow_top", "rt_revision", "rt_platform", "rt_arch",
    "video_custom_w", "video_custom_h", "video_dynamic_default", "opt_res", "opt_ui_scale", "opt_map_scale",
    "desktop_w", "desktop_h", "input_drag_percent", nullptr,
};
const char *const *recomp_runtime_names = RUNTIME_VARIABLES;

int recomp_runtime_name_ok(const char *name, const char *const *names) {
    // The name is pasted into C text, so anything but an identifier is refused
    // before the table is even consulted.
    if (!name || !((*name >= 'a' && *name <= 'z') || (*name >= 'A' && *name <= 'Z') || *name == '_')) return 0;
    for (const char *p = name; *p; p++)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_'))
            return 0;
    // A null list accepts no name at all.
    return names && str_in(name, names);
}

// ---------------------------------------------------------------------------
// The translation

static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Keeps the low 32 bits, so a negative number wraps: -4096 becomes 0xfffff000.
static uint32_t cfg_u32(const JsonValue *obj, const char *key) { return (uint32_t)json_int(json_get(obj, key)); }

// A missing key and a value of another kind both give nullptr, which the callers' loops treat as
// an empty list.
static const JsonValue *cfg_array(const JsonValue *cfg, const char *key) {
    const JsonValue *v = json_get(cfg, key);
    return v && v->kind == JSON_ARRAY ? v : nullptr;
}

// Gives an empty string rather than null for a missing or non-text node, so callers can measure or
// compare the result without a check.
static const char *cfg_text(const JsonValue *node) { return node && node->kind == JSON_STRING ? node->str : ""; }

// A relocation bound as the configuration writes it: a string's own text.
static char *cfg_as_written(const JsonValue *node) {
    if (node && node->kind == JSON_STRING) return af("%s", node->str);
    return af("%lld", (long long)json_int(node));
}

static char *find_h2(const char *game_dir) {
    size_t count;
    char **names = list_dir(game_dir, &count);
    char *path = nullptr;
    for (size_t i = 0; i < count; i++) {
        // The first match in byte order wins, so "H2.EXE" is preferred to "h2.exe" where both can
        // exist. The loop still runs to the end because every name has to be freed.
        if (!path && strlen(names[i]) == 6 && !strcasecmp(names[i], "h2.exe")) path = path_join(game_dir, names[i]);
        free(names[i]);
    }
    free(names);
    if (!path) rc_fatal("no H2.EXE in %s", game_dir);
    return path;
}

// The first configuration, in name order, whose "sha256" is the digest.
static JsonValue *find_config(const char *config_dir, const char *digest, char **out_name) {
    size_t count;
    char **names = list_dir(config_dir, &count);
    JsonValue *found = nullptr;
    for (size_t i = 0; i < count; i++) {
        size_t n = strlen(names[i]);
        // n > 4 keeps names[i] + n - 5 inside the name. Once a configuration is found, later files
        // are not even opened: a malformed file sorted before the match ends the process, one
        // sorted after it goes unnoticed.
        if (!found && n > 4 && !strcmp(names[i] + n - 5, ".json")) {
            char *path = path_join(config_dir, names[i]);
            char *text;
            size_t size;
            if (!read_file(path, &text, &size)) rc_fatal("cannot read %s: %s", path, strerror(errno));
            char msg[200];
            JsonValue *cfg = json_parse(text, msg, sizeof msg);
            free(text);
            if (!cfg) rc_fatal("%s: %s", path, msg);
            const JsonValue *sha = json_get(cfg, "sha256");
            if (sha && sha->kind == JSON_STRING && !strcmp(sha->str, digest)) {
                // The matching tree passes to the caller; the other trees are freed as soon as
                // their digest differs.
                found = cfg;
                *out_name = xstrdup(names[i]);
            } else json_free(cfg);
            free(path);
        }
        free(names[i]);
    }
    free(names);
    if (!found)
        rc_fatal("H2.EXE (sha256 %s) is not a supported version: this build has no version configuration for it in "
                 "%s; " RECOMP_CONFIG_FORMAT,
                 digest, config_dir);
    return found;
}

// Below 110000h the runtime keeps the DOS memory: the PSP and environment at
// 10000h, conventional memory, the BIOS data and the driver tables. An object
// placed there would be overwritten when the game starts.
enum : uint32_t { DOS_MEMORY_END = 0x110000 };

static void check_placement(const LeImage *le, uint32_t delta) {
    for (int i = 0; i < le->object_count; i++) {
        const LeObject *o = &le->objects[i];
        // An empty object counts as one byte, and the 64-bit sum keeps an end at the top of the
        // address space from wrapping: 0xfffff000 + 0x1000 gives 0x100000000. Only the message
        // uses this value.
        uint64_t end = (uint64_t)o->base + (o->size ? o->size : 1);
        // Testing the base is enough, because an object extends upwards: one that starts at
        // 0x110000 or above cannot reach below it.
        if (o->base < DOS_MEMORY_END)
            rc_fatal("object %u (%#x-%#llx with \"delta\" %#x) overlaps the DOS memory below %#x; the "
                     "configuration's \"delta\" must place the image above it",
                     o->number, o->base, (unsigned long long)end, delta, DOS_MEMORY_END);
    }
}

// Entries are applied in configuration order, each to the image as the previous ones left it, so
// reordering the list can change the result.
static void relocate(LeImage *le, const JsonValue *cfg) {
    const JsonValue *list = cfg_array(cfg, "relocate");
    for (uint64_t i = 0; list && i < list->count; i++) {
        const JsonValue *r = list->items[i];
        uint32_t start = cfg_u32(r, "start"), end = cfg_u32(r, "end"), scale = cfg_u32(r, "scale");
        uint32_t new_base = cfg_u32(r, "new_base");
        const JsonValue *s = json_get(r, "split");
        // "split" may be written as true or as a non-zero number; absent or of another kind, it
        // means no.
        int split = s && ((s->kind == JSON_BOOL && s->boolean) || (s->kind == JSON_NUMBER && s->number != 0));
        int pieces = 0, refs = 0;
        LeObject *o = le_relocate_range(le, start, end, scale, new_base, split, &pieces, &refs);
        printf("relocated %s-%s to 0x%x (%d pieces, %d references, x%s)\n", cfg_as_written(json_get(r, "start")),
               cfg_as_written(json_get(r, "end")), o->base, pieces, refs, cfg_as_written(json_get(r, "scale")));
        arena_reset();
    }
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each pair of digits makes one byte, high digit first, so "8b0F" gives 0x8b and 0x0f. The caller
// must provide room for strlen(text) / 2 bytes; the return value is that count.
static size_t hex_bytes(const char *text, uint8_t *out, uint32_t addr) {
    size_t n = strlen(text) / 2;
    for (size_t i = 0; i < n; i++) {
        int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) rc_fatal("fix at 0x%x has a character that is not a hexadecimal digit", addr);
        out[i] = (uint8_t)(hi << 4 | lo);
    }
    return n;
}

// Each fix states the bytes it expects to replace. They are compared with the image first, so a
// fix aimed at the wrong address or at a differently relocated image stops the run instead of
// damaging code.
static void apply_fixes(LeImage *le, const JsonValue *cfg) {
    const JsonValue *list = cfg_array(cfg, "fixes");
    for (uint64_t i = 0; list && i < list->count; i++) {
        const JsonValue *f = list->items[i];
        uint32_t addr = cfg_u32(f, "addr");
        const char *old_hex = cfg_text(json_get(f, "old")), *new_hex = cfg_text(json_get(f, "new"));
        // Equal lengths mean that nothing in the image moves, and that the byte count taken from
        // the old text also holds for the new one.
        if (strlen(old_hex) != strlen(new_hex)) rc_fatal("fix at 0x%x changes the length", addr);
        // The limit matches the buffers below: 129 / 2 rounds down to 64 bytes.
        if (strlen(old_hex) > 129) rc_fatal("fix at 0x%x is too long", addr);
        uint8_t old_bytes[64], new_bytes[64], have[64];
        size_t n = hex_bytes(old_hex, old_bytes, addr);
        hex_bytes(new_hex, new_bytes, addr);
        size_t got = le_read(le, addr, have, n);
        // The short read is tested first, so memcmp never looks at bytes of have that were not
        // filled.
        if (got < n || memcmp(have, old_bytes, n) != 0) {
            // Holds 64 bytes at two digits each plus the NUL.
            char shown[129];
            for (size_t k = 0; k < got; k++) snprintf(shown + 2 * k, 3, "%02x", have[k]);
            shown[2 * got] = 0;
            rc_fatal("fix at 0x%x expects %s, the image has %s", addr, old_hex, shown);
        }
        LeObject *o = le_object_at(le, addr);
        // The image itself is changed, so later fixes and the analysis see the new bytes.
        memcpy(o->data + (addr - o->base), new_bytes, n);
    }
}

static void number_list(const JsonValue *cfg, const char *key, U32Vec *out) {
    const JsonValue *list = cfg_array(cfg, key);
    for (uint64_t i = 0; list && i < list->count; i++) vec_push(out, (uint32_t)json_int(list->items[i]));
}

static void extra_entries(const JsonValue *cfg, U32Vec *out) {
    number_list(cfg, "extra_entries", out);
    const JsonValue *list = cfg_array(cfg, "extra_entry_ranges");
    for (uint64_t i = 0; list && i < list->count; i++) {
        const JsonValue *r = list->items[i];
        uint32_t start = cfg_u32(r, "start"), stride = cfg_u32(r, "stride");
        int64_t count = json_int(json_get(r, "count"));
        // A start of 0x1000 with stride 0x10 and count 3 adds 0x1000, 0x1010 and 0x1020. A count
        // of zero or less adds nothing.
        for (int64_t k = 0; k < count; k++) vec_push(out, start + (uint32_t)k * stride);
    }
}


// "runtime_imm": instruction address -> the variable replacing its immediate.
static void runtime_imms(const JsonValue *cfg, Analysis *an, U32Map *out) {
    const JsonValue *imm = json_get(cfg, "runtime_imm");
    if (!imm || imm->kind != JSON_OBJECT) return;
    for (uint64_t i = 0; i < imm->count; i++) {
        // Base 0 lets a key be written in decimal or with a 0x prefix.
        uint32_t addr = (uint32_t)strtoul(imm->keys[i], nullptr, 0);
        // This needs the finished analysis. The address must be the start of a decoded
        // instruction, since rd looks the variable up by exactly that address.
        if (!map_has(&an->insns, addr)) rc_fatal("runtime_imm address 0x%x is not a decoded instruction", addr);
        const char *name = cfg_text(imm->items[i]);
        if (!recomp_runtime_name_ok(name, recomp_runtime_names))
            rc_fatal("runtime_imm 0x%x: '%s' is not an exported runtime variable", addr, name);
        // The pointer leads into the configuration tree, so the tree has to live as long as the
        // map is used.
        map_put(out, addr, (void *)name);
    }
}

// Names of the "runtime_imm" variables, in configuration order.
static const char **runtime_imm_names(const JsonValue *cfg, size_t *count) {
    const JsonValue *imm = json_get(cfg, "runtime_imm");
    size_t n = imm && imm->kind == JSON_OBJECT ? imm->count : 0;
    // One extra slot keeps the allocation from being empty. The names point into the
    // configuration, and a variable bound at two addresses is listed twice.
    const char **names = (const char **)xmalloc((n + 1) * sizeof(char *));
    for (size_t i = 0; i < n; i++) names[i] = cfg_text(imm->items[i]);
    *count = n;
    return names;
}

// The function texts for the file writer, counting unsupported sites.
struct Generation {
    Prog *prog;
    uint32_t unsupported;
};

static const char *generated_text(void *ctx, uint32_t entry) {
    Generation *g = (Generation *)ctx;
    // The counter grows as texts are requested, so its total is final only once the writer has
    // returned.
    return prog_generate(g->prog, entry, &g->unsupported);
}

// Builds a little-endian word byte by byte, so p needs no alignment: bytes 34 12 give 0x1234.
static uint16_t u16_at(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// The translated music drivers: paths of their files and their driver names.
struct Drivers {
    // paths and names are parallel arrays of count entries.
    char **paths;
    char **names;
    size_t count;
};

static void add_driver(Drivers *d, char *path, const char *name) {
    d->paths = (char **)xrealloc(d->paths, (d->count + 1) * sizeof(char *));
    d->names = (char **)xrealloc(d->names, (d->count + 1) * sizeof(char *));
    // The path pointer is stored as it is and must stay valid, while the name is copied because
    // the caller builds it in a local buffer.
    d->paths[d->count] = path;
    d->names[d->count] = xstrdup(name);
    d->count++;
}

static void translate_driver(const char *out_dir, const char *path, Drivers *done) {
    char *data;
    size_t size;
    if (!read_file(path, &data, &size)) {
        fprintf(stderr, "warning: cannot read %s, its music is left out\n", path);
        return;
    }
    const char *base = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
    char name[64];
    size_t n = 0;
    // Keeps only letters and digits up to the first dot and lowers the letters, so the name fits
    // inside C identifiers: "SB-16.MDI" becomes "sb16". Different files can therefore end up with
    // the same name, which is checked below.
    for (const char *p = base; *p && *p != '.' && n < sizeof name - 1; p++)
        if ((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9')) name[n++] = *p;
        else if (*p >= 'A' && *p <= 'Z') name[n++] = (char)(*p + 32);
    name[n] = 0;
    // 294 is 0x126. The last header word read below sits at 0x124 and ends at 0x125, so this size
    // covers all the fixed offsets.
    if (size < 294 || (memcmp(data, "AIL3MDI", 7) != 0 && memcmp(data, "AIL3DIG", 7) != 0)) {
        fprintf(stderr, "warning: %s is not a Miles AIL 3 driver, its music is left out\n", path);
        free(data);
        return;
    }
    const uint8_t *bytes = (const uint8_t *)data;
    // The runtime calls the driver at this word; outside the file there is no code to call.
    uint16_t entry = u16_at(bytes + 0x34);
    if (entry >= size) {
        fprintf(stderr, "warning: %s has its entry 0x%x outside the file, its music is left out\n", path, entry);
        free(data);
        return;
    }
    // Two files of one driver name would write one driver file twice.
    for (size_t i = 0; i < done->count; i++)
        if (!strcmp(done->names[i], name)) {
            fprintf(stderr, "warning: %s has the driver name %s of an earlier driver, its music is left out\n", path,
                    name);
            free(data);
            return;
        }
    // Room for the main entry and the 14 words from 0x10A to 0x124 in steps of 2: 26 / 2 + 1 = 14.
    uint32_t entries[15];
    size_t count = 0;
    entries[count++] = entry;
    for (uint32_t off = 0x10A; off <= 0x124; off += 2) {
        // Table words below 0x130 or past the end of the file are left out without a warning; only
        // a bad main entry rejects the driver.
        uint16_t e = u16_at(bytes + off);
        if (e >= 0x130 && e < size) entries[count++] = e;
    }
    // Analyses live as long as the process: the generated text points into them.
    Analysis *an = (Analysis *)xcalloc(1, sizeof(Analysis));
    an_init_raw(an, bytes, size, 1);
    an_explore_merge(an, entries, count);
    Prog *prog = (Prog *)xcalloc(1, sizeof(Prog));
    // The driver name becomes part of the prefix, giving "d_sb16_" for sb16 against the game's
    // "f_". It is copied to the heap because prog outlives this call.
    prog_init(prog, an, nullptr, 0, 1, xstrdup(af("d_%s_", name)));
    prog_solve(prog, 1);
    Generation *gen = (Generation *)xcalloc(1, sizeof(Generation));
    gen->prog = prog;
    GenDriver d = {};
    d.name = name;
    d.file_name = base;
    d.data = bytes;
    d.size = size;
    d.funcs = prog->function_list;
    d.func_count = prog->function_count;
    d.text = generated_text;
    d.text_ctx = gen;
    char *written = gen_write_driver(out_dir, &d);
    printf("driver %s: %zu instructions, %zu functions, %d unsupported sites, %zu warnings\n", base,
           (size_t)an->insns.live, prog->function_count, (int)gen->unsupported, (size_t)an->warnings.count);
    // Registered only after its file was written, so the module lists no driver that was skipped.
    add_driver(done, written, name);
}

static void translate_drivers(const char *game_dir, const char *out_dir, const JsonValue *cfg, Drivers *done) {
    const JsonValue *list = cfg_array(cfg, "music_drivers");
    char *dir = find_file(game_dir, "DRIVERS");
    // Without a DRIVERS folder or a "music_drivers" list the loop does not run, and a listed file
    // that is not found is passed over.
    for (uint64_t i = 0; dir && list && i < list->count; i++) {
        char *path = find_file(dir, cfg_text(list->items[i]));
        if (path) translate_driver(out_dir, path, done);
        free(path);
    }
    free(dir);
}

// Return addresses of the calls of the game's setjmp routine.
static void resume_points(Analysis *an, uint32_t setjmp_addr, U32Vec *out) {
    // Zero stands for a configuration without a setjmp routine; the list then stays empty.
    if (!setjmp_addr) return;
    size_t count;
    // Sorted keys give the list in ascending address order, whatever order the map holds them in.
    uint32_t *addrs = map_sorted_keys(&an->insns, &count);
    for (size_t i = 0; i < count; i++) {
        const Insn *insn = (const Insn *)map_get(&an->insns, addrs[i]);
        // Only direct calls match, as the target must be an immediate. A 5-byte call at 0x1000
        // adds 0x1005, the address where execution continues after it.
        if (!strcmp(insn->mnemonic, "call") && insn->op_count > 0 && insn->ops[0].kind == OP_IMM &&
            (uint32_t)insn->ops[0].imm == setjmp_addr)
            vec_push(out, insn->addr + insn->size);
    }
    free(addrs);
}

void recomp_run(const char *game_dir, const char *out_dir, const char *config_dir) {
    double start = now_seconds();
    char *exe_path = find_h2(game_dir);
    char *exe;
    size_t exe_size;
    if (!read_file(exe_path, &exe, &exe_size)) rc_fatal("cannot read %s: %s", exe_path, strerror(errno));
    // 64 hexadecimal digits and the NUL.
    char digest[65];
    sha256_hex(exe, exe_size, digest);
    char *config_name;
    JsonValue *cfg = find_config(config_dir, digest, &config_name);
    printf("%s: matched %s\n", exe_path, config_name);

    LeImage le = {};
    uint32_t delta = cfg_u32(cfg, "delta");
    le_load(&le, (const uint8_t *)exe, exe_size, delta);
    check_placement(&le, delta);
    relocate(&le, cfg);
    // Runs after relocate, so the addresses in "fixes" are those of the relocated image.
    apply_fixes(&le, cfg);
    U32Vec extra = {}, noreturn = {};
    extra_entries(cfg, &extra);
    number_list(cfg, "noreturn", &noreturn);

    Analysis an = {};
    an_init_le(&an, &le);
    // The extra entries and the noreturn list must be complete before this call, as the analysis
    // takes both as input.
    an_run(&an, extra.items, extra.count, noreturn.items, noreturn.count);
    printf("analysis: %zu instructions, %zu functions, %zu jump tables (%zu warnings)\n", (size_t)an.insns.live,
           (size_t)an.funcs.live, (size_t)an.jump_tables.live, (size_t)an.warnings.count);

    Prog game;
    prog_init(&game, &an, noreturn.items, noreturn.count, 0, "f_");
    const JsonValue *sj = json_get(cfg, "setjmp");
    game.setjmp = sj ? (uint32_t)json_int(sj) : 0;
    // Checked against the functions found, because a wrong address would otherwise just match no
    // calls and leave the resume list empty without notice.
    if (game.setjmp && !map_has(&an.funcs, game.setjmp))
        rc_fatal("setjmp 0x%x is not a function the analysis found", game.setjmp);
    // Has to come after prog_init has set up game and before any text is generated, since rd
    // consults this map for each immediate.
    runtime_imms(cfg, &an, &game.runtime_imm);
    prog_solve(&game, 0);

    mkdir(out_dir, 0777);
    // The entries share their data pointers with the loaded image, so le must stay in place until
    // the files are written.
    GenObject *objects = (GenObject *)xcalloc((size_t)le.object_count + 1, sizeof(GenObject));
    for (int i = 0; i < le.object_count; i++)
        objects[i] = {le.objects[i].base, le.objects[i].size, le.objects[i].flags, le.objects[i].data};
    U32Vec resume = {};
    resume_points(&an, game.setjmp, &resume);
    size_t rejected_count;
    uint32_t *rejected = map_sorted_keys(&an.rejected, &rejected_count);
    const char **reasons = (const char **)xmalloc((rejected_count + 1) * sizeof(char *));
    // reasons follows the order of rejected, so both arrays are read with the same index.
    for (size_t i = 0; i < rejected_count; i++) reasons[i] = (const char *)map_get(&an.rejected, rejected[i]);

    // Much of g only borrows storage local to this function, such as digest, objects and gen, so
    // it must not be kept beyond this call.
    GenGame g = {};
    g.sha256 = digest;
    g.exe_fnv = gen_fnv1a64(exe, exe_size);
    g.entry = le_entry(&le);
    g.esp = le_initial_esp(&le);
    g.objects = objects;
    g.object_count = le.object_count;
    Generation gen = {&game, 0};
    g.funcs = game.function_list;
    g.func_count = game.function_count;
    g.text = generated_text;
    g.text_ctx = &gen;
    g.imm_names = runtime_imm_names(cfg, &g.imm_count);
    g.resume = resume.items;
    g.resume_count = resume.count;
    g.config = cfg;
    g.log = an.warnings.items;
    g.log_count = an.warnings.count;
    g.rejected = rejected;
    g.rejected_reasons = reasons;
    g.rejected_count = rejected_count;
    size_t code_files = gen_write_game(out_dir, &g);

    Drivers drivers = {};
    translate_drivers(game_dir, out_dir, cfg, &drivers);
    // Needs the number of code files from gen_write_game and the finished driver list, so it has
    // to come last.
    gen_write_module(out_dir, &g, code_files, drivers.paths, drivers.names, drivers.count);
    // The unsupported count here is the game's alone; each driver reported its own on its line.
    printf("wrote %zu C files, %zu functions, %d unsupported instruction sites, %.1fs\n", code_files, game.function_count,
           (int)gen.unsupported, now_seconds() - start);
}
