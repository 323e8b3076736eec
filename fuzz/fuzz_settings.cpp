// The settings.ini reader on any file. The module is compiled into the
// harness so that its table can be emptied before each input (the program
// never needs that: it loads once per process). What is read must be a table
// the module itself could have written, and writing it and reading it back
// gives the same table.
#include "runtime/settings.cpp"

#include <stdint.h>

#include "fuzz/fuzz.h"
#include "runtime/startup.h"

static char folder[256];

static void write_bytes(const char *file, const uint8_t *data, size_t size) {
    FILE *f = fopen(file, "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!folder[0]) {
        // Memory-backed where it can: every input is written and read twice.
        const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        snprintf(folder, sizeof folder, "%s/klb-fuzz-settings-XXXXXX", base);
        if (!mkdtemp(folder)) abort();
        opt_user_dir = folder;
        log_level = LOG_ERROR;
    }
    char file[300];
    snprintf(file, sizeof file, "%s/settings.ini", folder);
    write_bytes(file, data, size);
    nitems = 0;
    settings_load();
    FUZZ_CHECK(path[0] != 0, "no settings path");
    FUZZ_CHECK(nitems >= 0 && nitems <= SETTINGS_MAX, "%d items", nitems);
    static SettingItem first[SETTINGS_MAX];
    int n = nitems;
    for (int i = 0; i < n; i++) {
        const char *k = items[i].key;
        FUZZ_CHECK(strlen(k) <= SETTING_KEY_MAX, "key of %zu characters", strlen(k));
        FUZZ_CHECK(!strpbrk(k, "=\n") && k[0] != '#', "key '%s'", k);
        for (int j = 0; j < i; j++) FUZZ_CHECK(strcmp(items[j].key, k), "key '%s' twice", k);
        FUZZ_CHECK(settings_get(k, items[i].value ^ 1) == items[i].value, "key '%s' not found", k);
        first[i] = items[i];
    }
    rewrite();
    nitems = 0;
    settings_load();
    FUZZ_CHECK(nitems == n, "%d items read back, %d written", nitems, n);
    for (int i = 0; i < n; i++)
        FUZZ_CHECK(!strcmp(items[i].key, first[i].key) && items[i].value == first[i].value,
                   "item %d: '%s'=%d read back as '%s'=%d", i, first[i].key, first[i].value, items[i].key,
                   items[i].value);
    return 0;
}
