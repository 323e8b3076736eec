// The whole build runs in memory in one TinyCC state that is never deleted:
// the compiled code and data live in it for the rest of the process.
#include "runtime/module_tcc.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <libtcc.h>
#include <math.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "recomp/sha256.h"
#include "recomp/util.h"
#include "runtime/dispatch.h"
#include "runtime/dos.h"
#include "runtime/dospath.h"
#include "runtime/dpmi.h"
#include "runtime/dpmimem.h"
#include "runtime/host_posix.h"
#include "devices/dsmusic.h"
#include "devices/input.h"
#include "devices/platform_sdl.h"
#include "frontend/discord.h"
#include "frontend/overlay.h"
#include "runtime/irq.h"
#include "runtime/log.h"
#include "runtime/mod.h"
#include "runtime/settings.h"
#include "runtime/startup.h"
#include "runtime/translate.h"
#include "runtime/userdata.h"
#include "devices/video.h"

// Turns a gen folder into the one static GameModule the process uses. Without an explicit folder,
// module_load compares a stamp of the program and H2.EXE with the stored one, and on a mismatch
// runs this same program as a child to translate the game. It then takes the shared object under
// gcc/ if that carries the same stamp, or else compiles the listed sources and patches with TinyCC
// and links them against the exports table. Both ways copy the module record found in the code and
// then attach image.bin to it. Translation problems come back as a message; most loading problems
// are fatal.
extern char **environ;

const char *module_child_program;
const char *module_tcc_dir;

#define VAR(name) {#name, (const void *)&name, 1}
#define FN(name) {#name, (const void *)&name, 0}
// The C library declares some of these overloaded in C++; the C one is meant.
#define CFN(name, type) {#name, (const void *)(type)&name, 0}
typedef double (*D1)(double);
typedef double (*D2)(double, double);

// The names through which compiled code reaches the host. The TinyCC build uses -nostdlib, so even
// memcpy and malloc come from this table. VAR rows are marked 1 and give the address of the
// variable itself, so generated code sees later changes to it; FN and CFN rows are marked 0.
const ExportEntry exports[MODULE_EXPORT_COUNT] = {
    VAR(cpu), VAR(log_level), VAR(rt_irq_pending), VAR(rt_shadow), VAR(rt_shadow_top),
    FN(rt_bad_jump), FN(rt_bad_ret), FN(rt_call), FN(rt_cli), FN(rt_div0), FN(rt_ds_warning),
    FN(rt_fallthrough), FN(rt_hlt), FN(rt_in8), FN(rt_in16), FN(rt_in32), FN(rt_int), FN(rt_int_rm),
    FN(rt_jump), FN(rt_load_seg), FN(rt_log), FN(rt_out8), FN(rt_out16), FN(rt_out32),
    FN(rt_ret_mismatch), FN(rt_service_irq), FN(rt_special), FN(rt_sti), FN(rt_unimpl),
    FN(rt_register_cb),
    VAR(rt_revision), VAR(rt_platform), VAR(rt_arch),
    FN(fatal),
    FN(mod_alloc), FN(mod_log), FN(mod_note_replace), FN(mod_register),
    FN(settings_get), FN(settings_set),
    FN(platform_base_dir), FN(platform_set_fullscreen), FN(platform_set_smooth),
    FN(platform_output_size), FN(platform_display_size), FN(platform_display_scale_pct),
    FN(platform_open_options), FN(platform_set_language), FN(platform_notify_change),
    FN(platform_take_changes),
    FN(dpmi_in_heap), FN(user_dir), FN(dos_count), FN(dos_mount), FN(dos_to_host),
    FN(discord_show), FN(dsmusic_scene), FN(dsmusic_imported), FN(discord_logo_text),
    FN(host_time_us),
    VAR(video_custom_w), VAR(video_custom_h), VAR(video_dynamic_default),
    FN(video_frame_end), FN(video_frame_shift), FN(video_frame_map), FN(video_set_panel_tile),
    FN(video_set_custom_mode_cb),
    VAR(opt_res), VAR(opt_ui_scale), VAR(opt_map_scale), VAR(desktop_w), VAR(desktop_h),
    VAR(input_drag_percent),
    FN(input_game_pointer), FN(input_key_held), FN(input_mouse_buttons), FN(input_take_wheel),
    FN(input_drag_board), FN(input_host_pointer),
    FN(rt_exit),
    FN(memcpy), FN(memmove), FN(memset), FN(memcmp), FN(strlen), FN(strcmp), FN(strncmp),
    FN(strcpy), FN(strncpy), FN(strcat), CFN(strchr, const char *(*)(const char *, int)),
    CFN(strrchr, const char *(*)(const char *, int)),
    CFN(strstr, const char *(*)(const char *, const char *)), FN(strcasecmp), FN(strncasecmp),
    FN(fopen), FN(fclose), FN(fprintf), FN(fscanf), FN(fgets), FN(fputs), FN(fread), FN(fwrite),
    FN(snprintf), FN(vsnprintf), FN(sscanf),
    FN(malloc), FN(calloc), FN(realloc), FN(free), FN(qsort), CFN(abs, int (*)(int)), FN(atoi),
    FN(strtol), FN(time),
    CFN(floor, D1), CFN(ceil, D1), CFN(trunc, D1), CFN(nearbyint, D1), CFN(fabs, D1), CFN(sqrt, D1),
    CFN(sin, D1), CFN(cos, D1), CFN(tan, D1), CFN(atan2, D2), CFN(exp2, D1), CFN(log2, D1),
    CFN(remainder, D2), CFN(frexp, double (*)(double, int *)), CFN(ldexp, double (*)(double, int)),
    CFN(scalbn, double (*)(double, int)), CFN(ilogb, int (*)(double)),
};

// --- the translation stamp and the translate child ---

// The executable the child runs; "" when it cannot be told. argv[0] is not
// enough: a program found through PATH has no usable path in it.
static const char *child_program(void) {
    static char self[4096];
    if (module_child_program) return module_child_program;
    if (!self[0]) {
        // readlink adds no terminator and cuts silently. A result that fills the buffer may have
        // been cut, so it is dropped in favour of module_self. The static buffer keeps a found
        // path for later calls.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0 && (size_t)n < sizeof self - 1) self[n] = 0;
        else if (module_self) snprintf(self, sizeof self, "%s", module_self);
    }
    return self;
}

void source_stamp(const char *game_dir, char out[MODULE_STAMP_SIZE]) {
    char suffix[48] = "";
    // A '+' revision does not tell one development build from the next, so the executable's
    // modification time in nanoseconds joins the stamp and a rebuilt program translates again.
    // When the file cannot be examined the time stays -1, which module_translated refuses.
    if (strchr(rt_revision, '+')) {
        long long ns = -1;
        struct stat st;
        const char *self = child_program();
        if (self[0] && stat(self, &st) == 0)
            ns = (long long)st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec;
        snprintf(suffix, sizeof suffix, " built %lld", ns);
    }
    // Stays "none" when H2.EXE is absent or unreadable, so the stamp is still well formed and
    // differs from that of a readable game.
    char digest[65] = "none";
    char *path = find_file(game_dir, "H2.EXE");
    char *bytes;
    size_t size;
    if (path && read_file(path, &bytes, &size)) {
        sha256_hex(bytes, size, digest);
        free(bytes);
    }
    free(path);
    snprintf(out, MODULE_STAMP_SIZE, "Kilnbrook II %s%s\nH2.EXE %s\n", rt_revision, suffix, digest);
}

bool module_translated(const char *game_dir, const char *gen_dir) {
    char stamp[MODULE_STAMP_SIZE], path[2048];
    source_stamp(game_dir, stamp);
    // Without a build time two different programs would give equal stamps, so this one matches
    // nothing and the game is translated again.
    if (strstr(stamp, " built -1")) return false;
    snprintf(path, sizeof path, "%s/source.txt", gen_dir);
    char *stored;
    size_t size;
    if (!read_file(path, &stored, &size)) return false;
    // The stored file has a length but is not treated as a terminated string, so the sizes are
    // compared first and memcmp stays inside both buffers.
    bool same = size == strlen(stamp) && memcmp(stored, stamp, size) == 0;
    free(stored);
    return same;
}

static void remove_in(const char *dir, const char *name) {
    char path[2048];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    unlink(path);
}

// Starts program with its standard output and error on one pipe; the read
// end into *fd.
static int spawn_piped(const char *program, char *const argv[], pid_t *pid, int *fd) {
    int p[2];
    // Both ends close on exec, but the copies made by adddup2 do not, so the child keeps the pipe
    // only as descriptors 1 and 2.
    if (pipe2(p, O_CLOEXEC) != 0) return errno;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, p[1], 1);
    posix_spawn_file_actions_adddup2(&actions, p[1], 2);
    int err = posix_spawn(pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or read_all would never see the end of the pipe after
    // the child exits.
    close(p[1]);
    if (err) {
        close(p[0]);
        return err;
    }
    *fd = p[0];
    return 0;
}

static void read_all(int fd, StrBuf *out) {
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf_addn(out, chunk, (size_t)n);
    }
    close(fd);
}

// Logs every non-empty piece between CR and LF characters; returns the last
// one (in text, cut in place) or none.
static const char *log_pieces(char *text) {
    const char *last = nullptr;
    for (char *p = text; p && *p;) {
        size_t n = strcspn(p, "\r\n");
        char *next = p[n] ? p + n + 1 : nullptr;
        p[n] = 0;
        if (n) {
            rt_log(LOG_INFO, "translate: %s", p);
            last = p;
        }
        p = next;
    }
    return last;
}

bool module_translate(const char *game_dir, const char *gen_dir, char *message, size_t size) {
    // The stamps go before any work starts. If the child fails or the process is stopped halfway,
    // no source.txt is left to vouch for half-written code, and without built.txt an older shared
    // object cannot pass as current.
    remove_in(gen_dir, "gcc/built.txt");
    remove_in(gen_dir, "gcc/failed.txt");
    remove_in(gen_dir, "source.txt");
    char stamp[MODULE_STAMP_SIZE];
    // Taken before the child reads the game: if H2.EXE changes during translation, the stored
    // stamp describes the earlier file and the next start translates again.
    source_stamp(game_dir, stamp);
    uint64_t start = host_time_us();

    const char *program = child_program();
    char *argv[] = {(char *)program, (char *)"--translate", (char *)game_dir, (char *)gen_dir, nullptr};
    pid_t pid;
    int fd = -1;
    int err = spawn_piped(program, argv, &pid, &fd);
    if (err) {
        snprintf(message, size, "cannot start %s to translate H2.EXE: %s", program, strerror(err));
        return false;
    }
    StrBuf out = {};
    // The pipe is drained before waitpid. In the other order a child with much output would block
    // on a full pipe while this process waited for it to exit.
    read_all(fd, &out);
    // The code starts at -1 and changes only on a normal exit, so a child killed by a signal
    // counts as a failure.
    int status, code = -1;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid && WIFEXITED(status)) code = WEXITSTATUS(status);

    const char *last = out.data ? log_pieces(out.data) : nullptr;
    if (code != 0) {
        // last points into out, so the message must be formatted before the buffer is freed.
        snprintf(message, size, "translating the H2.EXE in %s failed: %s", game_dir, last ? last : "no message");
        buf_free(&out);
        return false;
    }
    buf_free(&out);
    char path[2048];
    snprintf(path, sizeof path, "%s/source.txt", gen_dir);
    // Written last, once the child has succeeded. If it cannot be opened the translation is still
    // used now, and the next start repeats it because no stamp is found.
    if (FILE *f = fopen(path, "wb")) {
        fwrite(stamp, 1, strlen(stamp), f);
        fclose(f);
    }
    rt_log(LOG_INFO, "translated H2.EXE into %s in %llu ms", gen_dir,
           (unsigned long long)((host_time_us() - start) / 1000));
    return true;
}

// --- the game module ---

static GameModule module;

// "%s/%s" whole, or "" when it cannot be read; the caller frees it.
static char *read_text(const char *folder, const char *name) {
    char path[2048];
    snprintf(path, sizeof path, "%s/%s", folder, name);
    char *text;
    size_t size;
    return read_file(path, &text, &size) ? text : xstrdup("");
}

// Copies the value of the first line that begins with the name followed by exactly " := ". From
// "GEN_FILES := a.c b.c" it gives "a.c b.c". A name that is not there gives an empty string, which
// callers test through the first byte; a value too long for dst is fatal rather than cut.
static char *mk_value(const char *mk, const char *name, char *dst, size_t cap) {
    size_t n = strlen(name);
    dst[0] = 0;
    for (const char *line = mk; line && *line;) {
        if (strncmp(line, name, n) == 0 && strncmp(line + n, " := ", 4) == 0) {
            const char *v = line + n + 4;
            size_t len = strcspn(v, "\r\n");
            if (len >= cap) fatal("gen/files.mk: %s too long", name);
            memcpy(dst, v, len);
            dst[len] = 0;
            return dst;
        }
        line = strchr(line, '\n');
        if (line) line++;
    }
    return dst;
}

// The code files compiled together as one unit, while it compiles, and the
// one TinyCC's last message placed its fault in.
static char *const *unit_files;
static int unit_count;
static const char *unit_failed;

// TinyCC names the include chain down to the fault: the innermost code file
// named is the one that failed.
static void note_unit_file(const char *text) {
    const char *best = nullptr, *best_at = nullptr;
    for (int i = 0; i < unit_count; i++) {
        size_t n = strlen(unit_files[i]);
        // A colon must follow the path, as it does before a line number, so a path that merely
        // begins a longer one is not taken. Of all matches the rightmost wins, since the includers
        // are named before the file at fault.
        for (const char *at = strstr(text, unit_files[i]); at; at = strstr(at + 1, unit_files[i]))
            if (at[n] == ':' && (!best_at || at > best_at)) best = unit_files[i], best_at = at;
    }
    // A message that names none of the files leaves the earlier finding in place.
    if (best) unit_failed = best;
}

static void on_error(void *opaque, const char *text) {
    (void)opaque;
    rt_log(LOG_WARN, "tcc: %s", text);
    if (unit_files) note_unit_file(text);
}

// Start-up copies every object from image.bin to its guest address: each must
// lie in the file and in the 4 GiB guest space. False with the reason.
static bool image_fits(const GameModule *m, uint64_t size, char *why, size_t n) {
    if (m->object_count < 0 || (m->object_count > 0 && !m->objects)) {
        snprintf(why, n, "the module record lists %d objects", m->object_count);
        return false;
    }
    for (int i = 0; i < m->object_count; i++) {
        const ImageObject *o = &m->objects[i];
        // Added in 64 bits: an offset of 0xfffffff0 with a size of 0x20 would wrap to 0x10 in 32
        // bits and seem to fit. The address check below widens for the same reason, and an object
        // ending exactly at 4 GiB passes.
        uint64_t end = (uint64_t)o->offset + o->size;
        if (end > size) {
            snprintf(why, n, "object %d (%#x bytes at %#x) needs image.bin up to byte %#llx, but it holds %#llx",
                     i + 1, o->size, o->base, (unsigned long long)end, (unsigned long long)size);
            return false;
        }
        if ((uint64_t)o->base + o->size > 0x100000000ull) {
            snprintf(why, n, "object %d (%#x bytes at %#x) ends beyond the 4 GiB guest space", i + 1, o->size,
                     o->base);
            return false;
        }
    }
    return true;
}

// Needs the module record copied first, because the check walks its object list. On success the
// buffer belongs to the module and is not freed.
static void read_image(const char *gen) {
    char path[2048];
    snprintf(path, sizeof path, "%s/image.bin", gen);
    char *bytes;
    size_t size;
    if (!read_file(path, &bytes, &size)) fatal("cannot read %s: %s", path, strerror(errno));
    char why[256];
    if (!image_fits(&module, size, why, sizeof why)) {
        free(bytes);
        fatal("the gen folder %s is damaged: %s; remove it and start again to translate the game anew", gen, why);
    }
    module.data = (const uint8_t *)bytes;
}

static unsigned long long ms_since(uint64_t start) { return (unsigned long long)((host_time_us() - start) / 1000); }

// The shared object an ahead-of-time build left in the gen folder, when it
// was built from the current sources and loads.
static bool load_gcc_build(const char *gen) {
    char path[2048];
    snprintf(path, sizeof path, "%s/gcc/game.so", gen);
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    fclose(f);
    uint64_t start = host_time_us();
    char *source = read_text(gen, "source.txt"), *built = read_text(gen, "gcc/built.txt");
    // read_text gives "" for a missing file, so two missing stamps would compare equal; the test
    // for a non-empty source keeps that from counting as current.
    bool current = source[0] && strcmp(source, built) == 0;
    free(source);
    free(built);
    if (!current) {
        rt_log(LOG_INFO, "%s was built from other game code; TinyCC compiles the game", path);
        return false;
    }
    // RTLD_NOW resolves every function here, where TinyCC can still take over, instead of at a
    // first call in the middle of the game. dlopen also runs the object's constructors, so this
    // path has no separate call for them. The handle stays open because the module points into the
    // object.
    void *so = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!so) {
        rt_log(LOG_WARN, "cannot load %s, TinyCC compiles the game instead: %s", path, dlerror());
        return false;
    }
    const GameModule *found = (const GameModule *)dlsym(so, "game_module");
    if (!found) fatal("%s has no game_module", path);
    module = *found;
    rt_log(LOG_INFO, "loaded the game code gcc built (%s) in %llu ms", path, ms_since(start));
    read_image(gen);
    return true;
}

// TinyCC 0.9.27 relocates into memory it allocates when given
// TCC_RELOCATE_AUTO; later versions dropped the argument.
static int tcc_relocate_auto(TCCState *s) {
#ifdef TCC_RELOCATE_AUTO
    return tcc_relocate(s, TCC_RELOCATE_AUTO);
#else
    return tcc_relocate(s);
#endif
}

static void compile_file(TCCState *s, const char *path) {
    if (log_level >= LOG_DEBUG) rt_log(LOG_DEBUG, "tcc: compiling %s", path);
    if (tcc_add_file(s, path) < 0) fatal("TinyCC could not compile %s (see the messages above)", path);
}

// Code files are named "code_NNN.c" and all include the declarations of
// every game function, funcs.h.
static bool is_code_file(const char *name) {
    size_t n = strlen(name);
    // The length test asks for at least one character between prefix and suffix: "code_.c" has 7
    // and is refused, "code_1.c" has 8 and is accepted. Digits are not checked.
    return strncmp(name, "code_", 5) == 0 && n > 7 && strcmp(name + n - 2, ".c") == 0;
}

// A path that can stand in #include "..." and #line as it is: no quote, no
// line break, no backslash, and within TinyCC's file name buffer.
static bool plain_path(const char *path) {
    return strlen(path) < 1000 && !strpbrk(path, "\"\\\r\n");
}

// The code files in one compilation, so that funcs.h, which every one of them
// includes and which grows with the game, is parsed once instead of once per
// file: after the first file, "#pragma once" is recorded for funcs.h under the
// path TinyCC finds it by (its includer's folder), which "#line" names.
static void compile_code_files(TCCState *s, char *const *paths, int count) {
    bool plain = true;
    for (int i = 0; i < count; i++) {
        // A file that cannot be read fails alone, with TinyCC's own message.
        if (access(paths[i], R_OK) != 0) compile_file(s, paths[i]);
        plain &= plain_path(paths[i]);
    }
    // Paths that would break the directives are compiled one at a time, which costs only the
    // repeated parsing of funcs.h. A single file gains nothing from a joint unit.
    if (!plain || count == 1) {
        for (int i = 0; i < count; i++) compile_file(s, paths[i]);
        return;
    }
    StrBuf unit = {};
    for (int i = 0; i < count; i++) {
        if (log_level >= LOG_DEBUG) rt_log(LOG_DEBUG, "tcc: compiling %s", paths[i]);
        buf_addf(&unit, "#include \"%s\"\n", paths[i]);
        if (i == 0) {
            const char *slash = strrchr(paths[0], '/');
            int folder = slash ? (int)(slash - paths[0] + 1) : 0;
            buf_addf(&unit, "#line 1 \"%.*sfuncs.h\"\n#pragma once\n#line 5 \"<string>\"\n", folder, paths[0]);
        }
    }
    // Set only while the unit compiles, so on_error looks for code files in these messages alone.
    // It is cleared afterwards because the caller frees the paths; unit_failed points at one of
    // them and is used before that.
    unit_files = paths;
    unit_count = count;
    unit_failed = nullptr;
    int failed = tcc_compile_string(s, unit.data);
    unit_files = nullptr;
    buf_free(&unit);
    if (failed < 0)
        fatal("TinyCC could not compile %s (see the messages above)", unit_failed ? unit_failed : paths[0]);
}

static void compile_patches(TCCState *s, const char *folder) {
    DIR *d = opendir(folder);
    if (!d) fatal("cannot open %s: %s", folder, strerror(errno));
    char path[2048];
    for (struct dirent *e; (e = readdir(d));) {
        size_t n = strlen(e->d_name);
        // Skips names that do not end in .c, and a bare ".c". Files are compiled in the order
        // readdir gives them, which is not sorted, so the order in which patches register should
        // not be relied on.
        if (n < 3 || strcmp(e->d_name + n - 2, ".c") != 0) continue;
        snprintf(path, sizeof path, "%s/%s", folder, e->d_name);
        compile_file(s, path);
    }
    closedir(d);
}

// Runs the constructors of everything compiled, in their array's order.
static const char CTOR_SNIPPET[] =
    "#ifdef __leading_underscore\n"
    "#define KLB_SYM(x) x\n"
    "#else\n"
    "#define KLB_SYM(x) _##x\n"
    "#endif\n"
    "typedef void (*klb_ctor)(void);\n"
    "extern klb_ctor KLB_SYM(_init_array_start)[], KLB_SYM(_init_array_end)[];\n"
    "void klb_run_ctors(void) {\n"
    "    for (klb_ctor *p = KLB_SYM(_init_array_start); p < KLB_SYM(_init_array_end); p++) (*p)();\n"
    "}\n";

// Two levels are needed: KLB_STR expands its argument before KLB_STR2 quotes it. With one level,
// GUEST_BASE would be defined as its own name in quotes.
#define KLB_STR2(x) #x
#define KLB_STR(x) KLB_STR2(x)

static void build_with_tcc(const char *gen) {
    uint64_t start = host_time_us();
    char tcc[1024], path[2048];
    if (module_tcc_dir) snprintf(tcc, sizeof tcc, "%s", module_tcc_dir);
    else snprintf(tcc, sizeof tcc, "%stcc", platform_base_dir());

    snprintf(path, sizeof path, "%s/files.mk", gen);
    char *mk;
    size_t mk_size;
    if (!read_file(path, &mk, &mk_size)) fatal("cannot read %s: %s", path, strerror(errno));
    // Must outlive the compile loop: the list is cut in place at its spaces and the names array
    // points into it.
    static char files[16384];
    char patch_dir[512], patch_addr[512];
    mk_value(mk, "GEN_FILES", files, sizeof files);
    mk_value(mk, "PATCH_DIR", patch_dir, sizeof patch_dir);
    mk_value(mk, "PATCH_ADDR", patch_addr, sizeof patch_addr);
    free(mk);

    TCCState *s = tcc_new();
    if (!s) fatal("cannot start TinyCC");
    tcc_set_error_func(s, nullptr, on_error);
    tcc_set_lib_path(s, tcc);
    // Has to come before tcc_set_output_type, which adds the system's include paths and start
    // files unless these options already forbid it.
    tcc_set_options(s, "-nostdinc -nostdlib -w");
    tcc_set_output_type(s, TCC_OUTPUT_MEMORY);
    char inc[2048];
    snprintf(inc, sizeof inc, "%s/include", tcc);
    tcc_add_sysinclude_path(s, inc);
    snprintf(inc, sizeof inc, "%s/runtime", tcc);
    tcc_add_include_path(s, inc);
    tcc_add_include_path(s, gen);
    if (patch_addr[0]) {
        snprintf(inc, sizeof inc, "%s/%s", tcc, patch_addr);
        tcc_add_include_path(s, inc);
    }
    tcc_define_symbol(s, "KLB_IMAGE_FILE", "1");
    // The generated code must address guest memory where this build reserved it.
    tcc_define_symbol(s, "GUEST_BASE", KLB_STR(GUEST_BASE));

    if (!files[0]) fatal("%s names no generated sources", path);
    // Every listed file in order; a run of code files compiles as one unit.
    size_t most = strlen(files) / 2 + 1, count = 0;
    // Each name needs at least one character and a space between neighbours, so length / 2 + 1 is
    // enough: "a b c" has 5 characters and gets 3 slots. Doubled spaces only leave slots unused.
    char **names = (char **)xmalloc(sizeof(char *) * most), **paths = (char **)xmalloc(sizeof(char *) * most);
    for (char *name = files; *name;) {
        size_t n = strcspn(name, " ");
        char *next = name[n] ? name + n + 1 : name + n;
        name[n] = 0;
        if (n) {
            size_t size = strlen(gen) + n + 2;
            names[count] = name;
            paths[count] = (char *)xmalloc(size);
            snprintf(paths[count++], size, "%s/%s", gen, name);
        }
        name = next;
    }
    // With a.c, code_1.c, code_2.c, b.c in the list, a.c compiles alone, the two code files as one
    // unit, then b.c alone. The listed order is kept.
    for (size_t i = 0; i < count;) {
        size_t end = i;
        while (end < count && is_code_file(names[end])) end++;
        if (end > i) {
            compile_code_files(s, paths + i, (int)(end - i));
            i = end;
        } else {
            compile_file(s, paths[i++]);
        }
    }
    for (size_t i = 0; i < count; i++) free(paths[i]);
    free(paths);
    free(names);
    if (patch_dir[0]) {
        char folder[1536];
        snprintf(folder, sizeof folder, "%s/%s", tcc, patch_dir);
        compile_patches(s, folder);
    }
    snprintf(path, sizeof path, "%s/lib/builtin.c", tcc);
    compile_file(s, path);
    if (tcc_compile_string(s, CTOR_SNIPPET) < 0) fatal("TinyCC could not compile the constructor call");

    // Host addresses must be known before relocation, which binds every reference in the compiled
    // code; a name found nowhere makes it fail.
    for (const ExportEntry &e : exports)
        if (e.address) tcc_add_symbol(s, e.name, e.address);
    if (tcc_relocate_auto(s) < 0) fatal("TinyCC could not link the game code (see the messages above)");
    void (*run_ctors)(void) = (void (*)(void))tcc_get_symbol(s, "klb_run_ctors");
    if (!run_ctors) fatal("TinyCC did not link klb_run_ctors");
    // Relocating in memory does not run constructors, so patches would never register without this
    // call. It comes after linking because the constructors call exported functions such as
    // mod_register.
    run_ctors();
    const GameModule *found = (const GameModule *)tcc_get_symbol(s, "game_module");
    if (!found) fatal("the generated code in %s has no game_module", gen);
    module = *found;
    read_image(gen);
    rt_log(LOG_INFO, "compiled the game code with TinyCC in %llu ms", ms_since(start));
}

// A folder given by the caller is used as it is, with no stamp check and no translation. Otherwise
// the gen folder sits in the user's data folder and is brought up to date first. The returned
// pointer refers to static storage and must not be freed.
GameModule *module_load(const char *gen_dir) {
    char gen[1024];
    if (gen_dir) {
        snprintf(gen, sizeof gen, "%s", gen_dir);
    } else {
        const char *data = user_dir();
        if (!data)
            fatal("no data folder to translate the game into: %s",
                  user_dir_missing("give --user-dir DIR (or --gen DIR)"));
        snprintf(gen, sizeof gen, "%sgen", data);
        if (module_translated(game_dir, gen)) {
            rt_log(LOG_INFO, "the translated game in %s is up to date", gen);
        } else {
            char message[1400];
            if (!module_translate(game_dir, gen, message, sizeof message)) fatal("%s", message);
        }
    }
    if (!load_gcc_build(gen)) build_with_tcc(gen);
    return &module;
}

bool module_gcc_wanted(const char *gen_dir) {
    (void)gen_dir;
    return false;
}

// Fails for every folder with a message naming where gcc was expected, and leaves progress
// untouched.
bool module_build_gcc(const char *gen_dir, JobProgress *progress, char *message, size_t size) {
    (void)gen_dir;
    (void)progress;
    snprintf(message, size, "no gcc in %sgcc", platform_base_dir());
    return false;
}
