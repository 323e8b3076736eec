// The gen-folder reader on any folder: files.mk's values, image.bin against
// the objects of the module record, and source.txt against the translation
// stamp. A damaged folder ends in the loader's fatal message, never in a read
// outside what was loaded.
//
// Input: one byte with the object count (modulo 9), 16 bytes per object
// (base, size, offset, flags, little-endian), then files.mk and source.txt,
// each after a 16-bit length, and image.bin as the rest.
//
// The module is compiled into the harness to reach its readers; its fatal
// path, which ends the process by design, becomes a jump back here.
#include <setjmp.h>
#include <stdarg.h>

#define fatal fuzz_runtime_fatal
#include "runtime/module_tcc.cpp"
#undef fatal

#include "fuzz/fuzz.h"

static jmp_buf runtime_jump;
static int runtime_armed;

extern "C" void fuzz_runtime_fatal(const char *fmt, ...) {
    if (!runtime_armed) {
        fprintf(stderr, "fatal outside a trapped call: %s\n", fmt);
        abort();
    }
    runtime_armed = 0;
    longjmp(runtime_jump, 1);
}

// Runs fn(arg); 1 when the reader refused through fatal.
static int runtime_trap(void (*fn)(void *), void *arg) {
    if (setjmp(runtime_jump)) return 1;
    runtime_armed = 1;
    fn(arg);
    runtime_armed = 0;
    return 0;
}

static char folder[256];
static char no_game[300];

static void write_bytes(const char *name, const uint8_t *data, size_t size) {
    char path[400];
    snprintf(path, sizeof path, "%s/%s", folder, name);
    FILE *f = fopen(path, "wb");
    if (!f || (size && fwrite(data, 1, size, f) != size) || fclose(f)) abort();
}

// The next piece of the input: a 16-bit length and that many bytes (fewer at
// the end).
static const uint8_t *piece(const uint8_t **at, const uint8_t *end, size_t *n) {
    size_t want = end - *at >= 2 ? (size_t)((*at)[0] | (*at)[1] << 8) : 0;
    *at += end - *at >= 2 ? 2 : end - *at;
    *n = want < (size_t)(end - *at) ? want : (size_t)(end - *at);
    const uint8_t *p = *at;
    *at += *n;
    return p;
}

struct MkValues {
    const char *mk;
    char files[16384], patch_dir[512], patch_addr[512];
};

static void read_values(void *arg) {
    MkValues *v = (MkValues *)arg;
    mk_value(v->mk, "GEN_FILES", v->files, sizeof v->files);
    mk_value(v->mk, "PATCH_DIR", v->patch_dir, sizeof v->patch_dir);
    mk_value(v->mk, "PATCH_ADDR", v->patch_addr, sizeof v->patch_addr);
}

static void check_value(const char *v, size_t cap) {
    size_t n = strnlen(v, cap);
    FUZZ_CHECK(n < cap, "value not ended inside its buffer");
    FUZZ_CHECK(!strpbrk(v, "\r\n"), "a value runs over its line: %.80s", v);
}

static void read_folder_image(void *) { read_image(folder); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!folder[0]) {
        const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        snprintf(folder, sizeof folder, "%s/klb-fuzz-gen-XXXXXX", base);
        if (!mkdtemp(folder)) abort();
        snprintf(no_game, sizeof no_game, "%s/no-game", folder);
        log_level = LOG_ERROR;
    }
    const uint8_t *at = data, *end = data + size;
    int count = size ? data[0] % 9 : 0;
    at += size ? 1 : 0;
    static ImageObject objects[8];
    memset(objects, 0, sizeof objects);
    for (int i = 0; i < count; i++) {
        uint32_t field[4] = {};
        for (int k = 0; k < 4 && end - at >= 4; k++, at += 4) field[k] = le_get32(at);
        objects[i] = {field[0], field[1], field[2], field[3]};
    }
    size_t mk_size, source_size;
    const uint8_t *mk = piece(&at, end, &mk_size);
    const uint8_t *source = piece(&at, end, &source_size);
    write_bytes("files.mk", mk, mk_size);
    write_bytes("source.txt", source, source_size);
    write_bytes("image.bin", at, (size_t)(end - at));

    // files.mk as the builder reads it: three values, each within its line.
    static MkValues v;
    v.mk = read_text(folder, "files.mk");
    if (!runtime_trap(read_values, &v)) {
        check_value(v.files, sizeof v.files);
        check_value(v.patch_dir, sizeof v.patch_dir);
        check_value(v.patch_addr, sizeof v.patch_addr);
    }
    free((void *)v.mk);

    // image.bin against the objects: what is accepted is copied whole, as
    // start-up copies it to the guest.
    module = GameModule{};
    module.objects = objects;
    module.object_count = count;
    if (!runtime_trap(read_folder_image, nullptr)) {
        uint64_t image_size = (uint64_t)(end - at);
        uint8_t sum = 0;
        for (int i = 0; i < count; i++) {
            const ImageObject &o = objects[i];
            FUZZ_CHECK((uint64_t)o.offset + o.size <= image_size, "object %d past image.bin", i);
            FUZZ_CHECK((uint64_t)o.base + o.size <= 0x100000000ull, "object %d past 4 GiB", i);
            for (uint32_t k = 0; k < o.size; k++) sum += module.data[o.offset + k];
        }
        free((void *)module.data);
        (void)sum;
    }

    // source.txt: current exactly when it holds the stamp byte for byte.
    char stamp[MODULE_STAMP_SIZE];
    source_stamp(no_game, stamp);
    // A development build whose time cannot be read is never current.
    bool same = source_size == strlen(stamp) && !memcmp(source, stamp, source_size) && !strstr(stamp, " built -1");
    FUZZ_CHECK(module_translated(no_game, folder) == same, "source.txt judged wrongly");
    return 0;
}
