#include "frontend/launcher_text.h"

#include "frontend/locale.h"
#include "runtime/settings.h"

#include <string.h>

// Set on the main thread only: at launcher start and by the language sheet.
static const char *const *texts = launcher_en;

const char *launcher_text(const char *const *table, int id) {
    if (id < 0 || id >= LAUNCHER_TEXTS) return "";
    return table[id] ? table[id] : launcher_en[id];
}

const char *tr(int id) { return launcher_text(texts, id); }

// The first preferred locale alone decides; its country does not matter.
static bool system_is_german(void) {
    Locale first[1];
    return locale_preferred(first, 1) == 1 && strcmp(first[0].language, "de") == 0;
}

void launcher_choose_language(void) {
    int choice = settings_get("launcher_language", -1);
    bool german = choice < 0 ? system_is_german() : choice == 1;
    texts = german ? launcher_de : launcher_en;
}

const char *launcher_date_format(void) {
    return texts == launcher_de ? "%d.%m.%Y %H:%M" : "%Y-%m-%d %H:%M";
}
