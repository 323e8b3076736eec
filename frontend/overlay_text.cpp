// The overlay's texts in English and German, and the language they follow:
// the one the patch code sets, else the user's first preferred locale.
#include <string.h>

#include "frontend/overlay_local.h"

// Indexed by text id, so an entry's position is its id. A text added or removed here has to be
// matched in ov_de, else the later ids show the wrong German text. tr_ov falls back on this table,
// so no entry may be null. Ids 22, 28, 41 and 45 are printf formats: their German versions need
// the same conversions in the same order, since the arguments are the same in either language.
static const char *const ov_en[OV_TEXTS] = {
    /* 0 */ "Settings",
    /* 1 */ "Patches",
    /* 2 */ "Keys & mouse",
    /* 3 */ "Close",
    /* 4 */ "On",
    /* 5 */ "Off",
    /* 6 */ "Fullscreen",
    /* 7 */ "Dynamic resolution",
    /* 8 */ "UI scale",
    /* 9 */ "Map scale",
    /* 10 */ "Auto",
    /* 11 */ "Match UI",
    /* 12 */ "Scaling",
    /* 13 */ "Sharp pixels",
    /* 14 */ "Smooth",
    /* 15 */ "Music (after a restart)",
    /* 16 */ "Automatic",
    /* 17 */ "FM",
    /* 18 */ "General MIDI",
    /* 19 */ "Hollmars DS",
    /* 20 */ "Discord status",
    /* 21 */ "Show frame rate",
    /* 22 */ "UI %dx%d  (window %dx%d)",
    /* 23 */ "Comfort",
    /* 24 */ "Game",
    /* 25 */ "Fixes",
    /* 26 */ "Cheats",
    /* 27 */ "Move the map with keys",
    /* 28 */ "Key scrolling speed: %s",
    /* 29 */ "Slow",
    /* 30 */ "Normal",
    /* 31 */ "Fast",
    /* 32 */ "Middle button drags the map",
    /* 33 */ "Right button grabs the map",
    /* 34 */ "Finger grabs the map",
    /* 35 */ "Wheel zoom",
    /* 36 */ "Zoom with two fingers",
    /* 37 */ "Activity window: pointer stays put",
    /* 38 */ "Smooth scrolling",
    /* 39 */ "Figures walk smoothly",
    /* 40 */ "Frame rate of the display",
    /* 41 */ "At most: %s",
    /* 42 */ "as the display",
    /* 43 */ "Game speed up to 4x (V)",
    /* 44 */ "Game speed up to 4x",
    /* 45 */ "Speed at start: %dx",
    /* 46 */ "German texts: Geologe for Gelehrter",
    /* 47 */ "Seafaring in free games",
    /* 48 */ "Generate harbour sites",
    /* 49 */ "Fix the ship transport",
    /* 50 */ "No empty ship trips",
    /* 51 */ "No harbour wants left standing",
    /* 52 */ "No crash when a harbour falls",
    /* 53 */ "Roman campaign: all chapters open",
    /* 54 */ "World campaign: all lands open",
    /* 55 */ "Turn on a game patch?",
    /* 56 */ "This patch changes how the game plays and takes effect at once, in the running game and "
             "in loaded ones. Games started without it may run into errors. Save first if the game "
             "matters to you.",
    /* 57 */ "Turn on",
    /* 58 */ "Cancel",
    /* 59 */ "V: game speed 1x, 2x, 4x",
    /* 60 */ "Arrow keys, W A S D: move the map",
    /* 61 */ "Drag with the middle button: move the map",
    /* 62 */ "Drag with the right button: grab the map or move the camera",
    /* 63 */ "Mouse wheel: zoom the map in and out",
    /* 64 */ "Alt+Enter: fullscreen on and off",
    /* 65 */ "Alt+O: Kilnbrook II options",
    /* 66 */ "Print Screen: screenshot to Pictures/Kilnbrook2",
};

// 17 and 18 are names that stay English.
static const char *const ov_de[OV_TEXTS] = {
    /* 0 */ "Einstellungen",
    /* 1 */ "Patches",
    /* 2 */ "Tasten",
    /* 3 */ "Schließen",
    /* 4 */ "An",
    /* 5 */ "Aus",
    /* 6 */ "Vollbild",
    /* 7 */ "Dynamische Auflösung",
    /* 8 */ "Oberfläche",
    /* 9 */ "Kartengröße",
    /* 10 */ "Automatisch",
    /* 11 */ "wie Oberfläche",
    /* 12 */ "Skalierung",
    /* 13 */ "Scharfe Pixel",
    /* 14 */ "Weich",
    /* 15 */ "Musik (ab Neustart)",
    /* 16 */ "Automatisch",
    /* 17 */ nullptr,
    /* 18 */ nullptr,
    /* 19 */ "Hollmer DS",
    /* 20 */ "Discord-Status",
    /* 21 */ "Bildrate anzeigen",
    /* 22 */ "Oberfläche %dx%d  (Fenster %dx%d)",
    /* 23 */ "Komfort",
    /* 24 */ "Spiel",
    /* 25 */ "Fehlerbehebungen",
    /* 26 */ "Cheats",
    /* 27 */ "Karte mit Tasten bewegen",
    /* 28 */ "Tempo der Tasten: %s",
    /* 29 */ "Langsam",
    /* 30 */ "Normal",
    /* 31 */ "Schnell",
    /* 32 */ "Mittlere Maustaste zieht Karte",
    /* 33 */ "Rechte Maustaste greift Karte",
    /* 34 */ "Finger greift Karte",
    /* 35 */ "Mausrad-Zoom",
    /* 36 */ "Zoom mit zwei Fingern",
    /* 37 */ "Aktionsfenster: Zeiger bleibt stehen",
    /* 38 */ "Weiches Scrollen",
    /* 39 */ "Figuren laufen flüssig",
    /* 40 */ "Bildrate wie der Bildschirm",
    /* 41 */ "Höchstens: %s",
    /* 42 */ "wie der Bildschirm",
    /* 43 */ "Spieltempo bis 4x (V)",
    /* 44 */ "Spieltempo bis 4x",
    /* 45 */ "Tempo beim Start: %dx",
    /* 46 */ "Geologe statt Gelehrter",
    /* 47 */ "Seefahrt im freien Spiel",
    /* 48 */ "Hafenplätze erzeugen",
    /* 49 */ "Seefahrt-Fehler beheben",
    /* 50 */ "Keine leeren Schiffsfahrten",
    /* 51 */ "Kein hängender Hafenbedarf",
    /* 52 */ "Kein Absturz bei verlorenem Hafen",
    /* 53 */ "Römische Kampagne: alle Kapitel frei",
    /* 54 */ "Welt-Kampagne: alle Länder frei",
    /* 55 */ "Spiel-Patch einschalten?",
    /* 56 */ "Dieser Patch ändert, wie das Spiel abläuft. Er wirkt sofort, im laufenden Spiel und in "
             "geladenen Spielständen. Bei Spielen, die ohne ihn begonnen wurden, kann es zu Fehlern "
             "kommen. Speichern Sie vorher, wenn Ihnen das Spiel wichtig ist.",
    /* 57 */ "Einschalten",
    /* 58 */ "Abbrechen",
    /* 59 */ "V: Spieltempo 1x, 2x, 4x",
    /* 60 */ "Pfeiltasten, W A S D: Karte bewegen",
    /* 61 */ "Mittlere Maustaste ziehen: Karte bewegen",
    /* 62 */ "Rechte Maustaste ziehen: Karte greifen oder Kamera fahren",
    /* 63 */ "Mausrad: Karte vergrößern und verkleinern",
    /* 64 */ "Alt+Enter: Vollbild an und aus",
    /* 65 */ "Alt+O: Kilnbrook II Einstellungen",
    /* 66 */ "Druck: Bildschirmfoto in Bilder/Kilnbrook2",
};

// The source of the user's locales, called through a pointer so that it can be replaced. A
// replacement writes at most max entries to out and returns how many it wrote; german() asks for
// one and reads it only when the result is exactly 1.
int (*ov_locales)(Locale *out, int max) = locale_preferred;

// Decided once, from "unknown" only: a language the patch code set while the
// locales were read is kept.
static bool german(void) {
    // Below 0 means undecided, 0 English and 1 German.
    int lang = ov.lang_german.load();
    if (lang < 0) {
        Locale first;
        // The count is tested first because nothing may be read from first until a locale has been
        // written to it. A first locale of "de" gives 1; "en", or no locale at all, gives 0, so
        // English is the default. A German entry further down the user's list does not count.
        int decided = ov_locales(&first, 1) == 1 && strcmp(first.language, "de") == 0;
        // Stores the decision only if lang_german still holds the negative value read above. If
        // platform_set_language stored 0 or 1 in between, the exchange fails and that choice
        // stands.
        ov.lang_german.compare_exchange_strong(lang, decided);
        // Needed after a successful exchange, which leaves the old negative value in lang.
        lang = ov.lang_german.load();
    }
    return lang == 1;
}

// Folds any non-zero value to 1, the only value german() takes as German. It never stores a
// negative number, so a german() call that starts later does not read the locales.
void platform_set_language(int language) { ov.lang_german.store(language ? 1 : 0); }

// The language is looked up on each call, so a change shows with the next text fetched. The result
// points to a string literal: valid for the whole run and not to be freed.
const char *tr_ov(int id) {
    // An id outside the table gives an empty string, so the caller need not test for null.
    if (id < 0 || id >= OV_TEXTS) return "";
    // A null German entry means the text is the same in both languages: id 17 gives "FM" either
    // way.
    if (german() && ov_de[id]) return ov_de[id];
    return ov_en[id];
}
