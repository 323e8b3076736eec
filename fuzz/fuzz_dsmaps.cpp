// The cartridge import on any image, and the single map import on the same
// bytes as a map file. An image is refused whole, or what is written is only
// usable maps under short names and RIFF WAVE music, with nothing left
// half-written; the report never carries a control byte to the terminal.
#include <dirent.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frontend/dsmaps.h"
#include "fuzz/fuzz.h"
#include "recomp/le.h"
#include "runtime/log.h"

// Each input becomes one image file, and both importers get it by path, so the checks read back
// from disk what the importers left there. The paths below are built once, on the first input, and
// shared by all helpers. From then on stdout goes to the report file, which is checked and emptied
// once per input. The output folders are removed after their checks, because the map count and the
// test for a missing destination hold only if nothing remains from an earlier input.
static char folder[256], image[300], dest[300], music[300], worlds[300], report[300];

static void write_bytes(const char *file, const uint8_t *data, size_t size) {
    FILE *f = fopen(file, "wb");
    if (!f) abort();
    // Empty input skips fwrite, yet opening with "wb" has already truncated the file, so the
    // previous input never shows through.
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
}

static uint8_t *read_bytes(const char *file, size_t *size) {
    FILE *f = fopen(file, "rb");
    if (!f) abort();
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    // At least one byte is requested, so a null result means failure even for an empty file.
    uint8_t *b = (uint8_t *)malloc(n > 0 ? (size_t)n : 1);
    if (!b || fread(b, 1, (size_t)n, f) != (size_t)n) abort();
    fclose(f);
    *size = (size_t)n;
    return b;
}

static void clear(const char *dir) {
    if (DIR *d = opendir(dir)) {
        for (struct dirent *e; (e = readdir(d));) {
            char path[600];
            snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
            // Only plain entries are unlinked, which is enough for flat folders; rmdir succeeds
            // only once the folder is empty.
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) unlink(path);
        }
        closedir(d);
    }
    rmdir(dir);
}

static bool short_name_form(const char *name) {
    size_t len = strlen(name);
    // One to eight characters plus the four of ".SWD" give 5 to 12. "MAP_01.SWD" has length 10, so
    // the loop checks its first 6 characters; lower case fails.
    if (len < 5 || len > 12 || strcmp(name + len - 4, ".SWD")) return false;
    for (size_t i = 0; i + 4 < len; i++) {
        char c = name[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
    }
    return true;
}

// Every file in dest is a usable map under a short name whose size words
// follow its data; gives their count.
static int check_maps(void) {
    int count = 0;
    DIR *d = opendir(dest);
    FUZZ_CHECK(d, "no destination folder after an import");
    for (struct dirent *e; (e = readdir(d));) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        FUZZ_CHECK(short_name_form(e->d_name), "file %s", e->d_name);
        char path[600];
        snprintf(path, sizeof path, "%s/%s", dest, e->d_name);
        size_t size;
        uint8_t *map = read_bytes(path, &size);
        unsigned w, h;
        char reason[MAP_REASON_SIZE];
        // check_map returns null for a usable map and otherwise the reason, which goes into the
        // failure message.
        const char *why = check_map(map, size, &w, &h, reason);
        FUZZ_CHECK(!why, "%s: %s", e->d_name, why);
        FUZZ_CHECK(le_get16(map + 30) == w && le_get16(map + 32) == h, "%s: size words", e->d_name);
        free(map);
        count++;
    }
    closedir(d);
    return count;
}

static void check_music(void) {
    // A missing music folder passes, since an import may yield maps without music.
    if (DIR *d = opendir(music)) {
        for (struct dirent *e; (e = readdir(d));) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            FUZZ_CHECK(!strcmp(e->d_name, "MENU.WAV") || !strcmp(e->d_name, "GAME.WAV"), "music file %s",
                       e->d_name);
            char path[600];
            snprintf(path, sizeof path, "%s/%s", music, e->d_name);
            size_t size;
            uint8_t *wav = read_bytes(path, &size);
            // The size test comes first because the second tag ends at byte 12.
            FUZZ_CHECK(size >= 12 && !memcmp(wav, "RIFF", 4) && !memcmp(wav + 8, "WAVE", 4), "%s", e->d_name);
            free(wav);
        }
        closedir(d);
    }
}

static void check_report(void) {
    // The report is read through a second handle, which sees only what stdout has flushed.
    fflush(stdout);
    size_t size;
    uint8_t *text = read_bytes(report, &size);
    for (size_t i = 0; i < size; i++)
        FUZZ_CHECK(text[i] >= 0x20 || text[i] == '\n', "byte %02x at %zu of the report", text[i], i);
    free(text);
    // Truncating leaves the stream position where it was. Without the rewind, the next output
    // would start after a gap of zero bytes, and those would fail the check above.
    if (ftruncate(fileno(stdout), 0) != 0) abort();
    rewind(stdout);
}

static void single_map(const uint8_t *data, size_t size) {
    char name[256] = "", message[4400] = "";
    int r = map_import(image, worlds, name, sizeof name, message, sizeof message);
    unsigned w, h;
    char reason[MAP_REASON_SIZE];
    // An empty file counts as unusable without asking check_map, so the import must refuse it like
    // any other bad map.
    bool usable = size && !check_map(data, size, &w, &h, reason);
    FUZZ_CHECK(r == (usable ? 0 : IMPORT_NOT_A_MAP), "map import %d: %s", r, message);
    if (!r) {
        FUZZ_CHECK(short_name_form(name), "stored as %s", name);
        char path[600];
        snprintf(path, sizeof path, "%s/%s", worlds, name);
        size_t stored_size;
        uint8_t *stored = read_bytes(path, &stored_size);
        // Unlike maps taken from an image, a single map must be stored byte for byte.
        FUZZ_CHECK(stored_size == size && !memcmp(stored, data, size), "the stored map differs");
        free(stored);
    }
    clear(worlds);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The folder name doubles as the "already set up" flag. mkdtemp fills in the X's in place, so
    // the other paths can only be built after it.
    if (!folder[0]) {
        const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        snprintf(folder, sizeof folder, "%s/klb-fuzz-dsmaps-XXXXXX", base);
        if (!mkdtemp(folder)) abort();
        snprintf(image, sizeof image, "%s/image.nds", folder);
        snprintf(dest, sizeof dest, "%s/dsmaps", folder);
        snprintf(music, sizeof music, "%s/dsmusic", folder);
        snprintf(worlds, sizeof worlds, "%s/WORLDS", folder);
        snprintf(report, sizeof report, "%s/report.txt", folder);
        if (!freopen(report, "w+", stdout)) abort();
        log_level = LOG_ERROR;
    }
    write_bytes(image, data, size);
    char message[4400] = "";
    int r = dsmaps_import(image, dest, message, sizeof message);
    // A result of zero or more is the number of maps written; zero is a valid import, and only one
    // refusal code is accepted.
    FUZZ_CHECK(r >= 0 || r == IMPORT_NOT_DS_IMAGE, "result %d: %s", r, message);
    if (r >= 0) {
        FUZZ_CHECK(check_maps() == r, "%d maps reported", r);
        check_music();
    } else {
        struct stat st;
        FUZZ_CHECK(stat(dest, &st) != 0, "a refused image created the destination");
    }
    check_report();
    clear(dest);
    clear(music);
    single_map(data, size);
    return 0;
}
