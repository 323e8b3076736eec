// Preferred locales from the environment: ranking of the variables, cutting
// codeset and modifier, and entries that name no language.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "frontend/locale.h"

static const char *const VARS[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

struct EnvCase {
    const char *values[4];  // LANGUAGE, LC_ALL, LC_MESSAGES, LANG; null unsets
    const char *expect;     // "language/country" entries joined by " "
};

static std::string preferred_now(int max) {
    Locale list[LOCALE_MAX];
    int n = locale_preferred(list, max);
    std::string s;
    for (int i = 0; i < n; i++) s += (i ? " " : "") + std::string(list[i].language) + "/" + list[i].country;
    return s;
}

static void set_env(const char *const values[4]) {
    for (int i = 0; i < 4; i++) {
        if (values[i]) setenv(VARS[i], values[i], 1);
        else unsetenv(VARS[i]);
    }
}

TEST(Locale, RanksAndCleansTheVariables) {
    const EnvCase cases[] = {
        {{nullptr, nullptr, nullptr, nullptr}, ""},
        {{nullptr, nullptr, nullptr, "de_AT.UTF-8"}, "de/AT"},
        {{nullptr, nullptr, nullptr, "de_DE@euro"}, "de/DE"},
        {{nullptr, nullptr, nullptr, "fr.ISO-8859-1"}, "fr/"},
        {{"en_GB:de", nullptr, nullptr, "de_DE.UTF-8"}, "en/GB de/ de/DE"},
        {{"de:en", "en_US.UTF-8", nullptr, nullptr}, "de/ en/ en/US"},
        // LC_ALL overrides the others, LC_MESSAGES overrides LANG.
        {{nullptr, "en_US.UTF-8", "de_DE", "de_DE"}, "en/US"},
        {{nullptr, nullptr, "de_CH", "en_US"}, "de/CH"},
        // Empty variables count as unset; empty list entries are skipped.
        {{"", "", "", "pt_BR"}, "pt/BR"},
        {{"::it_IT:", nullptr, nullptr, nullptr}, "it/IT"},
        // C and POSIX name no language, also with a codeset.
        {{nullptr, "C", nullptr, "de_DE"}, ""},
        {{nullptr, nullptr, nullptr, "C.UTF-8"}, ""},
        {{"POSIX:de", nullptr, nullptr, "POSIX"}, "de/"},
        {{nullptr, nullptr, nullptr, "de-AT"}, "de/AT"},
        // Entries too long for the record are dropped, not cut short.
        {{"dexxxxxxxxxxxxxxxxxx_DE:fr_CH", nullptr, nullptr, nullptr}, "fr/CH"},
        {{"de_ABCDEFGHIJKLMNOPQ", nullptr, nullptr, "_DE"}, ""},
    };
    for (const EnvCase &c : cases) {
        set_env(c.values);
        EXPECT_EQ(preferred_now(LOCALE_MAX), c.expect)
            << (c.values[0] ? c.values[0] : "-") << " " << (c.values[1] ? c.values[1] : "-") << " "
            << (c.values[2] ? c.values[2] : "-") << " " << (c.values[3] ? c.values[3] : "-");
    }
}

TEST(Locale, StopsAtTheCallersRoom) {
    const char *values[4] = {"a:b:c:d:e:f:g:h:i:j", nullptr, nullptr, "de_DE"};
    set_env(values);
    EXPECT_EQ(preferred_now(1), "a/");
    EXPECT_EQ(preferred_now(LOCALE_MAX), "a/ b/ c/ d/ e/ f/ g/ h/");
}
