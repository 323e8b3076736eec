// ail3write: checks a Miles AIL 3 driver fixture, or builds one around code.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tools/fixture/ail3.h"

static const char usage[] =
    "usage: ail3write [options] -o OUT IN\n"
    "  IN is a whole driver (nasm -f bin with ail3.inc), checked and copied; with\n"
    "  --body it is code assembled with org 130h, given a header from:\n"
    "  --dig             digital driver (AIL3DIG; default AIL3MDI)\n"
    "  --number N        driver number (32h)\n"
    "  --entry OFF       INT 66h entry (34h; default 130h)\n"
    "  --function OFF    a further entry (10Ah and on, up to 14, in order)\n"
    "  --name TEXT       device name (BAh)\n";

// Base 0 lets strtoul take decimal, 0x hex and leading-zero octal, so "0x130" gives 304 while
// "130h" is refused for the h left over. Empty text and values above limit are refused too. *out
// is written even then, so test the result before using it.
static int number(const char *text, uint32_t limit, uint32_t *out) {
    char *end;
    unsigned long v = strtoul(text, &end, 0);
    *out = (uint32_t)v;
    return *text && !*end && v <= limit;
}

int main(int argc, char **argv) {
    Ail3Header h = {};
    h.entry = AIL3_CODE;
    int body = 0, header_options = 0, functions = 0;
    const char *out_path = nullptr, *in_path = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i], *v = i + 1 < argc ? argv[i + 1] : nullptr;
        uint32_t n = 0;
        // takes is the number of extra arguments the option uses up: 1 for its value, 0 for a
        // plain flag or the input path.
        int ok = 1, takes = 1;
        if (!strcmp(a, "--body")) {
            body = 1;
            takes = 0;
        } else if (!strcmp(a, "--dig")) {
            h.digital = header_options = 1;
            takes = 0;
        } else if (a[0] != '-') {
            // A second input path is refused rather than replacing the first.
            ok = !in_path;
            in_path = a;
            takes = 0;
        } else if (!v) {
            // This test sits after the options that need no value and before those that do, so the
            // branches below can use v freely.
            ok = 0;
        } else if (!strcmp(a, "-o")) {
            out_path = v;
        } else if (!strcmp(a, "--name")) {
            h.name = v;
            header_options = 1;
        } else if (!strcmp(a, "--number") || !strcmp(a, "--entry") || !strcmp(a, "--function")) {
            // a[2] is the first letter after "--" and tells the three options apart. A fifteenth
            // --function is refused here, before functions could index past the 14 slots.
            ok = number(v, 0xFFFF, &n) && (a[2] != 'f' || functions < 14);
            if (a[2] == 'n') h.number = (uint16_t)n;
            else if (a[2] == 'e') h.entry = (uint16_t)n;
            else if (ok) h.functions[functions++] = (uint16_t)n;
            header_options = 1;
        } else {
            ok = 0;
        }
        if (!ok) {
            fprintf(stderr, "ail3write: bad argument %s\n%s", a, usage);
            return 2;
        }
        i += takes;
    }
    // A whole driver is copied with the header it already has, so header options make sense only
    // with --body.
    if (!out_path || !in_path || (header_options && !body)) {
        fputs(usage, stderr);
        return 2;
    }
    char *data;
    size_t size;
    if (!read_file(in_path, &data, &size)) rc_fatal("cannot read %s", in_path);
    StrBuf drv = {};
    if (body) ail3_build(&h, (const uint8_t *)data, size, &drv);
    else buf_addn(&drv, data, size);
    // Built and copied drivers pass the same check, and it comes before fopen truncates OUT.
    const char *why = ail3_check((const uint8_t *)drv.data, drv.len);
    if (why) rc_fatal("%s is not a usable AIL 3 driver: %s", in_path, why);
    FILE *f = fopen(out_path, "wb");
    if (!f || fwrite(drv.data, 1, drv.len, f) != drv.len || fclose(f) != 0) rc_fatal("cannot write %s", out_path);
    buf_free(&drv);
    free(data);
    return 0;
}
