// The options overlay: which events it takes from the game, what the game
// sees held, the change word between threads, the texts and their language,
// the rows of its tabs, the confirmation a game patch asks for, settings.ini,
// and its pictures over a known game frame (written to out/overlay-shots).
#include <SDL.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "devices/input.h"
#include "devices/platform_sdl.h"
#include "frontend/overlay_local.h"
#include "frontend/ui_local.h"
#include "runtime/settings.h"
#include "runtime/startup.h"
#include "tests/pngread.h"
#include "tests/testutil.h"

// ---- the game's window on SDL's software renderer ----

static SDL_Window *g_win;
static SDL_Renderer *g_ren;

// A fresh overlay on a hidden w x h game window; the toolkit attaches at the
// first opening. English unless a case chooses.
static void game_window(int w, int h) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) abort();
    if (ov.open) ov_set_open(false);
    ui_close();
    if (g_ren) SDL_DestroyRenderer(g_ren);
    if (g_win) SDL_DestroyWindow(g_win);
    g_win = SDL_CreateWindow("game", 0, 0, w, h, SDL_WINDOW_HIDDEN);
    g_ren = g_win ? SDL_CreateRenderer(g_win, -1, SDL_RENDERER_SOFTWARE) : nullptr;
    if (!g_ren) abort();
    overlay_init(g_win, g_ren);
    ov.want_open = 0;
    ov.change_bits = 0;
    ov.lang_german = 0;
    ov.tab = 0;
    ov.confirm_patch = -1;
    for (UiScroll &s : ov.scroll) s = {};
    mouse_buttons = 0;
    input_reset();
}

// The game's picture: 40-pixel squares of two colours, from the top left.
static const uint8_t board[2][3] = {{200, 60, 40}, {40, 150, 210}};

static void game_picture(void) {
    int w, h;
    SDL_GetRendererOutputSize(g_ren, &w, &h);
    for (int y = 0; y < h; y += 40)
        for (int x = 0; x < w; x += 40) {
            const uint8_t *c = board[(x / 40 + y / 40) & 1];
            SDL_SetRenderDrawColor(g_ren, c[0], c[1], c[2], 255);
            SDL_Rect r = {x, y, 40, 40};
            SDL_RenderFillRect(g_ren, &r);
        }
}

// One pass of the main loop's drawing: the game, then the overlay.
static void frame(void) {
    game_picture();
    overlay_draw(1);
    SDL_RenderPresent(g_ren);
}

static int wx(float x) { return (int)lroundf(x * ui.scale + ui.ox); }
static int wy(float y) { return (int)lroundf(y * ui.scale + ui.oy); }

static bool send(SDL_Event e) {
    e.key.windowID = SDL_GetWindowID(g_win);
    return overlay_event(&e);
}

static bool send_key(SDL_Scancode sc, SDL_Keycode sym, bool down = true, Uint16 mod = 0, bool repeat = false) {
    SDL_Event e = {};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat;
    e.key.keysym.scancode = sc;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    return send(e);
}
static bool escape(void) { return send_key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE); }
static bool alt_o(void) { return send_key(SDL_SCANCODE_O, SDLK_o, true, KMOD_LALT); }

// A left button event at a design point, in window pixels.
static bool send_button(bool down, float x, float y) {
    SDL_Event e = {};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.x = wx(x);
    e.button.y = wy(y);
    return send(e);
}

// A click as a user makes it, taken by the next frame.
static void click(float x, float y) {
    send_button(true, x, y);
    send_button(false, x, y);
    frame();
}

static void click_tab(int i) {
    const OverlayLayout &L = ov.last;
    click(L.tab_x[i] + L.tab_w / 2, L.tab_y + L.tab_h / 2);
}
static void click_setting(int row) { click(ov.last.ix + 120, ov.last.setting_y[row] + 16); }
// The patch list is taller than its area: it is scrolled to show the row
// near the area's top first (the toolkit clamps the offset).
static void show_patch(int row) {
    UiScroll &s = ov.scroll[1];
    s.offset += ov.last.patch_y[row] - ov.last.area_y - 40;
    frame();
}
static void click_patch(int row) {
    show_patch(row);
    float k = patch_defs[row].parent >= 0 ? 28 : 0;
    click(ov.last.ix + k + 10, ov.last.patch_y[row] + 10);
}

static void open_overlay(void) {
    if (!ov.open) overlay_toggle();
    frame();  // lays out the tabs the clicks aim at
}

static int row_of(const char *key) {
    for (int i = 0; i < PATCH_ROWS; i++)
        if (!strcmp(patch_defs[i].key, key)) return i;
    return -1;
}

// ---- event routing ----

enum Before { CLOSED, REQUESTED, OPEN, CONFIRMING };
enum Effect { NOTHING, UI_KEY, UI_POINTER, UI_PRESS, UI_WHEEL, UI_LEFT, FULLSCREEN };

struct RouteCase {
    const char *what;
    Before before;
    SDL_Event event;
    bool consumed;
    bool open_after;
    Effect effect;
    int key;  // the toolkit's key for UI_KEY
};

static SDL_Event key_event(SDL_Scancode sc, SDL_Keycode sym, Uint16 mod = 0, bool repeat = false,
                           Uint32 type = SDL_KEYDOWN) {
    SDL_Event e = {};
    e.type = type;
    e.key.repeat = repeat;
    e.key.keysym.scancode = sc;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    return e;
}
static SDL_Event window_event(Uint8 what) {
    SDL_Event e = {};
    e.type = SDL_WINDOWEVENT;
    e.window.event = what;
    e.window.data1 = 1280;
    e.window.data2 = 720;
    return e;
}
static SDL_Event of_type(Uint32 type) {
    SDL_Event e = {};
    e.type = type;
    if (type == SDL_MOUSEMOTION) {
        e.motion.x = 640;
        e.motion.y = 360;
    } else if (type == SDL_MOUSEBUTTONDOWN || type == SDL_MOUSEBUTTONUP) {
        e.button.button = SDL_BUTTON_LEFT;
        e.button.x = 640;
        e.button.y = 360;
    } else if (type == SDL_MOUSEWHEEL) {
        e.wheel.y = 1;
        e.wheel.preciseY = 1;
    }
    return e;
}

TEST(Overlay, RoutesEvents) {
    game_window(1280, 720);
    open_overlay();
    overlay_toggle();
    const RouteCase cases[] = {
        {"closed: keys go to the game", CLOSED, key_event(SDL_SCANCODE_A, SDLK_a), false, false, NOTHING},
        {"closed: pointer too", CLOSED, of_type(SDL_MOUSEBUTTONDOWN), false, false, NOTHING},
        {"closed: Alt+O is the main loop's", CLOSED, key_event(SDL_SCANCODE_O, SDLK_o, KMOD_LALT), false, false,
         NOTHING},
        {"a request of the patch code opens at the next event", REQUESTED, key_event(SDL_SCANCODE_A, SDLK_a),
         true, true, UI_KEY, SDLK_a},
        {"open: a key", OPEN, key_event(SDL_SCANCODE_A, SDLK_a), true, true, UI_KEY, SDLK_a},
        {"open: Escape is the toolkit's", OPEN, key_event(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE), true, true, UI_KEY,
         SDLK_ESCAPE},
        {"open: a key release", OPEN, key_event(SDL_SCANCODE_A, SDLK_a, 0, false, SDL_KEYUP), true, true,
         NOTHING},
        {"open: the release of Alt", OPEN, key_event(SDL_SCANCODE_LALT, SDLK_LALT, 0, false, SDL_KEYUP), true,
         true, NOTHING},
        {"open: motion", OPEN, of_type(SDL_MOUSEMOTION), true, true, UI_POINTER},
        {"open: a button", OPEN, of_type(SDL_MOUSEBUTTONDOWN), true, true, UI_PRESS},
        {"open: the wheel", OPEN, of_type(SDL_MOUSEWHEEL), true, true, UI_WHEEL},
        {"open: the pointer leaves the window", OPEN, window_event(SDL_WINDOWEVENT_LEAVE), true, true, UI_LEFT},
        {"open: Alt+O closes", OPEN, key_event(SDL_SCANCODE_O, SDLK_o, KMOD_LALT), true, false, NOTHING},
        {"open: right Alt+O too", OPEN, key_event(SDL_SCANCODE_O, SDLK_o, KMOD_RALT), true, false, NOTHING},
        {"open: Alt+O repeating does not", OPEN, key_event(SDL_SCANCODE_O, SDLK_o, KMOD_LALT, true), true, true,
         UI_KEY, SDLK_o},
        {"open: Alt+Return asks for fullscreen", OPEN, key_event(SDL_SCANCODE_RETURN, SDLK_RETURN, KMOD_LALT),
         true, true, FULLSCREEN},
        {"open: other Alt keys are the toolkit's", OPEN, key_event(SDL_SCANCODE_X, SDLK_x, KMOD_LALT), true,
         true, UI_KEY, SDLK_x},
        {"open: Print Screen is the main loop's", OPEN, key_event(SDL_SCANCODE_PRINTSCREEN, SDLK_PRINTSCREEN),
         false, true, NOTHING},
        {"open: a resize is the main loop's as well", OPEN, window_event(SDL_WINDOWEVENT_SIZE_CHANGED), false,
         true, NOTHING},
        {"open: other window events pass", OPEN, window_event(SDL_WINDOWEVENT_EXPOSED), false, true, NOTHING},
        {"open: quit passes", OPEN, of_type(SDL_QUIT), false, true, NOTHING},
        {"open: text input passes", OPEN, of_type(SDL_TEXTINPUT), false, true, NOTHING},
        {"confirming: Alt+O closes and drops the question", CONFIRMING,
         key_event(SDL_SCANCODE_O, SDLK_o, KMOD_LALT), true, false, NOTHING},
    };
    for (const RouteCase &c : cases) {
        SCOPED_TRACE(c.what);
        overlay_close();
        settings_set("fullscreen", 0);
        if (c.before == REQUESTED) platform_open_options();
        if (c.before >= OPEN) overlay_toggle();
        if (c.before == CONFIRMING) ov.confirm_patch = row_of("seafaring");
        ui_reset_input();
        ui.mouse_x = 5;  // somewhere the events below do not put it
        EXPECT_EQ(send(c.event), c.consumed);
        EXPECT_EQ(ov.open, c.open_after);
        if (!c.open_after) {
            EXPECT_EQ(ov.confirm_patch, -1);
        }
        EXPECT_EQ(ui.nkeys, c.effect == UI_KEY ? 1 : 0);
        if (c.effect == UI_KEY && ui.nkeys == 1) {
            EXPECT_EQ(ui.keys[0], c.key);
        }
        // Opening and closing start the toolkit's input afresh.
        if (c.before != REQUESTED && (c.before >= OPEN) == c.open_after) {
            float want_x = c.effect == UI_LEFT ? -1 : 5;
            if (c.effect == UI_POINTER || c.effect == UI_PRESS) {
                EXPECT_NEAR(ui.mouse_x, 400, 1);  // the window's middle
            } else {
                EXPECT_EQ(ui.mouse_x, want_x);
            }
        }
        EXPECT_EQ(ui.held, c.effect == UI_PRESS);
        EXPECT_EQ(ui.wheel_steps != 0, c.effect == UI_WHEEL);
        EXPECT_EQ(settings_get("fullscreen", 0), c.effect == FULLSCREEN ? 1 : 0);
        InputEvent ev;
        EXPECT_FALSE(input_take_event(&ev));  // nothing reached the game
    }
}

// ---- what the game sees held ----

struct HeldCase {
    const char *what;
    int keys_down[3];  // pushed to the game before the overlay opens (0: none)
    int keys_up[2];    // and released again
    int buttons;
    const char *at_open;
};

static std::string taken_events(void) {
    std::string s;
    char line[48];
    for (InputEvent ev; input_take_event(&ev);) {
        snprintf(line, sizeof line, "%s %x %d %d; ", ev.kind == EV_KEY ? "key" : ev.kind == EV_POINTER ? "ptr" : "rel",
                 ev.a, ev.b, ev.c);
        s += line;
    }
    return s;
}

TEST(Overlay, ReleasesToTheGameWhatItSawHeld) {
    game_window(1280, 720);
    input_init();
    const HeldCase cases[] = {
        {"the Alt of Alt+O", {0x38}, {}, 0, "key 38 0 0; "},
        {"an extended key and a letter, the left button", {0x148, 0x1E}, {}, 1,
         "key 1e 0 0; key 148 0 0; rel 0 0 0; "},
        {"keys released already are not released again", {0x2A, 0x1D}, {0x2A}, 0, "key 1d 0 0; "},
        {"the right and the middle button", {}, {}, 6, "rel 0 0 0; "},
        {"nothing held", {}, {}, 0, ""},
    };
    for (const HeldCase &c : cases) {
        SCOPED_TRACE(c.what);
        overlay_close();
        input_reset();
        for (int k : c.keys_down)
            if (k) input_push_key(k, 1);
        for (int k : c.keys_up)
            if (k) input_push_key(k, 0);
        mouse_buttons = c.buttons;
        taken_events();
        overlay_toggle();
        EXPECT_EQ(taken_events(), c.at_open);
        EXPECT_EQ(mouse_buttons, 0);
        EXPECT_FALSE(input_key_held(0x38));
    }
    // A key the game got while the overlay was open (a script's) is released
    // when it closes.
    input_push_key(0x2A, 1);
    taken_events();
    frame();
    EXPECT_TRUE(escape());
    frame();
    EXPECT_FALSE(ov.open);
    EXPECT_EQ(taken_events(), "key 2a 0 0; ");
}

// ---- requests and the change word ----

TEST(Overlay, OpenRequestsOfThePatchCode) {
    game_window(1280, 720);
    platform_open_options();
    platform_open_options();
    EXPECT_TRUE(overlay_is_open());
    overlay_toggle();
    EXPECT_FALSE(overlay_is_open());  // two requests opened it once
    overlay_toggle();
    platform_open_options();
    EXPECT_TRUE(overlay_is_open());  // while open the request is dropped
    EXPECT_TRUE(alt_o());
    EXPECT_FALSE(overlay_is_open());
    platform_open_options();
    overlay_toggle();  // a toggle drops a pending request
    overlay_toggle();
    EXPECT_FALSE(overlay_is_open());
    platform_open_options();
    overlay_close();
    EXPECT_FALSE(overlay_is_open());
    // The tab is kept while closed.
    open_overlay();
    click_tab(2);
    EXPECT_EQ(ov.tab, 2);
    overlay_toggle();
    platform_open_options();
    frame();
    EXPECT_TRUE(ov.open);
    EXPECT_EQ(ov.tab, 2);
}

TEST(Overlay, ChangeWordKeepsEveryBitOnce) {
    ov.change_bits = 0;
    EXPECT_EQ(platform_take_changes(), 0);
    platform_notify_change(CHANGE_DISCORD);
    platform_notify_change(CHANGE_DISCORD);
    platform_notify_change(CHANGE_UI_SCALE | CHANGE_SPEED);
    EXPECT_EQ(platform_take_changes(), CHANGE_DISCORD | CHANGE_UI_SCALE | CHANGE_SPEED);
    EXPECT_EQ(platform_take_changes(), 0);
}

// One thread raises 31 different bits a round, another takes the word at the
// same time: a round ends only when the taker has seen every bit of it, so a
// lost bit stops the rounds.
TEST(OverlayThreads, ChangeWordLosesNoBitBetweenTwoThreads) {
    ov.change_bits = 0;
    const int rounds = 2000, all = 0x7FFFFFFF;
    std::atomic<int> done{0};
    std::atomic<bool> stuck{false};
    std::thread taker([&] {
        int seen = 0;
        for (int round = 0; round < rounds && !stuck;) {
            seen |= platform_take_changes();
            if (seen == all) {
                seen = 0;
                done = ++round;
            }
        }
    });
    for (int round = 0; round < rounds && !stuck; round++) {
        for (int bit = 0; bit < 31; bit++) platform_notify_change(1 << bit);
        Uint64 start = SDL_GetTicks64();
        while (done < round + 1)
            if (SDL_GetTicks64() - start > 5000) {
                stuck = true;
                break;
            }
    }
    taker.join();
    EXPECT_FALSE(stuck) << "a bit raised in round " << done + 1 << " never arrived";
    EXPECT_EQ(done, rounds);
    EXPECT_EQ(platform_take_changes(), 0);
}

// The guest thread hands over panel tiles while the main thread starts the
// overlay and draws it.
TEST(OverlayThreads, PanelTileFromTheGuestThread) {
    static uint32_t tiles[2][16 * 16];
    for (int i = 0; i < 16 * 16; i++) {
        tiles[0][i] = 0xFF102030u;
        tiles[1][i] = 0xFF405060u;
    }
    std::atomic<bool> stop{false};
    std::thread guest([&] {
        for (int i = 0; !stop; i++) overlay_set_panel_tile(tiles[i & 1], 16, 16);
    });
    game_window(1280, 720);
    overlay_toggle();
    for (int i = 0; i < 20; i++) frame();
    stop = true;
    guest.join();
}

// ---- texts ----

static std::vector<Locale> g_locales;
static void (*g_while_deciding)(void);

static int fake_locales(Locale *out, int max) {
    if (g_while_deciding) g_while_deciding();
    int n = 0;
    for (; n < max && n < (int)g_locales.size(); n++) out[n] = g_locales[n];
    return n;
}

static void set_english(void) { platform_set_language(0); }

struct LanguageCase {
    const char *what;
    std::vector<Locale> locales;
    int set_language;  // before the first text; -1 none
    void (*while_deciding)(void);
    const char *settings_text;
};

TEST(Overlay, TextsFollowTheLanguage) {
    const LanguageCase cases[] = {
        {"German Switzerland first", {{"de", "CH"}, {"en", ""}}, -1, nullptr, "Einstellungen"},
        {"English first, German second", {{"en", "GB"}, {"de", "DE"}}, -1, nullptr, "Settings"},
        {"no locale", {}, -1, nullptr, "Settings"},
        {"only exactly de", {{"deu", "DE"}}, -1, nullptr, "Settings"},
        {"set to English before", {{"de", "DE"}}, 0, nullptr, "Settings"},
        {"set to German before", {{"en", ""}}, 1, nullptr, "Einstellungen"},
        {"any other value is German", {{"en", ""}}, 7, nullptr, "Einstellungen"},
        // The patch code sets the language while the locales are being read.
        {"set meanwhile", {{"de", "AT"}}, -1, set_english, "Settings"},
    };
    ov_locales = fake_locales;
    for (const LanguageCase &c : cases) {
        SCOPED_TRACE(c.what);
        ov.lang_german = -1;
        g_locales = c.locales;
        g_while_deciding = c.while_deciding;
        if (c.set_language >= 0) platform_set_language(c.set_language);
        EXPECT_STREQ(tr_ov(0), c.settings_text);
        // Decided once: a later change of the locales does not count.
        g_locales = {{"en", ""}};
        g_while_deciding = nullptr;
        EXPECT_STREQ(tr_ov(0), c.settings_text);
    }
    platform_set_language(0);
    EXPECT_STREQ(tr_ov(0), "Settings");
    platform_set_language(1);
    EXPECT_STREQ(tr_ov(17), "FM");
    EXPECT_STREQ(tr_ov(18), "General MIDI");
    EXPECT_STREQ(tr_ov(19), "Hollmer DS");
    EXPECT_STREQ(tr_ov(-1), "");
    EXPECT_STREQ(tr_ov(OV_TEXTS), "");
    ov_locales = locale_preferred;
}

// The letters of a text's printf conversions, in order.
static std::string conversions(const std::string &t) {
    std::string c;
    for (size_t i = 0; i + 1 < t.size(); i++)
        if (t[i] == '%') c += t[++i];
    return c;
}

// Every text in both languages: not empty, valid UTF-8, and the same
// conversions in the same order, since the same arguments follow.
TEST(Overlay, TextTablesAgree) {
    for (int lang = 0; lang < 2; lang++) {
        platform_set_language(lang);
        for (int id = 0; id < OV_TEXTS; id++) {
            const char *t = tr_ov(id);
            SCOPED_TRACE(t);
            EXPECT_GT(strlen(t), 0u);
            platform_set_language(0);
            std::string en = tr_ov(id);
            platform_set_language(lang);
            EXPECT_EQ(conversions(t), conversions(en)) << id;
            const unsigned char *u = (const unsigned char *)t;
            while (*u) {
                int n = *u < 0x80 ? 1 : (*u & 0xE0) == 0xC0 ? 2 : (*u & 0xF0) == 0xE0 ? 3 : 0;
                ASSERT_GT(n, 0) << id;
                for (int k = 1; k < n; k++) ASSERT_EQ(u[k] & 0xC0, 0x80) << id;
                u += n;
            }
        }
    }
}

// ---- the rows of the tabs ----

struct RowCase {
    const char *what;
    struct {
        const char *key;
        int value;
    } stored[2];
    int opt_ui, opt_map;
    bool ds_music;
    int row;
    const char *label;
    const char *key_after;  // the key a click stores, and what it holds then
    int value_after;
    int bits;
};

static bool g_ds_music;
static bool ds_music(void) { return g_ds_music; }

static void setting_row_child(void *arg) {
    const RowCase *c = (const RowCase *)arg;
    for (const auto &s : c->stored)
        if (s.key) settings_set(s.key, s.value);
    opt_ui_scale = c->opt_ui;
    opt_map_scale = c->opt_map;
    opt_res = true;
    g_ds_music = c->ds_music;
    ov_ds_music = ds_music;
    ov.lang_german = 0;
    char label[OV_LABEL_MAX];
    ov_setting_label(c->row, label, sizeof label);
    ov_setting_click(c->row);
    printf("%s|%d|%d|ui %d map %d res %d", label, settings_get(c->key_after, -7), platform_take_changes(),
           opt_ui_scale, opt_map_scale, opt_res);
    fflush(stdout);
    _exit(0);
}

TEST(Overlay, SettingsRows) {
    const RowCase cases[] = {
        {"fullscreen", {}, 0, 0, false, 0, "Fullscreen: Off", "fullscreen", 1, 0},
        {"dynamic resolution is on by default", {}, 0, 0, false, 1, "Dynamic resolution: On", "dynamic_res", 0,
         CHANGE_DYNAMIC_RES},
        {"UI scale 0 is automatic", {{"ui_scale", 0}}, 0, 0, false, 2, "UI scale: Auto", "ui_scale", 100,
         CHANGE_UI_SCALE},
        {"UI scale -5 too, and is not in the list", {{"ui_scale", -5}}, 0, 0, false, 2, "UI scale: Auto",
         "ui_scale", 0, CHANGE_UI_SCALE},
        {"300 wraps to automatic", {{"ui_scale", 300}}, 0, 0, false, 2, "UI scale: 300%", "ui_scale", 0,
         CHANGE_UI_SCALE},
        {"110 is not in the list", {{"ui_scale", 110}}, 0, 0, false, 2, "UI scale: 110%", "ui_scale", 0,
         CHANGE_UI_SCALE},
        {"--ui-scale 150 is shown and dropped", {{"ui_scale", 200}}, 150, 0, false, 2, "UI scale: 150%",
         "ui_scale", 175, CHANGE_UI_SCALE},
        {"map scale as the UI, no bit", {}, 0, 0, false, 3, "Map scale: Match UI", "map_scale", 75, 0},
        {"--map-scale 50 is not in the list", {}, 0, 50, false, 3, "Map scale: 50%", "map_scale", 0, 0},
        {"sharp pixels", {{"smooth", 0}}, 0, 0, false, 4, "Scaling: Sharp pixels", "smooth", 1, 0},
        {"smooth", {{"smooth", 3}}, 0, 0, false, 4, "Scaling: Smooth", "smooth", 0, 0},
        {"frame rate", {}, 0, 0, false, 5, "Show frame rate: Off", "show_fps", 1, 0},
        {"chat status is on by default", {}, 0, 0, false, 6, "Discord status: On", "discord", 0, CHANGE_DISCORD},
        {"music 4 without the handheld music", {{"music", 4}}, 0, 0, false, 7,
         "Music (after a restart): Automatic", "music", 1, 0},
        {"General MIDI, then off", {{"music", 2}}, 0, 0, false, 7, "Music (after a restart): General MIDI",
         "music", 3, 0},
        {"off wraps to automatic", {{"music", 3}}, 0, 0, false, 7, "Music (after a restart): Off", "music", 0, 0},
        {"an unknown music value", {{"music", 9}}, 0, 0, false, 7, "Music (after a restart): Automatic", "music",
         1, 0},
        {"with the handheld music, General MIDI is followed by it", {{"music", 2}}, 0, 0, true, 7,
         "Music (after a restart): General MIDI", "music", 4, 0},
        {"the handheld music, then off", {{"music", 4}}, 0, 0, true, 7, "Music (after a restart): Hollmars DS",
         "music", 3, 0},
        {"off, then automatic", {{"music", 3}}, 0, 0, true, 7, "Music (after a restart): Off", "music", 0, 0},
    };
    for (const RowCase &c : cases) {
        std::string out;
        ASSERT_EQ(run_forked(setting_row_child, (void *)&c, &out), 0) << c.what;
        // --ui-scale and --map-scale are dropped by their row's click only;
        // --res by the dynamic resolution's.
        char want[256];
        snprintf(want, sizeof want, "%s|%d|%d|ui %d map %d res %d", c.label, c.value_after, c.bits,
                 c.row == 2 ? 0 : c.opt_ui, c.row == 3 ? 0 : c.opt_map, c.row == 1 ? 0 : 1);
        EXPECT_EQ(out, want) << c.what;
    }
}

struct PatchRowCase {
    const char *what;
    struct {
        const char *key;
        int value;
    } stored[2];
    bool german;
    int row;
    const char *label;
    int value_after;  // of the row's key after a click; -7 never stored
    int bits;
    int confirm;      // the row waiting for the confirmation, -1 none
};

static void patch_row_child(void *arg) {
    const PatchRowCase *c = (const PatchRowCase *)arg;
    for (const auto &s : c->stored)
        if (s.key) settings_set(s.key, s.value);
    ov.lang_german = c->german;
    char label[OV_PATCH_LABEL_MAX];
    ov_patch_label(c->row, label, sizeof label);
    ov_patch_click(c->row);
    printf("%s|%d|%d|confirm %d", label, settings_get(patch_defs[c->row].key, -7), platform_take_changes(),
           ov.confirm_patch);
    fflush(stdout);
    _exit(0);
}

TEST(Overlay, PatchRows) {
    const PatchRowCase cases[] = {
        {"speed never stored", {}, false, 11, "Speed at start: 1x", 2, CHANGE_SPEED, -1},
        {"speed in German", {{"speed", 4}}, true, 11, "Tempo beim Start: 4x", 1, CHANGE_SPEED, -1},
        {"game speed up to 4x off", {}, false, 10, "Game speed up to 4x (V)", 0, CHANGE_SPEED, -1},
        {"frame-rate limit as the display", {}, false, 9, "At most: as the display", 60, 0, -1},
        {"a limit of 144", {{"max_fps", 144}}, false, 9, "At most: 144", 240, 0, -1},
        {"German limit", {}, true, 9, "Höchstens: wie der Bildschirm", 60, 0, -1},
        {"slow keys", {{"camera_speed", 1}}, false, 1, "Key scrolling speed: Slow", 2, 0, -1},
        {"fast keys", {{"camera_speed", 3}}, false, 1, "Key scrolling speed: Fast", 1, 0, -1},
        {"an unknown speed shows normal", {{"camera_speed", 7}}, false, 1, "Key scrolling speed: Normal", 2, 0, -1},
        {"geologist off at once", {}, false, 12, "German texts: Geologe for Gelehrter", 0, 0, -1},
        {"cheats on at once", {}, false, 19, "Roman campaign: all chapters open", 1, 0, -1},
        {"seafaring waits for the confirmation", {}, false, 13, "Seafaring in free games", -7, 0, 13},
        {"seafaring off at once", {{"seafaring", 1}}, false, 13, "Seafaring in free games", 0, 0, -1},
        {"a fix waits too", {{"fix_anchorage", 0}}, true, 18, "Kein Absturz bei verlorenem Hafen", 0, 0, 18},
    };
    for (const PatchRowCase &c : cases) {
        std::string out;
        ASSERT_EQ(run_forked(patch_row_child, (void *)&c, &out), 0) << c.what;
        char want[256];
        snprintf(want, sizeof want, "%s|%d|%d|confirm %d", c.label, c.value_after, c.bits, c.confirm);
        EXPECT_EQ(out, want) << c.what;
    }
}

// ---- the frame: closing, the confirmation ----

TEST(Overlay, ClosesByButtonEscapeAndClicksOutside) {
    game_window(1280, 720);
    open_overlay();
    const OverlayLayout L = ov.last;
    // A press inside the frame and a release outside it is no click outside.
    send_button(true, L.fx + 40, L.fy + 40);
    send_button(false, L.fx - 40, L.fy + 40);
    frame();
    EXPECT_TRUE(ov.open);
    click(L.fx - 40, L.fy + 40);
    EXPECT_FALSE(ov.open);
    open_overlay();
    click(L.close_x + L.close_w / 2, L.close_y + L.close_h / 2);
    EXPECT_FALSE(ov.open);
    open_overlay();
    EXPECT_TRUE(escape());
    frame();
    EXPECT_FALSE(ov.open);
    // Escape pressed while closed is the game's.
    EXPECT_FALSE(escape());
    open_overlay();
    EXPECT_TRUE(ov.open);
}

TEST(Overlay, GamePatchesAskFirst) {
    game_window(1280, 720);
    const int seafaring = row_of("seafaring"), ship_fixes = row_of("ship_fixes");
    settings_set("seafaring", 0);
    settings_set("ship_fixes", 0);
    settings_set("fix_ship_share", 1);
    open_overlay();
    click_tab(1);
    ASSERT_EQ(ov.tab, 1);

    // Ticking stores nothing until the confirmation; Return confirms.
    click_patch(seafaring);
    EXPECT_EQ(ov.confirm_patch, seafaring);
    EXPECT_EQ(settings_get("seafaring", -7), 0);
    frame();
    EXPECT_GT(ov.last.dialog_w, 0);
    send_key(SDL_SCANCODE_RETURN, SDLK_RETURN);
    frame();
    EXPECT_EQ(ov.confirm_patch, -1);
    EXPECT_EQ(settings_get("seafaring", -7), 1);
    // Unticking needs no confirmation.
    click_patch(seafaring);
    EXPECT_EQ(settings_get("seafaring", -7), 0);
    EXPECT_EQ(ov.confirm_patch, -1);

    // Escape closes only the dialog; behind it nothing takes clicks.
    click_patch(ship_fixes);
    ASSERT_EQ(ov.confirm_patch, ship_fixes);
    const OverlayLayout L = ov.last;
    click(L.tab_x[0] + 10, L.tab_y + 10);
    EXPECT_EQ(ov.tab, 1);
    click(L.fx - 40, L.fy + 40);  // outside the frame: the overlay stays
    EXPECT_TRUE(ov.open);
    EXPECT_TRUE(escape());
    frame();
    EXPECT_TRUE(ov.open);
    EXPECT_EQ(ov.confirm_patch, -1);
    EXPECT_EQ(settings_get("ship_fixes", -7), 0);
    escape();
    frame();
    EXPECT_FALSE(ov.open);

    // The dialog's buttons: Cancel drops, Turn on stores.
    open_overlay();
    EXPECT_EQ(ov.tab, 1);
    click_patch(ship_fixes);
    frame();
    click(ov.last.cancel_x + 20, ov.last.dialog_button_y + 10);
    EXPECT_EQ(ov.confirm_patch, -1);
    EXPECT_EQ(settings_get("ship_fixes", -7), 0);
    // A row disabled by its parent takes no click.
    click_patch(row_of("fix_ship_share"));
    EXPECT_EQ(settings_get("fix_ship_share", -7), 1);
    click_patch(ship_fixes);
    frame();
    click(ov.last.turn_on_x + 20, ov.last.dialog_button_y + 10);
    EXPECT_EQ(settings_get("ship_fixes", -7), 1);
    click_patch(row_of("fix_ship_share"));
    EXPECT_EQ(settings_get("fix_ship_share", -7), 0);

    // Alt+O during the question closes the overlay and stores nothing.
    settings_set("ship_fixes", 0);
    frame();
    click_patch(ship_fixes);
    EXPECT_TRUE(alt_o());
    EXPECT_FALSE(ov.open);
    EXPECT_EQ(ov.confirm_patch, -1);
    open_overlay();
    EXPECT_EQ(ov.confirm_patch, -1);
    send_key(SDL_SCANCODE_RETURN, SDLK_RETURN);
    frame();
    EXPECT_EQ(settings_get("ship_fixes", -7), 0);
}

// The speed rows and the chat status raise their bits when clicked in a
// frame; rows the patch code only reads raise none.
TEST(Overlay, ClicksRaiseTheirBits) {
    game_window(1280, 720);
    settings_set("speed", 1);
    settings_set("speed_4x", 1);
    open_overlay();
    click_setting(6);  // Discord status
    click_setting(6);
    click_setting(5);  // frame rate: no bit
    EXPECT_EQ(platform_take_changes(), CHANGE_DISCORD);
    click_tab(1);
    show_patch(row_of("speed"));
    click(ov.last.ix + 48, ov.last.patch_y[row_of("speed")] + 2);
    EXPECT_EQ(settings_get("speed", 0), 2);
    click_patch(row_of("wheel_zoom"));
    EXPECT_EQ(platform_take_changes(), CHANGE_SPEED);
    // speed_4x off disables the speed row: a click on it changes nothing.
    click_patch(row_of("speed_4x"));
    EXPECT_EQ(platform_take_changes(), CHANGE_SPEED);
    click(ov.last.ix + 48, ov.last.patch_y[row_of("speed")] + 2);
    EXPECT_EQ(settings_get("speed", 0), 2);
    EXPECT_EQ(platform_take_changes(), 0);
}

// ---- settings.ini ----

static std::string g_data;

static void use_data(void) {
    static std::string dir;
    dir = g_data;
    opt_user_dir = dir.c_str();
    settings_load();
}

static void change_in_overlay(void *) {
    // Where this process has them from earlier cases: the values a fresh one has.
    settings_set("show_fps", 0);
    settings_set("ui_scale", 0);
    settings_set("smooth_figures", 0);
    use_data();
    game_window(1280, 720);
    open_overlay();
    ui_click(ov.last.ix + 120, ov.last.setting_y[5] + 16);  // the script's way: show the frame rate
    frame();
    ui_click(ov.last.ix + 120, ov.last.setting_y[2] + 16);  // UI scale: Auto to 100 %
    frame();
    click_tab(1);
    click_patch(row_of("smooth_figures"));
    _exit(0);
}

static void read_back(void *) {
    use_data();
    printf("%d %d %d %d", settings_get("show_fps", -7), settings_get("ui_scale", -7),
           settings_get("smooth_figures", -7), settings_get("kept", -7));
    fflush(stdout);
    _exit(0);
}

TEST(Overlay, ChangesAreWrittenToSettingsIni) {
    g_data = test_tmpdir("ovsettings");
    write_text(g_data + "/settings.ini", "kept=5\n");
    ASSERT_EQ(run_forked(change_in_overlay, nullptr), 0);
    std::string ini = read_text(g_data + "/settings.ini");
    for (const char *line : {"kept=5\n", "show_fps=1\n", "ui_scale=100\n", "smooth_figures=1\n"})
        EXPECT_NE(ini.find(line), std::string::npos) << line << ini;
    std::string out;
    ASSERT_EQ(run_forked(read_back, nullptr, &out), 0);
    EXPECT_EQ(out, "1 100 1 5");
}

// ---- pictures over a known game frame ----

// The game's picture where the overlay leaves it visible, darkened once per
// dimming layer (alpha 154); the outside of keep is compared, every few pixels.
static int dimmed_mismatches(const std::vector<uint32_t> &px, int w, int h, int dims, float kx, float ky,
                             float kw, float kh) {
    int bad = 0;
    for (int y = 1; y < h; y += 7)
        for (int x = 1; x < w; x += 5) {
            if (x >= wx(kx) - 2 && x < wx(kx + kw) + 2 && y >= wy(ky) - 2 && y < wy(ky + kh) + 2) continue;
            const uint8_t *c = board[(x / 40 + y / 40) & 1];
            uint32_t p = px[(size_t)y * w + x];
            int got[3] = {(int)(p >> 16 & 255), (int)(p >> 8 & 255), (int)(p & 255)};
            for (int k = 0; k < 3; k++) {
                double want = c[k];
                for (int d = 0; d < dims; d++) want = want * 101 / 255;
                if (fabs(got[k] - want) > 2.5) {
                    bad++;
                    break;
                }
            }
        }
    return bad;
}

// Writes the overlay's frame as out/overlay-shots/<name>.png and reads it back.
static void shoot(const char *name, std::vector<uint32_t> *px, int *w, int *h) {
    std::string dir = binary_path("overlay-shots");
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name + ".png";
    unlink(path.c_str());
    ui_shot(path.c_str());
    frame();
    ASSERT_TRUE(png_read_back(path, w, h, px)) << path;
}

struct ShotCase {
    const char *name;
    int win_w, win_h;
    bool compact, german;
    int tab;
    bool confirm;
};

static void shots_over_the_game(const ShotCase *cases, int n) {
    // The information line needs the game's and the window's sizes.
    platform_script_resize(1280, 720);
    int last_w = 0;
    for (const ShotCase *c = cases; c < cases + n; c++) {
        SCOPED_TRACE(c->name);
        if (c->win_w != last_w) {  // a new window: the toolkit attaches anew and picks its layout
            if (c->compact) setenv("KLB_PHONE", "1", 1);
            game_window(c->win_w, c->win_h);
            open_overlay();
            unsetenv("KLB_PHONE");
            last_w = c->win_w;
        }
        ov.lang_german = c->german;
        ov.confirm_patch = -1;
        settings_set("seafaring", 0);
        open_overlay();
        click_tab(c->tab);
        ASSERT_EQ(ov.tab, c->tab);
        if (c->confirm) click_patch(row_of("seafaring"));
        frame();
        EXPECT_EQ(ui_compact(), c->compact);
        int w, h;
        std::vector<uint32_t> px;
        shoot(c->name, &px, &w, &h);
        ASSERT_EQ(w, c->win_w);
        ASSERT_EQ(h, c->win_h);
        const OverlayLayout &L = ov.last;
        if (c->confirm) {
            // Dimmed twice around the dialog.
            EXPECT_EQ(dimmed_mismatches(px, w, h, 2, L.fx, L.fy, L.fw, L.fh), 0);
        } else {
            EXPECT_EQ(dimmed_mismatches(px, w, h, 1, L.fx, L.fy, L.fw, L.fh), 0);
            // The frame covers the game from its black edge on.
            uint32_t edge = px[(size_t)wy(L.fy + L.fh / 2) * w + wx(L.fx)];
            EXPECT_EQ(edge & 0xFFFFFF, 0u);
        }
        EXPECT_GT(dimmed_mismatches(px, w, h, c->confirm ? 2 : 1, 0, 0, 0, 0), 100);
    }
}

TEST(Overlay, EachTabOverTheGame) {
    const ShotCase cases[] = {
        {"settings", 1280, 720, false, false, 0, false},
        {"patches", 1280, 720, false, false, 1, false},
        {"keys", 1280, 720, false, false, 2, false},
        {"confirm", 1280, 720, false, false, 1, true},
    };
    shots_over_the_game(cases, 4);
}

TEST(Overlay, GermanAndCompactOverTheGame) {
    const ShotCase cases[] = {
        {"patches-de", 1280, 720, false, true, 1, false},
        {"keys-de", 1280, 720, false, true, 2, false},
        {"settings-de", 1920, 1080, false, true, 0, false},
        {"patches-compact", 844, 390, true, false, 1, false},
        {"confirm-compact-de", 844, 390, true, true, 1, true},
    };
    shots_over_the_game(cases, 5);
}

// A shot asked for while open that no frame took before the overlay closed
// (a script's "shot" and "options" in one pass) is written at once, of the
// game's frame, and not later at some other opening.
TEST(Overlay, ShotWaitingAtTheCloseIsTheGamesFrame) {
    game_window(1280, 720);
    static uint8_t picture[64 * 40];
    static uint32_t palette[256];
    palette[0] = 0xFF336699u;
    platform_submit_frame(picture, 64, 40, 64, palette);
    open_overlay();
    std::string path = test_tmpdir("ovshot") + "/shot.png";
    ui_shot(path.c_str());
    EXPECT_TRUE(alt_o());
    int w, h;
    std::vector<uint32_t> px;
    ASSERT_TRUE(png_read_back(path, &w, &h, &px));
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 40);
    EXPECT_EQ(px[0] & 0xFFFFFF, 0x336699u);
    unlink(path.c_str());
    open_overlay();
    frame();
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// The game's panel picture tiles the frame; an oversized one is ignored.
TEST(Overlay, PanelTileFillsTheFrame) {
    game_window(1280, 720);
    static uint32_t green[8 * 8], red[257];
    for (uint32_t &p : green) p = 0xFF20A040u;
    for (uint32_t &p : red) p = 0xFFFF0000u;
    overlay_set_panel_tile(green, 8, 8);
    overlay_set_panel_tile(red, 257, 1);
    overlay_set_panel_tile(red, 0, 1);
    overlay_set_panel_tile(nullptr, 8, 8);
    open_overlay();
    int w, h;
    std::vector<uint32_t> px;
    shoot("panel-tile", &px, &w, &h);
    const OverlayLayout &L = ov.last;
    // Bottom left inside the frame, below the information line's row.
    uint32_t p = px[(size_t)wy(L.fy + L.fh - 10) * w + wx(L.fx + 12)];
    EXPECT_EQ(p & 0xFFFFFF, 0x20A040u);
}
