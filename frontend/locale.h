// The user's preferred locales, most preferred first, read from the
// environment the way gettext ranks it: every entry of LANGUAGE (a colon
// list), then the one locale in force for messages (LC_ALL, else
// LC_MESSAGES, else LANG). Codeset and modifier are cut off; "C" and
// "POSIX" name no language and are left out.
#ifndef KLB_LOCALE_H
#define KLB_LOCALE_H

enum {
    LOCALE_MAX = 8,        // entries kept; later ones cannot decide anything
    LOCALE_PART_SIZE = 16, // a language or country and its zero byte
};

struct Locale {
    char language[LOCALE_PART_SIZE]; // "de" of "de_AT.UTF-8"
    char country[LOCALE_PART_SIZE];  // "AT", or empty
};

// Fills out with at most max entries and returns how many.
int locale_preferred(Locale *out, int max);

#endif
