// The launcher's two text tables and the choice between them: both tables
// complete with matching printf conversions, no English left in German,
// the language rule from the setting and the environment, and the fallback
// of an absent German entry.
#include <gtest/gtest.h>
#include <ctype.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "frontend/launcher_text.h"
#include "runtime/settings.h"

// The conversions of a printf format, each as written
// ("%d", "%-5.2s"); "%%" is none. A '%' that starts no valid conversion
// gives the entry "bad".
static std::vector<std::string> conversions(const char *format) {
    std::vector<std::string> out;
    for (const char *p = format; *p; p++) {
        if (*p != '%') continue;
        if (p[1] == '%') {
            p++;
            continue;
        }
        const char *q = p + 1;
        while (*q && strchr("-+ #0", *q)) q++;
        while (isdigit((unsigned char)*q) || *q == '*') q++;
        if (*q == '.') {
            q++;
            while (isdigit((unsigned char)*q) || *q == '*') q++;
        }
        while (*q && strchr("hlLqjzt", *q)) q++;
        if (!*q || !strchr("diouxXeEfFgGaAcsp", *q)) {
            out.push_back("bad");
            if (!*q) break;
            continue;
        }
        out.push_back(std::string(p, (size_t)(q - p + 1)));
        p = q;
    }
    return out;
}

TEST(LauncherText, ConversionParserFindsWhatPrintfWouldRead) {
    struct {
        const char *format, *expect;
    } cases[] = {
        {"plain text", ""},
        {"%d of %d MB", "%d %d"},
        {"100%% sure, %s", "%s"},
        {"%-5.2s|%08lx|%*d", "%-5.2s %08lx %*d"},
        // A lone percent sign with a blank is a conversion too.
        {"Tempo 50 % schneller", "% s"},
        {"ends in %", "bad"},
    };
    for (auto &c : cases) {
        std::string joined;
        for (const std::string &s : conversions(c.format)) joined += (joined.empty() ? "" : " ") + s;
        EXPECT_EQ(joined, c.expect) << c.format;
    }
}

static bool valid_utf8(const char *s) {
    const unsigned char *p = (const unsigned char *)s;
    while (*p) {
        int extra = *p < 0x80 ? 0 : (*p & 0xe0) == 0xc0 ? 1 : (*p & 0xf0) == 0xe0 ? 2 : (*p & 0xf8) == 0xf0 ? 3 : -1;
        if (extra < 0 || (extra == 1 && *p < 0xc2)) return false;
        p++;
        for (int i = 0; i < extra; i++, p++)
            if ((*p & 0xc0) != 0x80) return false;
    }
    return true;
}

TEST(LauncherText, EveryIdInBothTablesWithTheSameConversions) {
    for (int id = 0; id < LAUNCHER_TEXTS; id++) {
        ASSERT_NE(launcher_en[id], nullptr) << id;
        ASSERT_NE(launcher_de[id], nullptr) << id;
        EXPECT_NE(launcher_en[id][0], 0) << id;
        EXPECT_NE(launcher_de[id][0], 0) << id;
        EXPECT_TRUE(valid_utf8(launcher_en[id])) << id;
        EXPECT_TRUE(valid_utf8(launcher_de[id])) << id;
        std::vector<std::string> en = conversions(launcher_en[id]), de = conversions(launcher_de[id]);
        EXPECT_EQ(en, de) << id << ": " << launcher_en[id] << " / " << launcher_de[id];
        for (const std::string &c : en) EXPECT_NE(c, "bad") << id << ": " << launcher_en[id];
    }
}

// Texts that German writes as English does: names and loanwords.
static const char *const SAME_IN_GERMAN[] = {
    "OK", "SoundFont", "SoundFont: %s", "Patches", "Log: %s", "FM", "General MIDI",
    "normal", "Cheats", "Updates: %s", "Pause",
};
// Names that stay English inside German sentences.
static const char *const NAMES[] = {
    "The Hollmars", "Kilnbrook", "GitHub", "GeneralUser GS", "General MIDI", "SoundFont",
    "git pull", "DOSBox", "Gold Edition", "Drovan", "Android", "GOG",
};
// Common English words that German does not use.
static const char *const ENGLISH_WORDS[] = {
    "the", "and", "of", "to", "is", "are", "you", "your", "with", "for", "from", "this",
    "that", "not", "can", "be", "it", "on", "or", "at", "by", "has", "have", "when",
    "which", "into", "only", "been", "does", "here", "game", "games", "file", "files",
    "folder", "map", "maps", "choose", "copy", "turn", "open", "download", "downloading",
    "settings", "please", "check", "failed", "error", "speed", "music", "added",
};

static std::string without_names(std::string s) {
    for (const char *name : NAMES)
        for (size_t at; (at = s.find(name)) != std::string::npos;) s.erase(at, strlen(name));
    return s;
}

// The lower-case words of a text (runs of ASCII letters).
static std::vector<std::string> words(const std::string &s) {
    std::vector<std::string> out;
    std::string w;
    for (char ch : s + " ") {
        if (isalpha((unsigned char)ch)) w += (char)tolower((unsigned char)ch);
        else if (!w.empty()) out.push_back(w), w.clear();
    }
    return out;
}

TEST(LauncherText, NoEnglishLeftInGerman) {
    for (int id = 0; id < LAUNCHER_TEXTS; id++) {
        const char *de = launcher_de[id];
        bool allowed = false;
        for (const char *same : SAME_IN_GERMAN) allowed |= strcmp(de, same) == 0;
        if (!allowed) {
            EXPECT_STRNE(de, launcher_en[id]) << id;
        }
        for (const std::string &w : words(without_names(de)))
            for (const char *english : ENGLISH_WORDS) EXPECT_NE(w, english) << id << ": " << de;
    }
}

TEST(LauncherText, WordCheckSeesEnglish) {
    // The check above must not be blind: an untranslated sentence trips it.
    int hits = 0;
    for (const std::string &w : words(without_names("Choose the folder of The Hollmars II")))
        for (const char *english : ENGLISH_WORDS) hits += w == english;
    EXPECT_EQ(hits, 4);  // choose, the, folder, of; the name is left alone
}

TEST(LauncherText, AbsentGermanEntryFallsBackToEnglish) {
    const char *partial[LAUNCHER_TEXTS] = {};
    partial[1] = "Beenden";
    EXPECT_STREQ(launcher_text(partial, 1), "Beenden");
    EXPECT_STREQ(launcher_text(partial, 2), "Back");
    EXPECT_STREQ(launcher_text(partial, 153), "Open on GitHub");
    EXPECT_STREQ(launcher_text(partial, -1), "");
    EXPECT_STREQ(launcher_text(partial, LAUNCHER_TEXTS), "");
}

struct LanguageCase {
    int setting;            // stored "launcher_language", or NOT_STORED
    const char *language;   // LANGUAGE, or null for unset
    const char *lc_all;     // LC_ALL
    const char *lang;       // LANG
    bool german;
};

enum { NOT_STORED = 1000 };

TEST(LauncherText, LanguageRule) {
    const LanguageCase cases[] = {
        // The setting decides when it is 0 or positive; only 1 means German.
        {1, nullptr, nullptr, "en_US.UTF-8", true},
        {0, nullptr, nullptr, "de_DE.UTF-8", false},
        {5, nullptr, nullptr, "de_DE.UTF-8", false},
        {2, nullptr, nullptr, "de_DE.UTF-8", false},
        // Negative: the first preferred locale's language, country ignored.
        {-1, nullptr, nullptr, "de_AT.UTF-8", true},
        {-7, nullptr, nullptr, "de_CH", true},
        {-1, nullptr, nullptr, "en_GB.UTF-8", false},
        {-1, "en:de", nullptr, "de_DE.UTF-8", false},
        {-1, "de_AT:en", nullptr, "en_US.UTF-8", true},
        {-1, nullptr, "de_DE.UTF-8", "en_US.UTF-8", true},
        {-1, nullptr, "en_US.UTF-8", "de_DE.UTF-8", false},
        // "de" exactly: not a longer code, not upper case.
        {-1, nullptr, nullptr, "deu_DE", false},
        {-1, nullptr, nullptr, "DE_de", false},
        // No preferred locale at all, or only C: English.
        {-1, nullptr, nullptr, nullptr, false},
        {-1, nullptr, nullptr, "C", false},
        {-1, nullptr, "C.UTF-8", "de_DE.UTF-8", false},
        // Never stored: the default is the system's language.
        {NOT_STORED, nullptr, nullptr, "de_DE.UTF-8", true},
        {NOT_STORED, nullptr, nullptr, "fr_FR.UTF-8", false},
    };
    unsetenv("LC_MESSAGES");
    for (const LanguageCase &c : cases) {
        // A key once stored stays; the never-stored rows come first in a
        // fresh process, so run each row in its own child.
        SCOPED_TRACE(testing::Message() << c.setting << " " << (c.language ? c.language : "-") << " "
                                        << (c.lc_all ? c.lc_all : "-") << " " << (c.lang ? c.lang : "-"));
        EXPECT_EXIT(
            {
                if (c.setting != NOT_STORED) settings_set("launcher_language", c.setting);
                c.language ? setenv("LANGUAGE", c.language, 1) : unsetenv("LANGUAGE");
                c.lc_all ? setenv("LC_ALL", c.lc_all, 1) : unsetenv("LC_ALL");
                c.lang ? setenv("LANG", c.lang, 1) : unsetenv("LANG");
                launcher_choose_language();
                exit(strcmp(tr(58), c.german ? "Sprache: Deutsch" : "Language: English") == 0 ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

TEST(LauncherText, ChoosingAgainFollowsTheStoredValue) {
    setenv("LANG", "de_DE.UTF-8", 1);
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    // Before any choice the English table is in use.
    EXPECT_STREQ(tr(1), "Quit");
    EXPECT_STREQ(launcher_date_format(), "%Y-%m-%d %H:%M");
    settings_set("launcher_language", 1);
    launcher_choose_language();
    EXPECT_STREQ(tr(1), "Beenden");
    EXPECT_STREQ(tr(58), "Sprache: Deutsch");
    EXPECT_STREQ(launcher_date_format(), "%d.%m.%Y %H:%M");
    settings_set("launcher_language", 0);
    launcher_choose_language();
    EXPECT_STREQ(tr(1), "Quit");
    EXPECT_STREQ(tr(58), "Language: English");
    EXPECT_STREQ(launcher_date_format(), "%Y-%m-%d %H:%M");
}
