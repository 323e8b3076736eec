// The recompiler is single-threaded; the arena and the fatal hook are
// process-wide. The file helpers keep no state and serve every thread.
#include "recomp/util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// Gives the recompiler memory, text, map and file primitives with one route for fatal errors:
// running out of memory or failing to write ends in rc_fatal, so users of the x allocators need no
// null checks. Arena texts are carved from a chain of blocks and are all released together by
// arena_reset, while buffers, vectors, maps, sorted key lists and file contents are heap memory
// with an owner that must free them. Buffers, vectors and maps start as all-zero structs and
// allocate on the first addition. read_file and find_file report failure to the caller instead.
RcFatalHandler rc_fatal_handler = default_fatal;
ArenaBlock *arena = nullptr;

void default_fatal(const char *message) {
    // Progress lines go to standard output; flush them first so a parent
    // reading one merged pipe sees the reason last.
    fflush(stdout);
    fprintf(stderr, "error: %s\n", message);
    exit(1);
}

// Messages longer than 1023 bytes are cut to fit msg. The abort backs up the noreturn promise
// should an installed handler return.
void rc_fatal(const char *fmt, ...) {
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    rc_fatal_handler(msg);
    abort();
}

static void *check(void *p) {
    if (!p) rc_fatal("out of memory");
    return p;
}

// malloc(0) may return null, which check would take for exhausted memory, so a zero size asks for
// one byte.
void *xmalloc(size_t n) { return check(malloc(n ? n : 1)); }

void *xcalloc(size_t count, size_t size) {
    return check(calloc(count ? count : 1, size ? size : 1));
}

// A size of zero becomes one byte, because realloc with zero may free the block and return null.
void *xrealloc(void *p, size_t n) { return check(realloc(p, n < 2 ? 1 : n)); }

char *xstrdup(const char *s) { return (char *)check(strdup(s)); }

// Reserves room for a text of len characters in the newest block.
static char *arena_take(uint64_t reserve) {
    // Only the newest block is tried; space left at the end of older blocks stays unused until the
    // reset. A request above 1 MiB gets a block of exactly its own size.
    if (!arena || arena->used + reserve > arena->size) {
        uint64_t size = reserve > 1048576 ? reserve : 1048576;
        ArenaBlock *b = (ArenaBlock *)xmalloc(sizeof(ArenaBlock) + size);
        b->next = arena;
        b->used = 0;
        b->size = size;
        arena = b;
    }
    char *p = arena->data + arena->used;
    arena->used += reserve;
    return p;
}

// Rounds up to a multiple of 8 with room for the terminating NUL: 7 characters take 8 bytes, 8
// characters take 16.
static uint64_t reservation(uint64_t len) { return (len & ~(uint64_t)7) + 8; }

// Formats twice, first to measure and then to write. The measuring pass uses up its argument list,
// so it works on a copy and ap stays fresh for the second pass.
char *avf(const char *fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0) n = 0;
    char *p = arena_take(reservation((uint64_t)n));
    vsnprintf(p, (size_t)n + 1, fmt, ap);
    return p;
}

char *af(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *p = avf(fmt, ap);
    va_end(ap);
    return p;
}

char *astrdup(const char *s) {
    size_t n = strlen(s);
    char *p = arena_take(reservation(n));
    memcpy(p, s, n + 1);
    return p;
}

// Replaces matches from left to right without rescanning the inserted text. The result is a new
// arena text, even when nothing matches.
char *astr_replace(const char *text, const char *pattern, const char *replacement) {
    size_t plen = strlen(pattern), rlen = strlen(replacement), tlen = strlen(text);
    // strstr finds an empty pattern at the same place again and again, so the loops below would
    // never end.
    if (plen == 0) rc_fatal("astr_replace: empty pattern");
    uint64_t len = tlen;
    // Adds the replacement lengths without subtracting the matched text, which gives an upper
    // bound: replacing X by yz in aXbX counts 4 + 2 + 2 = 8, while the result has 6 characters.
    for (const char *s = strstr(text, pattern); s; s = strstr(s + plen, pattern)) len += rlen;
    char *out = arena_take(reservation(len)), *o = out;
    const char *s = text;
    for (const char *hit; (hit = strstr(s, pattern)); s = hit + plen) {
        memcpy(o, s, (size_t)(hit - s));
        o += hit - s;
        memcpy(o, replacement, rlen);
        o += rlen;
    }
    strcpy(o, s);
    return out;
}

// The separator goes only between strings, and a count of zero gives an empty text.
char *ajoin(const char *const *strings, size_t count, const char *sep) {
    size_t slen = strlen(sep);
    uint64_t len = 0;
    for (size_t i = 0; i < count; i++) len += strlen(strings[i]) + (i ? slen : 0);
    char *out = arena_take((len + 1 + 7) & ~(uint64_t)7), *o = out;
    *o = 0;
    for (size_t i = 0; i < count; i++) {
        if (i) { memcpy(o, sep, slen); o += slen; }
        size_t n = strlen(strings[i]);
        memcpy(o, strings[i], n);
        o += n;
    }
    *o = 0;
    return out;
}

void arena_reset(void) {
    while (arena) {
        ArenaBlock *next = arena->next;
        free(arena);
        arena = next;
    }
}

// The terminating NUL is kept outside len but inside cap, hence the + 1. The bytes must not point
// into this buffer, as growing may move it.
void buf_addn(StrBuf *b, const void *bytes, size_t n) {
    if (b->cap < b->len + n + 1) {
        b->cap = 2 * (b->len + n + 1);
        b->data = (char *)xrealloc(b->data, b->cap);
    }
    if (n) memcpy(b->data + b->len, bytes, n);
    b->len += n;
    b->data[b->len] = 0;
}

void buf_add(StrBuf *b, const char *s) { buf_addn(b, s, strlen(s)); }

// Returns the number of characters added. A formatting error returns 0 and leaves the buffer
// untouched.
size_t buf_addf(StrBuf *b, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) return 0;
    if (b->cap < b->len + n + 1) {
        b->cap = 2 * (b->len + n + 1);
        b->data = (char *)xrealloc(b->data, b->cap);
    }
    va_start(ap, fmt);
    vsnprintf(b->data + b->len, (size_t)n + 1, fmt, ap);
    va_end(ap);
    b->len += n;
    return (size_t)n;
}

void buf_free(StrBuf *b) {
    free(b->data);
    *b = StrBuf{};
}

void vec_push(U32Vec *v, uint32_t x) {
    if (v->count == v->cap) {
        v->cap = v->cap ? v->cap * 2 : 4;
        v->items = (uint32_t *)xrealloc(v->items, v->cap * sizeof(uint32_t));
    }
    v->items[v->count++] = x;
}

int vec_has(const U32Vec *v, uint32_t x) {
    for (uint64_t i = 0; i < v->count; i++)
        if (v->items[i] == x) return 1;
    return 0;
}

// The mask works only because cap is a power of two. Low bits of the product depend only on low
// bits of the key, so key >> 15 is mixed in to spread keys that differ only in their high bits.
static uint64_t home_slot(const U32Map *m, uint32_t key) {
    uint32_t h = (uint32_t)(key * 0x9E3779B1u) ^ (key >> 15);
    return h & (m->cap - 1);
}

// Slot holding the key, or -1.
static long map_find(const U32Map *m, uint32_t key) {
    if (!m->cap) return -1;
    // Linear probing that steps over deleted slots, since the key may lie beyond them, and ends at
    // an empty one. map_put keeps at least half the slots empty, so the loop terminates.
    for (uint64_t i = home_slot(m, key);; i = (i + 1) & (m->cap - 1)) {
        if (m->states[i] == MAP_EMPTY) return -1;
        if (m->states[i] == MAP_USED && m->keys[i] == key) return (long)i;
    }
}

// A missing key and a stored null pointer look the same here; map_has tells them apart.
void *map_get(const U32Map *m, uint32_t key) {
    long i = map_find(m, key);
    return i < 0 ? nullptr : m->values[i];
}

int map_has(const U32Map *m, uint32_t key) { return map_find(m, key) >= 0; }

// The key must be absent and a slot must be free. A deleted slot can be reused; used counts slots
// that are not empty, so it rises only when an empty one is taken.
static void map_insert_new(U32Map *m, uint32_t key, void *value) {
    uint64_t i = home_slot(m, key);
    while (m->states[i] == MAP_USED) i = (i + 1) & (m->cap - 1);
    if (m->states[i] == MAP_EMPTY) m->used++;
    m->states[i] = MAP_USED;
    m->keys[i] = key;
    m->values[i] = value;
    m->live++;
}

// Reinserts only the used entries, so the deleted marks vanish and used equals live again.
static void map_grow(U32Map *m) {
    U32Map old = *m;
    m->cap = old.cap ? old.cap * 2 : 64;
    m->keys = (uint32_t *)xcalloc(m->cap, sizeof(uint32_t));
    m->values = (void **)xcalloc(m->cap, sizeof(void *));
    m->states = (uint8_t *)xcalloc(m->cap, 1);
    m->live = m->used = 0;
    for (uint64_t i = 0; i < old.cap; i++)
        if (old.states[i] == MAP_USED) map_insert_new(m, old.keys[i], old.values[i]);
    free(old.keys);
    free(old.values);
    free(old.states);
}

void map_put(U32Map *m, uint32_t key, void *value) {
    long i = map_find(m, key);
    if (i >= 0) {
        m->values[i] = value;
        return;
    }
    // Grows before used would pass half of cap: with 64 slots the 32nd still fits (2 * 31 + 2 =
    // 64), the next one doubles the table. A cap of 0 also grows here.
    if (2 * m->used + 2 > m->cap) map_grow(m);
    map_insert_new(m, key, value);
}

void map_del(U32Map *m, uint32_t key) {
    long i = map_find(m, key);
    if (i < 0) return;
    // Marking the slot empty would cut the probe chain and hide keys stored after it. used stays
    // as it is, so deleted slots still count towards growth.
    m->states[i] = MAP_DELETED;
    m->live--;
}

void map_clear(U32Map *m) {
    if (!m->cap) return;
    memset(m->states, 0, m->cap);
    m->live = m->used = 0;
}

void map_free(U32Map *m) {
    free(m->keys);
    free(m->values);
    free(m->states);
    *m = U32Map{};
}

// The caller frees the array, which is non-null even for an empty map.
uint32_t *map_sorted_keys(const U32Map *m, size_t *count) {
    uint32_t *out = (uint32_t *)xmalloc((m->live ? m->live : 1) * sizeof(uint32_t));
    size_t n = 0;
    for (uint64_t i = 0; i < m->cap; i++)
        if (m->states[i] == MAP_USED) out[n++] = m->keys[i];
    qsort(out, n, sizeof(uint32_t), cmp_u32);
    *count = n;
    return out;
}

size_t utf8_put(unsigned cp, char out[3]) {
    if (cp < 0x80) {
        out[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (char)(0xC0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    // For example 0x20AC gives E2 82 AC. No NUL is written.
    out[0] = (char)(0xE0 | (cp >> 12));
    out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[2] = (char)(0x80 | (cp & 0x3F));
    return 3;
}

int cmp_u32(const void *a, const void *b) {
    uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
    // Comparing instead of subtracting keeps the sign right for keys more than 0x7FFFFFFF apart.
    return x < y ? -1 : x > y;
}

// Needs items in ascending order. The search narrows to the first item not below key, so
// duplicates give the lowest index.
long find_u32(const uint32_t *items, size_t count, uint32_t key) {
    size_t lo = 0, hi = count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (items[mid] < key) lo = mid + 1;
        else hi = mid;
    }
    return lo < count && items[lo] == key ? (long)lo : -1;
}

// The list must end with a null pointer.
int str_in(const char *s, const char *const *list) {
    for (; *list; list++)
        if (!strcmp(s, *list)) return 1;
    return 0;
}

// On success the caller owns the data, which carries a NUL not counted in size. On failure the
// result is 0 with errno set, and the outputs are not written. errno is saved around close, which
// may overwrite it.
int read_file(const char *path, char **out, size_t *size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    // Only regular files: a folder or a device has no meaningful size.
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (err) {
        close(fd);
        errno = err;
        return 0;
    }
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0 || lseek(fd, 0, SEEK_SET) != 0) {
        err = errno;
        close(fd);
        errno = err;
        return 0;
    }
    char *data = (char *)xmalloc((size_t)end + 1);
    size_t got = 0;
    // read may deliver fewer bytes than asked for, so it repeats until the measured size is
    // reached.
    while (got < (size_t)end) {
        ssize_t r = read(fd, data + got, (size_t)end - got);
        if (r <= 0) {
            err = r < 0 ? errno : EIO;  // the file shrank while it was read
            break;
        }
        got += (size_t)r;
    }
    close(fd);
    if (got != (size_t)end) {
        free(data);
        errno = err;
        return 0;
    }
    data[got] = 0;
    *out = data;
    *size = got;
    return 1;
}

// Leaves a file with equal content alone, so its modification time stays, and returns 0. A file
// that cannot be read counts as changed.
int write_if_changed(const char *path, const void *bytes, size_t len) {
    char *old;
    size_t old_len;
    if (read_file(path, &old, &old_len)) {
        int same = old_len == len && memcmp(old, bytes, len) == 0;
        free(old);
        if (same) return 0;
    }
    write_file_or_stop(path, bytes, len);
    return 1;
}

void write_file_or_stop(const char *path, const void *bytes, size_t len) {
    FILE *f = fopen(path, "wb");
    if (!f) rc_fatal("cannot write %s: %s", path, strerror(errno));
    size_t put = len ? fwrite(bytes, 1, len, f) : 0;
    int err = put != len ? errno : 0;
    // Buffered bytes may reach the file only in fclose, so its result matters too; the earlier
    // error wins.
    if (fclose(f) != 0 && !err) err = errno;
    if (put != len || err) rc_fatal("cannot write %s: %s", path, strerror(err ? err : EIO));
}

// Ignores case and returns the path with the spelling found in the directory, to be freed by the
// caller. If several names match, the first in directory order wins; no match or an unreadable
// directory gives null.
char *find_file(const char *dir, const char *name) {
    DIR *d = opendir(dir);
    if (!d) return nullptr;
    char *found = nullptr;
    for (struct dirent *e; (e = readdir(d));) {
        if (strcasecmp(e->d_name, name) == 0) {
            size_t n = strlen(dir) + strlen(e->d_name) + 2;
            found = (char *)xmalloc(n);
            snprintf(found, n, "%s/%s", dir, e->d_name);
            break;
        }
    }
    closedir(d);
    return found;
}
