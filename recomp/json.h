// A small tolerant JSON reader: version configurations, the release feed.
#ifndef KLB_JSON_H
#define KLB_JSON_H

#include <stddef.h>
#include <stdint.h>

enum { JSON_NULL = 0, JSON_BOOL = 1, JSON_NUMBER = 2, JSON_STRING = 3, JSON_ARRAY = 4, JSON_OBJECT = 5 };

// Deeper nesting than this is rejected as a syntax error.
enum { JSON_MAX_DEPTH = 200 };

struct JsonValue {
    uint32_t kind;
    double number;
    uint8_t boolean;
    char *str;
    JsonValue **items;
    char **keys;
    uint64_t count;
};

JsonValue *json_parse(const char *text, char *message, size_t size);
void json_free(JsonValue *node);
JsonValue *json_get(const JsonValue *node, const char *key);
int64_t json_int(const JsonValue *node);

#endif
