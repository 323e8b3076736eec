// DOS paths from the game against a small game copy with two mounts: a
// mapped path stays inside the game copy or a mount's folder, or the mapping
// fails; a failure leaves the output untouched and a success fits it.
//
// Input: byte 0 bit 0 must_exist, bit 1 sound on, bits 2-3 the output size;
// then the current directory up to the first newline, then the path.
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz/fuzz.h"
#include "runtime/dospath.h"
#include "runtime/log.h"
#include "runtime/startup.h"

static char root[PATH_MAX];
static char allowed[3][PATH_MAX];

static void make(const char *rel, bool dir) {
    char p[PATH_MAX];
    snprintf(p, sizeof p, "%s/%s", root, rel);
    if (dir) {
        mkdir(p, 0755);
        return;
    }
    FILE *f = fopen(p, "w");
    if (!f) abort();
    fclose(f);
}

static void setup(void) {
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    snprintf(root, sizeof root, "%s/klb-fuzz-dospath-XXXXXX", base);
    if (!mkdtemp(root)) abort();
    // "game2" and "secret" sit beside the game copy: reaching them is escaping.
    const char *tree[] = {"game/", "game/H2.EXE", "game/DATA/", "game/DATA/Map01.wld", "game/drivers/",
                          "game/drivers/MDI.INI", "game/drivers/adlib.mdi", "game2/", "game2/H2.EXE",
                          "secret/", "secret/key", "user/", "user/Save/", "user/Save/SAVE1.SAV",
                          "cfg/", "cfg/sound.cfg"};
    for (const char *t : tree) {
        size_t n = strlen(t);
        char rel[64];
        snprintf(rel, sizeof rel, "%.*s", (int)(t[n - 1] == '/' ? n - 1 : n), t);
        make(rel, t[n - 1] == '/');
    }
    static char game[PATH_MAX];
    snprintf(game, sizeof game, "%s/game", root);
    game_dir = game;
    snprintf(allowed[0], PATH_MAX, "%s/game", root);
    snprintf(allowed[1], PATH_MAX, "%s/user/Save", root);
    snprintf(allowed[2], PATH_MAX, "%s/cfg", root);
    log_level = LOG_ERROR;
    dos_mount("SAVE", allowed[1]);
    dos_mount("\\H2\\CFG", allowed[2]);
}

static bool under_allowed(const char *real) {
    for (const char *a : allowed) {
        size_t n = strlen(a);
        if (!strncmp(real, a, n) && (real[n] == 0 || real[n] == '/')) return true;
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!root[0]) setup();
    if (size < 1) return -1;
    int must_exist = data[0] & 1;
    opt_sound = data[0] & 2 ? 1 : 0;
    static const size_t OUT_SIZES[] = {1024, 1, 24, 4096};
    size_t out_size = OUT_SIZES[(data[0] >> 2) & 3];

    // The current directory keeps its form: no leading or trailing backslash.
    const char *text = (const char *)data + 1;
    size_t len = size - 1;
    const char *nl = (const char *)memchr(text, '\n', len);
    size_t cwd_len = nl ? (size_t)(nl - text) : 0;
    if (cwd_len >= DOS_CWD_SIZE) cwd_len = DOS_CWD_SIZE - 1;
    memcpy(dos_cwd, text, cwd_len);
    dos_cwd[cwd_len] = 0;
    while (dos_cwd[0] == '\\') memmove(dos_cwd, dos_cwd + 1, strlen(dos_cwd));
    for (size_t n = strlen(dos_cwd); n && dos_cwd[n - 1] == '\\'; n--) dos_cwd[n - 1] = 0;
    const char *p = nl ? nl + 1 : text;
    size_t plen = (size_t)(text + len - p);
    char *dos = (char *)malloc(plen + 1);
    memcpy(dos, p, plen);
    dos[plen] = 0;

    char *out = (char *)malloc(out_size);
    memset(out, 0x5a, out_size);
    bool ok = dos_to_host(dos, out, out_size, must_exist);
    if (!ok) {
        for (size_t i = 0; i < out_size; i++) FUZZ_CHECK(out[i] == 0x5a, "failure wrote into the output");
    } else {
        FUZZ_CHECK(memchr(out, 0, out_size) != nullptr, "result does not fit its buffer");
        char real[PATH_MAX];
        if (realpath(out, real)) {
            FUZZ_CHECK(under_allowed(real), "'%s' maps to %s, outside the game copy", dos, real);
        } else {
            FUZZ_CHECK(!must_exist, "'%s' maps to %s, which does not exist", dos, out);
            // A new file: its folder is inside, its name is a plain name.
            char *slash = strrchr(out, '/');
            FUZZ_CHECK(slash != nullptr, "'%s' maps to %s, no folder", dos, out);
            *slash = 0;
            const char *name = slash + 1;
            FUZZ_CHECK(*name && strcmp(name, ".") && strcmp(name, ".."), "'%s' maps to the name '%s'", dos, name);
            FUZZ_CHECK(realpath(out, real) && under_allowed(real), "'%s' maps into %s, outside the game copy",
                       dos, out);
        }
    }
    free(out);
    free(dos);
    return 0;
}
