// The release archive check on any bytes: what it accepts names one plain
// top folder, and every refusal says why.
#include <string.h>
#include <unistd.h>

#include <string>

#include "frontend/release.h"
#include "fuzz/fuzz.h"

static std::string path;
static void remove_file(void) { unlink(path.c_str()); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (path.empty()) {
        path = "/tmp/klb-fuzz-archive-" + std::to_string(getpid());
        atexit(remove_file);
    }
    FILE *f = fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "cannot write %s", path.c_str());
    fwrite(data, 1, size, f);
    fclose(f);
    char top[256], msg[600] = "";
    if (release_scan(path.c_str(), top, sizeof top, msg, sizeof msg)) {
        FUZZ_CHECK(top[0] && !strchr(top, '/') && strcmp(top, ".") && strcmp(top, ".."), "top folder '%s'", top);
    } else {
        FUZZ_CHECK(msg[0] != 0, "refused without a reason");
    }
    return 0;
}
