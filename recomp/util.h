// Support layer of the recompiler, shared with the runtime: the fatal hook,
// allocation that cannot fail, the scratch arena, growable buffers, a u32
// hash map and whole-file helpers.
#ifndef KLB_UTIL_H
#define KLB_UTIL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// Receives the finished message of every recompiler error; must not return.
typedef void (*RcFatalHandler)(const char *message);
extern RcFatalHandler rc_fatal_handler;

[[noreturn]] void rc_fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void default_fatal(const char *message);

void *xmalloc(size_t n);
void *xcalloc(size_t count, size_t size);
void *xrealloc(void *p, size_t n);
char *xstrdup(const char *s);

// Scratch arena: texts stay valid until the next arena_reset.
struct ArenaBlock {
    ArenaBlock *next;
    uint64_t used;
    uint64_t size;
    char data[];
};
extern ArenaBlock *arena;

char *af(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
char *avf(const char *fmt, va_list ap);
char *astrdup(const char *s);
char *astr_replace(const char *text, const char *pattern, const char *replacement);
char *ajoin(const char *const *strings, size_t count, const char *sep);
void arena_reset(void);

// Growable text; data is NUL-terminated once anything was added.
struct StrBuf {
    char *data;
    uint64_t len;
    uint64_t cap;
};
void buf_addn(StrBuf *b, const void *bytes, size_t n);
void buf_add(StrBuf *b, const char *s);
size_t buf_addf(StrBuf *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void buf_free(StrBuf *b);

struct U32Vec {
    uint32_t *items;
    uint64_t count;
    uint64_t cap;
};
void vec_push(U32Vec *v, uint32_t x);
int vec_has(const U32Vec *v, uint32_t x);

// Open-addressing map from u32 keys to borrowed pointers.
enum { MAP_EMPTY = 0, MAP_USED = 1, MAP_DELETED = 2 };
struct U32Map {
    uint32_t *keys;
    void **values;
    uint8_t *states;
    uint64_t cap;
    uint64_t live;
    uint64_t used;
};
void *map_get(const U32Map *m, uint32_t key);
int map_has(const U32Map *m, uint32_t key);
void map_put(U32Map *m, uint32_t key, void *value);
void map_del(U32Map *m, uint32_t key);
void map_clear(U32Map *m);
void map_free(U32Map *m);
uint32_t *map_sorted_keys(const U32Map *m, size_t *count);

int cmp_u32(const void *a, const void *b);
long find_u32(const uint32_t *items, size_t count, uint32_t key);
int str_in(const char *s, const char *const *list);

// UTF-8 of a code point below 0x10000 into out; gives the byte count (1 to 3).
size_t utf8_put(unsigned cp, char out[3]);

int read_file(const char *path, char **out, size_t *size);
int write_if_changed(const char *path, const void *bytes, size_t len);
// Creates or truncates the file and writes the bytes; a failure stops with
// "cannot write PATH: REASON".
void write_file_or_stop(const char *path, const void *bytes, size_t len);
char *find_file(const char *dir, const char *name);

#endif
