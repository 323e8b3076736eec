// Recursive descent over a NUL-terminated text. Only the first error is kept;
// the partial tree is freed on the way out.
#include "recomp/json.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "recomp/util.h"

namespace {

// Parses JSON text into a tree of JsonValue nodes and reads values back out of it. read_value and
// read_container call each other, moving one shared cursor forward, and a failure is recorded in
// the parser state rather than returned. A node is attached to its parent even when it is
// incomplete, so json_parse can release the whole tree from the root after an error. json_get and
// json_int are the lookup side for callers that hold a finished tree.
struct Parser {
    const char *p;
    const char *err;      // first error text, or null
    const char *err_at;   // where it was found
    int depth;
};

// Later calls are ignored, so outer levels may report their own error without hiding the one that
// caused it.
void fail(Parser *ps, const char *text, const char *at) {
    if (ps->err) return;
    ps->err = text;
    ps->err_at = at;
}

void skip_ws(Parser *ps) {
    while (*ps->p == ' ' || *ps->p == '\t' || *ps->p == '\n' || *ps->p == '\r') ps->p++;
}

// The terminating NUL also gives -1, which stops a caller before it runs past the end.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// After the opening quote. Never returns null.
char *read_string(Parser *ps) {
    StrBuf b = {};
    // Adding zero bytes gives the buffer its storage, so an empty string still yields a pointer.
    buf_addn(&b, "", 0);
    for (;;) {
        char c = *ps->p;
        // The end of the text is checked before the cursor moves, so the cursor stays on the NUL.
        if (c == 0) {
            fail(ps, "unterminated string", ps->p);
            break;
        }
        ps->p++;
        if (c == '"') break;
        if (c != '\\') {
            buf_addn(&b, &c, 1);
            continue;
        }
        char e = *ps->p;
        if (e == 0) {
            fail(ps, "unterminated string", ps->p);
            break;
        }
        ps->p++;
        switch (e) {
        case 'b': buf_addn(&b, "\b", 1); break;
        case 'f': buf_addn(&b, "\f", 1); break;
        case 'n': buf_addn(&b, "\n", 1); break;
        case 'r': buf_addn(&b, "\r", 1); break;
        case 't': buf_addn(&b, "\t", 1); break;
        case 'u': {
            unsigned cp = 0;
            for (int i = 0; i < 4; i++) {
                int v = hexval(ps->p[i]);
                if (v < 0) {
                    // Includes the NUL at the end of the text: never read past it.
                    fail(ps, ps->p[i] ? "bad \\u escape" : "unterminated string", ps->p + i);
                    return b.data;
                }
                cp = cp * 16 + (unsigned)v;
            }
            ps->p += 4;
            char utf8[3];
            buf_addn(&b, utf8, utf8_put(cp, utf8));
            break;
        }
        // Quote, backslash and slash stand for themselves.
        default: buf_addn(&b, &e, 1); break;
        }
    }
    return b.data;
}

JsonValue *read_value(Parser *ps);

// Takes ownership of item and key. For an object, keys and items grow together and share an index;
// for an array, keys stays null and key is not stored.
void append(JsonValue *v, JsonValue *item, char *key) {
    v->items = (JsonValue **)xrealloc(v->items, (v->count + 1) * sizeof(JsonValue *));
    if (v->kind == JSON_OBJECT) {
        v->keys = (char **)xrealloc(v->keys, (v->count + 1) * sizeof(char *));
        v->keys[v->count] = key;
    }
    v->items[v->count++] = item;
}

// Expects the cursor just after the opening bracket and leaves it just after the closing one.
void read_container(Parser *ps, JsonValue *v, char close) {
    skip_ws(ps);
    // An empty container is handled here, because the loop below demands a value after the start
    // and after each comma.
    if (*ps->p == close) {
        ps->p++;
        return;
    }
    for (;;) {
        char *key = nullptr;
        if (v->kind == JSON_OBJECT) {
            skip_ws(ps);
            if (*ps->p != '"') {
                fail(ps, "expected a key", ps->p);
                return;
            }
            ps->p++;
            key = read_string(ps);
            skip_ws(ps);
            char c = *ps->p;
            if (c) ps->p++;
            if (c != ':') {
                // The key does not belong to the tree yet, so it must be freed here.
                free(key);
                fail(ps, "expected ':'", ps->p);
                return;
            }
        }
        // The child is attached before the error test; returning first would leak both it and the
        // key.
        append(v, read_value(ps), key);
        if (ps->err) return;
        skip_ws(ps);
        if (*ps->p == ',') {
            ps->p++;
            continue;
        }
        if (*ps->p == close) {
            ps->p++;
            return;
        }
        fail(ps, "expected ',' or a closing bracket", ps->p);
        return;
    }
}

// Returns a node even on failure, so callers test ps->err rather than the pointer.
JsonValue *read_value(Parser *ps) {
    JsonValue *v = (JsonValue *)xcalloc(1, sizeof(JsonValue));
    skip_ws(ps);
    char c = *ps->p;
    if (c == '"') {
        ps->p++;
        v->kind = JSON_STRING;
        v->str = read_string(ps);
    } else if (c == '{' || c == '[') {
        v->kind = c == '{' ? JSON_OBJECT : JSON_ARRAY;
        // The limit bounds the recursion here and, for the finished tree, in json_free. The early
        // return leaves depth raised, which does not matter because an error ends the parse.
        if (++ps->depth > JSON_MAX_DEPTH) {
            fail(ps, "nesting too deep", ps->p);
            return v;
        }
        ps->p++;
        read_container(ps, v, c == '{' ? '}' : ']');
        ps->depth--;
    } else if (!strncmp(ps->p, "true", 4) || !strncmp(ps->p, "false", 5)) {
        v->kind = JSON_BOOL;
        v->boolean = c == 't';
        ps->p += c == 't' ? 4 : 5;
    } else if (!strncmp(ps->p, "null", 4)) {
        // A null value keeps the zero kind that xcalloc gave the node.
        ps->p += 4;
    } else {
        v->kind = JSON_NUMBER;
        char *end;
        // strtod accepts more than JSON numbers, such as nan, which json_int later refuses. If it
        // consumes nothing, the character starts no known value.
        v->number = strtod(ps->p, &end);
        if (end == ps->p) fail(ps, "unexpected character", ps->p);
        else ps->p = end;
    }
    return v;
}

}  // namespace

// On failure the result is null and message, if given, gets the error with up to 20 characters of
// the text from where it was found. The caller frees a returned tree with json_free.
JsonValue *json_parse(const char *text, char *message, size_t size) {
    Parser ps = {text, nullptr, nullptr, 0};
    JsonValue *v = read_value(&ps);
    if (!ps.err) return v;
    json_free(v);
    if (message && size) snprintf(message, size, "%s near '%.20s'", ps.err, ps.err_at);
    return nullptr;
}

// Children are released before the arrays that point to them. A null node is accepted, and so are
// the null arrays and string of a scalar.
void json_free(JsonValue *node) {
    if (!node) return;
    for (uint64_t i = 0; i < node->count; i++) {
        json_free(node->items[i]);
        if (node->keys) free(node->keys[i]);
    }
    free(node->items);
    free(node->keys);
    free(node->str);
    free(node);
}

// A null or non-object node gives null, so lookups can be chained without checks. With duplicate
// keys the first one wins.
JsonValue *json_get(const JsonValue *node, const char *key) {
    if (!node || node->kind != JSON_OBJECT) return nullptr;
    for (uint64_t i = 0; i < node->count; i++)
        if (!strcmp(node->keys[i], key)) return node->items[i];
    return nullptr;
}

// Accepts a number or a string holding one, which lets a config write addresses in hex. Other
// kinds and a null node are fatal.
int64_t json_int(const JsonValue *node) {
    if (!node) rc_fatal("config: missing number");
    if (node->kind == JSON_NUMBER) {
        // Fractions are dropped toward zero: -2.9 gives -2.
        double d = trunc(node->number);
        // Outside the int64 range (or NaN) the conversion is undefined: refuse.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
            rc_fatal("config: number %g is out of range", node->number);
        return (int64_t)d;
    }
    if (node->kind == JSON_STRING) {
        const char *s = node->str;
        char *end;
        // strtoll sets errno on a range error but does not clear it on success, so an old value
        // has to be removed first.
        errno = 0;
        // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8.
        long long v = strtoll(s, &end, 0);
        // Rejects both a string without digits and one with text after the number.
        if (end == s || *end) rc_fatal("config: '%s' is not a number", s);
        if (errno == ERANGE) rc_fatal("config: '%s' is out of range", s);
        return v;
    }
    rc_fatal("config: expected a number");
}
