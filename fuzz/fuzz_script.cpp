// The timed input script reader on any file: every entry it keeps has a
// command word and texts that fit their fields, at most SCRIPT_MAX of them;
// and one line given straight to the line reader parses the same way twice.
#include <string.h>
#include <unistd.h>

#include "fuzz/fuzz.h"
#include "runtime/log.h"
#include "devices/script.h"

static char file[300];

static void check_entry(const ScriptEntry *e) {
    FUZZ_CHECK(memchr(e->command, 0, sizeof e->command) && e->command[0], "command word");
    FUZZ_CHECK(memchr(e->text, 0, sizeof e->text), "text field");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!file[0]) {
        const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        snprintf(file, sizeof file, "%s/klb-fuzz-script-%d.txt", base, (int)getpid());
        log_level = LOG_ERROR;
    }
    FILE *f = fopen(file, "wb");
    if (!f || (size && fwrite(data, 1, size, f) != size) || fclose(f)) abort();
    FUZZ_CHECK(script_load(file), "cannot read %s", file);
    int count;
    const ScriptEntry *entries = script_entries(&count);
    FUZZ_CHECK(count >= 0 && count <= SCRIPT_MAX, "%d entries", count);
    for (int i = 0; i < count; i++) check_entry(&entries[i]);

    char *line = (char *)malloc(size + 1);
    memcpy(line, data, size);
    line[size] = 0;
    ScriptEntry a, b;
    memset(&a, 0x5a, sizeof a);
    memset(&b, 0xa5, sizeof b);
    bool ok = script_parse_line(line, &a);
    FUZZ_CHECK(ok == script_parse_line(line, &b), "two answers for one line");
    if (ok) {
        FUZZ_CHECK(line[0] != '#', "a comment parsed as an entry");
        check_entry(&a);
        FUZZ_CHECK(!memcmp(&a, &b, sizeof a), "one line, two entries");
    }
    free(line);
    return 0;
}
