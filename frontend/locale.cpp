/*
 * Turns the environment's locale variables into a ranked array: locale_preferred walks them in
 * rank order and has parse_entry split each name straight into the next free slot, so an entry
 * that is refused uses up no slot.
 */
#include "frontend/locale.h"

#include <stdlib.h>
#include <string.h>

// One entry such as "de_AT.UTF-8@euro": language, then "_" or "-" and the
// country. False for an entry that names no language or does not fit.
static bool parse_entry(const char *begin, const char *end, Locale *out) {
    const char *cut = begin;
    while (cut < end && *cut != '.' && *cut != '@') cut++;
    end = cut;
    size_t len = (size_t)(end - begin);
    // Tested after the codeset is cut off, so "C.UTF-8" is refused just like plain "C".
    if ((len == 1 && begin[0] == 'C') || (len == 5 && memcmp(begin, "POSIX", 5) == 0)) return false;
    const char *sep = begin;
    while (sep < end && *sep != '_' && *sep != '-') sep++;
    size_t lang_len = (size_t)(sep - begin);
    size_t country_len = sep < end ? (size_t)(end - sep - 1) : 0;
    if (lang_len == 0 || lang_len >= LOCALE_PART_SIZE || country_len >= LOCALE_PART_SIZE) return false;
    memcpy(out->language, begin, lang_len);
    out->language[lang_len] = 0;
    if (country_len) memcpy(out->country, sep + 1, country_len);
    out->country[country_len] = 0;
    return true;
}

// An empty variable counts as unset: with LC_ALL empty, LC_MESSAGES or LANG still decides.
static const char *env(const char *name) {
    const char *v = getenv(name);
    return v && *v ? v : nullptr;
}

int locale_preferred(Locale *out, int max) {
    int n = 0;
    if (const char *list = env("LANGUAGE")) {
        for (const char *p = list; *p && n < max;) {
            const char *colon = strchr(p, ':');
            const char *end = colon ? colon : p + strlen(p);
            if (parse_entry(p, end, &out[n])) n++;
            p = colon ? colon + 1 : end;
        }
    }
    const char *current = env("LC_ALL");
    if (!current) current = env("LC_MESSAGES");
    if (!current) current = env("LANG");
    // Not compared with the list before it: LANGUAGE=de with LANG=de_AT gives two entries, "de"
    // without a country and "de" with "AT".
    if (current && n < max && parse_entry(current, current + strlen(current), &out[n])) n++;
    return n;
}
