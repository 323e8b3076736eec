// Map files and the handheld edition's cartridge image.
//
// A map file starts with the signature WORLD_V1.0, a title, size words and
// the number of players; from offset 2342 it holds a map data header (tag,
// width and height in cells) and fourteen blocks of width x height cells,
// each behind a 16-byte header of its own, and something must follow the
// last block. Nothing else in it is interpreted: maps are copied as they are.
//
// A DS cartridge image keeps its files in NitroFS: a file name table (FNT)
// of directories, each a list of names that take consecutive file ids, and a
// file allocation table (FAT) of start and end offsets by file id. The walk
// trusts neither table: every offset is checked against its table, every
// directory is entered once and the nesting is limited.
//
// Every file is written under a temporary name beside its own and renamed
// once complete, so the game, the launcher's map count and the music player
// never find half a file under the real name.
#include "frontend/dsmaps.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "recomp/le.h"
#include "recomp/util.h"
#include "runtime/dos.h"
#include "runtime/log.h"
#include "runtime/pathutil.h"

// ---- the map file -------------------------------------------------------

enum {
    MAP_TITLE = 10,
    MAP_TITLE_LEN = 20,
    MAP_WIDTH = 30,
    MAP_HEIGHT = 32,
    MAP_PLAYERS = 35,
    MAP_DATA_TAG_AT = 2342,
    MAP_DATA_TAG = 10001,
    MAP_CELLS_W = 2348,
    MAP_CELLS_H = 2350,
    MAP_BLOCKS_AT = 2352,
    BLOCK_TAG = 10000,
    BLOCK_COUNT = 14,
    BLOCK_HEAD = 16,
};
static const char MAP_SIGNATURE[] = "WORLD_V1.0";
// A map file to import is smaller than this.
static const size_t MAP_FILE_LIMIT = 64u << 20;
// Longest path of a written map: the cartridge's and the single import's.
enum { DS_MAP_PATH = 1400, MAP_PATH = 2048 };

const char *check_map(const uint8_t *bytes, size_t length, unsigned *width, unsigned *height, char *reason) {
    unsigned w = 0, h = 0;
    if (length >= MAP_BLOCKS_AT) {
        w = le_get16(bytes + MAP_CELLS_W);
        h = le_get16(bytes + MAP_CELLS_H);
    }
    if (width) *width = w;
    if (height) *height = h;
    if (length < 10 || memcmp(bytes, MAP_SIGNATURE, 10) != 0) return "no WORLD_V1.0 signature";
    if (length < MAP_BLOCKS_AT) return "cut short";
    if (le_get16(bytes + MAP_DATA_TAG_AT) != MAP_DATA_TAG || !w || !h) return "no map data header";
    uint64_t at = MAP_BLOCKS_AT;
    for (int n = 0; n < BLOCK_COUNT; n++) {
        if (at + BLOCK_HEAD > length) {
            snprintf(reason, MAP_REASON_SIZE, "block %d missing", n);
            return reason;
        }
        const uint8_t *block = bytes + at;
        uint32_t count = le_get32(block + 12);
        if (le_get16(block) != BLOCK_TAG || le_get16(block + 6) != w || le_get16(block + 8) != h ||
            count != (uint32_t)(w * h)) {
            snprintf(reason, MAP_REASON_SIZE, "block %d does not fit the map", n);
            return reason;
        }
        at += BLOCK_HEAD + (uint64_t)count;
    }
    if (at >= length) return "cut short after the blocks";
    return nullptr;
}

static bool name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

static bool vowel(char c) { return c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U'; }

static bool taken_name(const char *name, const char (*taken)[MAP_NAME_SIZE], size_t count) {
    for (size_t i = 0; i < count; i++)
        if (!strcmp(name, taken[i])) return true;
    return false;
}

void short_name(const char *file_name, const char (*taken)[MAP_NAME_SIZE], size_t count,
                char out[MAP_NAME_SIZE]) {
    const char *dot = strrchr(file_name, '.');
    size_t stem_len = dot && dot != file_name ? (size_t)(dot - file_name) : strlen(file_name);
    char stem[512];
    size_t n = 0;
    for (size_t i = 0; i < stem_len && n < 510; i++) {
        uint8_t c = (uint8_t)file_name[i];
        // ß as Latin-1 has it and as a UTF-8 host name spells it.
        bool utf8_sharp_s = c == 0xC3 && i + 1 < stem_len && (uint8_t)file_name[i + 1] == 0x9F;
        if (c == 0xDF || utf8_sharp_s) {
            stem[n++] = 'S';
            stem[n++] = 'S';
            i += utf8_sharp_s;
            continue;
        }
        if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
        if (name_char((char)c)) stem[n++] = (char)c;
    }
    if (!n) n = (size_t)snprintf(stem, sizeof stem, "MAP");
    // Vowels go first, from the end, so the name keeps its consonant outline.
    while (n > 8) {
        size_t v = 0;
        for (size_t i = n - 1; i > 0 && !v; i--)
            if (vowel(stem[i])) v = i;
        if (!v) {
            n = 8;
            break;
        }
        memmove(stem + v, stem + v + 1, n - v - 1);
        n--;
    }
    memcpy(out, stem, n);
    memcpy(out + n, ".SWD", 5);
    // Each try frees at most one taken name, so k stays far below 8 digits.
    for (unsigned k = 1; count && taken_name(out, taken, count) && k < 10000000; k++) {
        char digits[8];
        size_t d = (size_t)snprintf(digits, sizeof digits, "%u", k);
        size_t keep = n < 8 - d ? n : 8 - d;
        memcpy(out, stem, keep);
        memcpy(out + keep, digits, d);
        memcpy(out + keep + d, ".SWD", 5);
    }
}

// ---- writing and reporting ----------------------------------------------

static int fail(int code, char *message, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
static int fail(int code, char *message, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, size, fmt, ap);
    va_end(ap);
    return code;
}

// Writes the whole file or, on any failure, leaves nothing behind; a file of
// the name from before stays as it was.
static bool write_whole(const char *path, const uint8_t *bytes, size_t length) {
    char tmp[MAP_PATH + 32];
    if (!path_format(tmp, sizeof tmp, "%s.%d.tmp", path, (int)getpid())) return false;
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < length;) {
        ssize_t n = write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += (size_t)n;
    }
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp, path) == 0;
    if (!ok) unlink(tmp);
    return ok;
}

// Length of the UTF-8 character at p and its code point; 0 when the bytes
// there are no well-formed character.
static size_t utf8_char(const uint8_t *p, uint32_t *cp) {
    size_t n;
    uint32_t v;
    if (p[0] < 0x80) {
        *cp = p[0];
        return 1;
    }
    if (p[0] >= 0xC2 && p[0] <= 0xDF)
        n = 2, v = p[0] & 0x1F;
    else if (p[0] >= 0xE0 && p[0] <= 0xEF)
        n = 3, v = p[0] & 0x0F;
    else if (p[0] >= 0xF0 && p[0] <= 0xF4)
        n = 4, v = p[0] & 0x07;
    else
        return 0;
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;  // also stops at the terminating zero
        v = v << 6 | (p[i] & 0x3F);
    }
    if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *cp = v;
    return n;
}

// A text from an image made safe to print and log: control characters and
// bytes that are no UTF-8 become "?", so a name cannot drive the terminal or
// start a line of its own in the log.
static const char *printable(const char *text, char *out, size_t size) {
    size_t o = 0;
    for (const uint8_t *p = (const uint8_t *)text; *p && o + 1 < size;) {
        uint32_t cp;
        size_t n = utf8_char(p, &cp);
        if (!n || cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
            out[o++] = '?';
            p += n ? n : 1;
            continue;
        }
        if (o + n >= size) break;
        memcpy(out + o, p, n);
        o += n;
        p += n;
    }
    out[o] = 0;
    return out;
}

static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    printf("%s\n", text);
    fflush(stdout);
    rt_log(LOG_INFO, "ds maps: %s", text);
}

// The last slash or backslash of a path, or none.
static const char *last_separator(const char *path) {
    const char *last = nullptr;
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\') last = p;
    return last;
}

// Pads a UTF-8 text with spaces to 20 characters.
static void pad(const char *text, char out[96]) {
    int chars = 0;
    for (const char *p = text; *p; p++) chars += ((uint8_t)*p & 0xC0) != 0x80;
    snprintf(out, 96, "%s%*s", text, chars < 20 ? 20 - chars : 0, "");
}

// The map's title as UTF-8 without surrounding spaces.
static void map_title(const uint8_t *map, char out[64]) {
    size_t n = 0;
    while (n < MAP_TITLE_LEN && map[MAP_TITLE + n]) n++;
    char text[64];
    dos_text_utf8(map + MAP_TITLE, n, text, sizeof text);
    size_t len = strlen(text);
    while (len && text[len - 1] == ' ') text[--len] = 0;
    const char *start = text;
    while (*start == ' ') start++;
    printable(start, out, 64);
}

// ---- the cartridge image ------------------------------------------------

enum {
    DS_HEADER = 80,
    DS_TITLE_LEN = 12,
    DS_CODE_AT = 0x0C,
    DS_FNT_AT = 0x40,
    DS_FAT_AT = 0x48,
    DS_DIRS = 4096,
    DS_ROOT = 0xF000,
    DS_DEPTH = 16,
    DS_PATH = 256,
    DS_FIRST_ENTRIES = 128,
};
static const char DS_TITLE[] = "THE HOLLMARS";
static const char *const MUSIC_IN_IMAGE[2] = {"data/music/menu.wav", "data/music/game.wav"};
static const char *const MUSIC_FILE[2] = {"MENU.WAV", "GAME.WAV"};

struct DsMapEntry {
    char path[DS_PATH];  // the full path inside the image
    uint32_t file_id;
};

struct DsRom {
    FILE *file;
    uint64_t size;  // 0 when it cannot be measured
    uint8_t visited[DS_DIRS / 8];
    uint8_t *fnt;
    uint32_t fnt_size;
    uint8_t *fat;
    uint32_t fat_count;
    DsMapEntry *maps;
    size_t map_count, map_cap;
    uint32_t music_id[2];
    bool music_found[2];
    char title[DS_TITLE_LEN + 1];
    char code[5];
};

// A new buffer with the image's bytes at offset, or none when they lie
// beyond the image or cannot be read.
static uint8_t *rom_read(DsRom *rom, uint64_t offset, uint64_t size) {
    if (offset + size > rom->size) return nullptr;
    uint8_t *bytes = (uint8_t *)malloc(size ? size : 1);
    if (!bytes) return nullptr;
    if (fseeko(rom->file, (off_t)offset, SEEK_SET) != 0 || fread(bytes, 1, size, rom->file) != size) {
        free(bytes);
        return nullptr;
    }
    return bytes;
}

static bool add_map(DsRom *rom, const char *path, uint32_t file_id) {
    if (rom->map_count == rom->map_cap) {
        size_t cap = rom->map_cap ? rom->map_cap * 2 : (size_t)DS_FIRST_ENTRIES;
        void *grown = realloc(rom->maps, cap * sizeof(DsMapEntry));
        if (!grown) return false;
        rom->maps = (DsMapEntry *)grown;
        rom->map_cap = cap;
    }
    DsMapEntry *e = &rom->maps[rom->map_count++];
    snprintf(e->path, sizeof e->path, "%s", path);
    e->file_id = file_id;
    return true;
}

// Maps are taken from data/worlds and data/flodder themselves, not from
// folders below them.
static bool map_path(const char *path) {
    size_t len = strlen(path);
    if (len < 4 || strcasecmp(path + len - 4, ".swd") != 0) return false;
    const char *slash = strrchr(path, '/');
    if (!slash) return false;
    size_t at = (size_t)(slash - path);
    return (at == 11 && !strncasecmp(path, "data/worlds", 11)) ||
           (at == 12 && !strncasecmp(path, "data/flodder", 12));
}

static bool take_file(DsRom *rom, const char *path, uint32_t file_id) {
    for (int i = 0; i < 2; i++) {
        if (!strcasecmp(path, MUSIC_IN_IMAGE[i])) {
            rom->music_id[i] = file_id;
            rom->music_found[i] = true;
        }
    }
    return !map_path(path) || add_map(rom, path, file_id);
}

// Walks one directory and those below it; any fault of the table fails the
// whole walk. A path that does not fit is such a fault: cut, it would name
// another file.
static bool rom_walk(DsRom *rom, uint32_t dir_id, const char *prefix, int depth) {
    if (depth > DS_DEPTH) return false;
    uint32_t index = dir_id & 0xFFF;
    if ((uint64_t)index * 8 + 8 > rom->fnt_size) return false;
    if (rom->visited[index / 8] & (1u << (index % 8))) return false;
    rom->visited[index / 8] |= (uint8_t)(1u << (index % 8));
    const uint8_t *main_entry = rom->fnt + index * 8;
    uint64_t at = le_get32(main_entry);
    uint32_t file_id = le_get16(main_entry + 4);
    while (at < rom->fnt_size) {
        uint8_t head = rom->fnt[at++];
        if (head == 0) return true;
        uint32_t len = head & 0x7F;
        if (at + len > rom->fnt_size) return false;
        char path[DS_PATH];
        if (!path_format(path, sizeof path, "%s%.*s", prefix, (int)len, (const char *)rom->fnt + at))
            return false;
        at += len;
        if (head & 0x80) {
            if (at + 2 > rom->fnt_size) return false;
            uint32_t sub = le_get16(rom->fnt + at);
            at += 2;
            char sub_prefix[DS_PATH];
            if (!path_format(sub_prefix, sizeof sub_prefix, "%s/", path)) return false;
            if (!rom_walk(rom, sub, sub_prefix, depth + 1)) return false;
        } else if (!take_file(rom, path, file_id++)) {
            return false;
        }
    }
    return true;
}

static bool fat_range(const DsRom *rom, uint32_t file_id, uint32_t *start, uint32_t *end) {
    if (file_id >= rom->fat_count) return false;
    *start = le_get32(rom->fat + (size_t)file_id * 8);
    *end = le_get32(rom->fat + (size_t)file_id * 8 + 4);
    return true;
}

// The header, both tables and the walk: 0, or IMPORT_NOT_DS_IMAGE.
static int rom_open(DsRom *rom, const char *image, char *message, size_t size) {
    uint8_t head[DS_HEADER];
    if (fread(head, 1, sizeof head, rom->file) != sizeof head)
        return fail(IMPORT_NOT_DS_IMAGE, message, size, "%s: too short for a DS cartridge image", image);
    snprintf(rom->title, sizeof rom->title, "%.*s", DS_TITLE_LEN, (const char *)head);
    snprintf(rom->code, sizeof rom->code, "%.4s", (const char *)head + DS_CODE_AT);
    if (strcmp(rom->title, DS_TITLE) != 0)
        return fail(IMPORT_NOT_DS_IMAGE, message, size, "%s: not a cartridge image of Die Hollmer DS", image);
    off_t end = fseeko(rom->file, 0, SEEK_END) == 0 ? ftello(rom->file) : -1;
    rom->size = end > 0 ? (uint64_t)end : 0;
    uint32_t fnt_size = le_get32(head + DS_FNT_AT + 4), fat_size = le_get32(head + DS_FAT_AT + 4);
    rom->fnt = rom_read(rom, le_get32(head + DS_FNT_AT), fnt_size);
    rom->fnt_size = rom->fnt ? fnt_size : 0;
    rom->fat = rom_read(rom, le_get32(head + DS_FAT_AT), fat_size);
    rom->fat_count = fat_size / 8;
    if (!rom->fat || !rom->fnt || !rom_walk(rom, DS_ROOT, "", 0))
        return fail(IMPORT_NOT_DS_IMAGE, message, size, "%s: not a readable DS cartridge image", image);
    if (!rom->map_count)
        return fail(IMPORT_NOT_DS_IMAGE, message, size, "%s: not a cartridge image of Die Hollmer DS", image);
    return 0;
}

static int by_path(const void *a, const void *b) {
    const DsMapEntry *x = (const DsMapEntry *)a, *y = (const DsMapEntry *)b;
    int c = strcmp(x->path, y->path);
    // Two folders of one name can list the same path: keep a fixed order.
    return c ? c : (x->file_id > y->file_id) - (x->file_id < y->file_id);
}

static void import_music(DsRom *rom, const char *destination) {
    char folder[1300];
    const char *last = last_separator(destination);
    bool fits =
        last ? path_format(folder, sizeof folder, "%.*sdsmusic", (int)(last - destination + 1), destination)
             : path_format(folder, sizeof folder, "dsmusic");
    int err = errno;
    if (!rom->music_found[0] || !rom->music_found[1]) {
        say("no music in this cartridge image");
        return;
    }
    if (!fits || !path_mkdirs(folder, 0755)) {
        say("cannot create %s: %s", folder, strerror(fits ? errno : err));
        return;
    }
    for (int i = 0; i < 2; i++) {
        uint32_t start, end;
        if (!fat_range(rom, rom->music_id[i], &start, &end)) {
            say("skipped %s: not in the allocation table", MUSIC_IN_IMAGE[i]);
            continue;
        }
        uint32_t length = end > start ? end - start : 0;
        uint8_t *bytes = length ? rom_read(rom, start, length) : nullptr;
        if (!bytes || length < 12 || memcmp(bytes, "RIFF", 4) != 0 || memcmp(bytes + 8, "WAVE", 4) != 0) {
            say("skipped %s: not a WAV file", MUSIC_IN_IMAGE[i]);
            free(bytes);
            continue;
        }
        char path[DS_MAP_PATH];
        snprintf(path, sizeof path, "%s/%s", folder, MUSIC_FILE[i]);
        if (write_whole(path, bytes, length))
            say("%-12s music, %u KB", MUSIC_FILE[i], length / 1024);
        else
            say("cannot write %s", path);
        free(bytes);
    }
}

// A map written by this import, kept for the duplicate test.
struct WrittenMap {
    uint8_t *bytes;
    size_t length;
    char shown[DS_PATH];
};

// Steps through one map entry: 1 written, 0 skipped, or IMPORT_WRITE_FAILED.
static int import_map(DsRom *rom, const DsMapEntry *e, const char *destination, WrittenMap *kept,
                      char (*names)[MAP_NAME_SIZE], int written, char *message, size_t size) {
    char shown[DS_PATH];
    printable(strchr(e->path, '/') + 1, shown, sizeof shown);
    uint32_t start, end;
    if (!fat_range(rom, e->file_id, &start, &end)) {
        say("skipped %s: not in the allocation table", shown);
        return 0;
    }
    uint8_t *bytes = end >= start ? rom_read(rom, start, end - start) : nullptr;
    if (!bytes) {
        say("skipped %s: cannot be read", shown);
        return 0;
    }
    size_t length = end - start;
    unsigned w, h;
    char why[MAP_REASON_SIZE];
    if (const char *reason = check_map(bytes, length, &w, &h, why)) {
        say("skipped %s: %s", shown, reason);
        free(bytes);
        return 0;
    }
    // The header's size words follow the map data, so copies that differ
    // only there count as one map.
    if (le_get16(bytes + MAP_WIDTH) != w || le_get16(bytes + MAP_HEIGHT) != h) {
        le_put16(bytes + MAP_WIDTH, w);
        le_put16(bytes + MAP_HEIGHT, h);
    }
    for (int i = 0; i < written; i++) {
        if (kept[i].length == length && !memcmp(kept[i].bytes, bytes, length)) {
            say("skipped %s: the same map as %s", shown, kept[i].shown);
            free(bytes);
            return 0;
        }
    }
    const char *file = strrchr(e->path, '/') + 1;
    char name[MAP_NAME_SIZE], path[DS_MAP_PATH];
    short_name(file, names, (size_t)written, name);
    if (!path_format(path, sizeof path, "%s/%s", destination, name) || !write_whole(path, bytes, length)) {
        free(bytes);
        return fail(IMPORT_WRITE_FAILED, message, size, "cannot write %s/%s", destination, name);
    }
    kept[written] = WrittenMap{bytes, length, {}};
    snprintf(kept[written].shown, sizeof kept[written].shown, "%s", shown);
    memcpy(names[written], name, MAP_NAME_SIZE);

    char upper[DS_PATH], title[64], padded[96], was[DS_PATH + 16] = "", file_shown[DS_PATH];
    snprintf(upper, sizeof upper, "%s", file);
    for (char *p = upper; *p; p++)
        if (*p >= 'a' && *p <= 'z') *p -= 'a' - 'A';
    if (strcmp(upper, name) != 0)
        snprintf(was, sizeof was, " (was %s)", printable(file, file_shown, sizeof file_shown));
    map_title(bytes, title);
    pad(title, padded);
    say("%-12s %s %ux%u, %u players%s", name, padded, w, h, bytes[MAP_PLAYERS], was);
    return 1;
}

// Writes the good and distinct maps; the count, or IMPORT_WRITE_FAILED.
static int write_maps(DsRom *rom, const char *destination, char *message, size_t size) {
    if (!path_mkdirs(destination, 0755))
        return fail(IMPORT_WRITE_FAILED, message, size, "cannot create %s: %s", destination, strerror(errno));
    qsort(rom->maps, rom->map_count, sizeof(DsMapEntry), by_path);
    WrittenMap *kept = (WrittenMap *)calloc(rom->map_count, sizeof(WrittenMap));
    char(*names)[MAP_NAME_SIZE] = (char(*)[MAP_NAME_SIZE])calloc(rom->map_count, MAP_NAME_SIZE);
    int written = 0, result = 0;
    if (!kept || !names) result = fail(IMPORT_WRITE_FAILED, message, size, "out of memory");
    for (size_t i = 0; i < rom->map_count && !result; i++) {
        int r = import_map(rom, &rom->maps[i], destination, kept, names, written, message, size);
        if (r < 0)
            result = r;
        else
            written += r;
    }
    for (int i = 0; i < written; i++) free(kept[i].bytes);
    free(kept);
    free(names);
    return result ? result : written;
}

int dsmaps_import(const char *image, const char *destination, char *message, size_t size) {
    DsRom rom = {};
    rom.file = fopen(image, "rb");
    if (!rom.file) return fail(IMPORT_NOT_DS_IMAGE, message, size, "cannot open %s", image);
    int result = rom_open(&rom, image, message, size);
    if (!result) result = write_maps(&rom, destination, message, size);
    if (result >= 0) {
        char code[16];
        say("%d maps in %s (cartridge %s, %s)", result, destination, rom.title,
            printable(rom.code, code, sizeof code));
        import_music(&rom, destination);
    }
    fclose(rom.file);
    free(rom.fnt);
    free(rom.fat);
    free(rom.maps);
    return result;
}

// ---- one map file -------------------------------------------------------

// The whole file, when it holds 1 byte to less than the limit.
static uint8_t *read_map_file(int fd, size_t *length) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 1 || (uint64_t)st.st_size >= MAP_FILE_LIMIT) return nullptr;
    size_t want = (size_t)st.st_size, got = 0;
    uint8_t *bytes = (uint8_t *)malloc(want);
    while (bytes && got < want) {
        ssize_t n = read(fd, bytes + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            free(bytes);
            bytes = nullptr;
        } else {
            got += (size_t)n;
        }
    }
    *length = want;
    return bytes;
}

// Names in the folder that a new map must not take, in upper case; longer
// names than a short one cannot clash.
static char (*names_in(const char *folder, size_t *count))[MAP_NAME_SIZE] {
    char(*names)[MAP_NAME_SIZE] = nullptr;
    size_t n = 0, cap = 0;
    if (DIR *d = opendir(folder)) {
        for (struct dirent *e; (e = readdir(d));) {
            size_t len = strlen(e->d_name);
            if (len > 12 || !strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            if (n == cap) {
                cap = cap ? cap * 2 : 64;
                names = (char(*)[MAP_NAME_SIZE])xrealloc(names, cap * MAP_NAME_SIZE);
            }
            for (size_t i = 0; i <= len; i++) {
                char c = e->d_name[i];
                names[n][i] = c >= 'a' && c <= 'z' ? (char)(c - ('a' - 'A')) : c;
            }
            n++;
        }
        closedir(d);
    }
    *count = n;
    return names;
}

int map_import(const char *map_path, const char *worlds_folder, char *name_out, size_t name_out_size,
               char *message, size_t message_size) {
    int fd = open(map_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(IMPORT_NOT_A_MAP, message, message_size, "cannot open %s", map_path);
    size_t length = 0;
    uint8_t *bytes = read_map_file(fd, &length);
    close(fd);
    if (!bytes) return fail(IMPORT_NOT_A_MAP, message, message_size, "cannot read %s", map_path);
    unsigned w, h;
    char why[MAP_REASON_SIZE];
    int result = 0;
    if (const char *reason = check_map(bytes, length, &w, &h, why)) {
        result = fail(IMPORT_NOT_A_MAP, message, message_size, "%s is not a map of the game: %s", map_path,
                      reason);
    } else {
        path_mkdirs(worlds_folder, 0755);  // a folder that is still missing fails the write below
        size_t count;
        char(*taken)[MAP_NAME_SIZE] = names_in(worlds_folder, &count);
        const char *last = last_separator(map_path);
        const char *file = last ? last + 1 : map_path;
        char name[MAP_NAME_SIZE], path[MAP_PATH];
        short_name(file, taken, count, name);
        free(taken);
        if (!path_format(path, sizeof path, "%s/%s", worlds_folder, name) ||
            !write_whole(path, bytes, length)) {
            result =
                fail(IMPORT_WRITE_FAILED, message, message_size, "cannot write %s/%s", worlds_folder, name);
        } else {
            snprintf(name_out, name_out_size, "%s", name);
            rt_log(LOG_INFO, "map: %s as %s (%ux%u)", map_path, path, w, h);
        }
    }
    free(bytes);
    return result;
}
