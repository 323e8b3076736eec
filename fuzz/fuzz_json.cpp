// The JSON reader on any text: a tree or an error message, and every number
// read through json_int either converts or is refused through rc_fatal.
#include <string.h>

#include "fuzz/fuzz.h"
#include "recomp/json.h"

static void read_int(void *node) { json_int((const JsonValue *)node); }

static void walk(const JsonValue *v, int depth) {
    FUZZ_CHECK(depth <= JSON_MAX_DEPTH + 1, "depth %d", depth);
    FUZZ_CHECK(v->kind <= JSON_OBJECT, "kind %u", v->kind);
    if (v->kind == JSON_NUMBER || v->kind == JSON_STRING) fuzz_trap(read_int, (void *)v);
    if (v->kind == JSON_STRING) FUZZ_CHECK(v->str != nullptr, "string without text");
    if (v->kind != JSON_ARRAY && v->kind != JSON_OBJECT) {
        FUZZ_CHECK(v->count == 0, "scalar with %llu items", (unsigned long long)v->count);
        return;
    }
    for (uint64_t i = 0; i < v->count; i++) {
        walk(v->items[i], depth + 1);
        if (v->kind == JSON_OBJECT) {
            // The first item under a key is the one json_get finds.
            const JsonValue *found = json_get(v, v->keys[i]);
            FUZZ_CHECK(found != nullptr, "key %s not found", v->keys[i]);
            uint64_t first = 0;
            while (strcmp(v->keys[first], v->keys[i])) first++;
            FUZZ_CHECK(found == v->items[first], "not the first '%s'", v->keys[i]);
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The reader takes NUL-terminated text, as read_file gives it.
    char *text = (char *)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = 0;
    char message[200];
    message[0] = 0;
    JsonValue *v = json_parse(text, message, sizeof message);
    if (v) {
        walk(v, 0);
        json_free(v);
    } else {
        FUZZ_CHECK(message[0] != 0, "refused without a message");
    }
    free(text);
    return 0;
}
