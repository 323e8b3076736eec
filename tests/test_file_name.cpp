#include <gtest/gtest.h>

#include "frontend/file_name.h"

TEST(FileName, Paths) {
    struct Case {
        const char *path;
        size_t size;
        const char *name;
    } cases[] = {
        {"/home/u/Music/Piano.sf2", 256, "Piano.sf2"},
        {"C:\\Fonts\\x.SF2", 256, "x.SF2"},
        {"plain", 256, "plain"},
        {"/ends/in/slash/", 256, ""},
        {"/odd/a:b.sf2", 256, "b.sf2"},
        {"content://com.android.externalstorage.documents/document/primary%3AGames%2FH2", 256, "H2"},
        {"content://x/document/primary%3AMusic%2Fa%20b.sf2", 256, "a b.sf2"},
        // A percent sign without two hexadecimal digits after it stays.
        {"content://x/d/100%", 256, "100%"},
        {"content://x/d/a%zzb", 256, "a%zzb"},
        // Outside document URIs %-sequences are part of the name.
        {"/tmp/a%2Fb", 256, "a%2Fb"},
        {"/tmp/long-name.sf2", 5, "long"},
    };
    for (const Case &c : cases) {
        char out[256];
        file_name(c.path, out, c.size);
        EXPECT_STREQ(out, c.name) << c.path;
    }
}
