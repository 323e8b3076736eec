// Every word the launcher window shows, by a fixed id, in English or German.
// Ids are plain numbers shared by both tables; tables of ids elsewhere
// (music labels, result codes...) hold the same numbers.
#ifndef KLB_LAUNCHER_TEXT_H
#define KLB_LAUNCHER_TEXT_H

enum { LAUNCHER_TEXTS = 155 };

// The tables, in launcher_en.cpp and launcher_de.cpp. English has every
// entry; a null German entry falls back to English.
extern const char *const launcher_en[LAUNCHER_TEXTS];
extern const char *const launcher_de[LAUNCHER_TEXTS];

// Text id in the language chosen last (English before the first choice).
const char *tr(int id);
// Text id of table, or the English one when the table lacks it; "" for an
// id outside the tables.
const char *launcher_text(const char *const *table, int id);

// Picks the table from setting "launcher_language": 1 German, a negative
// value the system's language (German when the first preferred locale's
// language is "de"), every other value English. Called at launcher start
// and after the language sheet stores a choice.
void launcher_choose_language(void);
// strftime format of the older-version message's dates in the language in use.
const char *launcher_date_format(void);

#endif
