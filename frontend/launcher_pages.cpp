// The launcher's pages: the first-start road (welcome, copying, the offer of
// the handheld edition's maps, translating), the main page and the update
// page, the layout they share, and the backdrops from the game copy. The
// sub-pages reached from the main page stand here as plain pages with their
// title, introduction and Back button.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <SDL_keycode.h>

#include "frontend/launcher.h"
#include "frontend/launcher_text.h"
#include "frontend/lbm.h"
#include "frontend/ui.h"
#include "frontend/update.h"
#include "recomp/util.h"
#include "runtime/log.h"

#define UI_AMBER 0xff40c8ffu  // the status line

// Positions are in the fixed 800 by 600 space for the normal layout and follow the window's own
// size in the compact one. The normal branch returns early, so side_w keeps the 0 it got from the
// empty initialiser; read it only when compact is set.
LauncherLayout launcher_layout(bool compact, float width, float height) {
    LauncherLayout L = {};
    L.compact = compact;
    L.width = width;
    L.height = height;
    if (!compact) {
        L.button_h = 36;
        L.frame_x = 60;
        L.frame_y = 132;
        L.frame_w = 680;
        L.frame_h = 440;
        return L;
    }
    L.button_h = 46;
    L.frame_x = 24;
    L.frame_y = 12;
    L.frame_w = width - 48;
    L.frame_h = height - 24;
    // The side column gets what a 4:3 picture of full height leaves over, but at least 300. At
    // 1280 by 720 that is 1280 - 960 = 320; at 1024 by 768 nothing is left over and the 300
    // applies.
    L.side_w = fmaxf(width - 4 * height / 3, 300);
    return L;
}

// An unknown configuration is shown by its own file name. That result is the caller's pointer, so
// it lives only as long as config does.
const char *edition_label(const char *config) {
    if (!strcmp(config, "h2_v151.json")) return tr(30);
    if (!strcmp(config, "h2_v151_en.json")) return tr(31);
    if (!strcmp(config, "h2_v151_gog.json")) return tr(32);
    return config;
}

// ---- backdrops ----

void load_picture(LauncherPicture *picture, const char *name) {
    // The old pixels go first, so a picture can be loaded again over an earlier one. Clearing the
    // struct then leaves null pixels if a step below fails, and set_backdrop tests for exactly
    // that.
    free(picture->pixels);
    *picture = {};
    // Each lookup runs only if the one before it found something. The three strings belong to this
    // function and are freed at its end, where a null is harmless.
    char *gfx = find_file(launcher_paths.game_path, "GFX");
    char *pics = gfx ? find_file(gfx, "PICS") : nullptr;
    char *file = pics ? find_file(pics, name) : nullptr;
    if (file) picture->pixels = lbm_load(file, &picture->width, &picture->height);
    if (!picture->pixels) rt_log(LOG_INFO, "launcher: no picture %s in the copy", name);
    free(file);
    free(pics);
    free(gfx);
}

void load_pictures(void) {
    load_picture(&launcher.pic_main, "SETUP010.LBM");
    load_picture(&launcher.pic_options, "SETUP013.LBM");
    // set_backdrop returns early when the wanted backdrop is already in place. Without this reset
    // it would not hand the freshly loaded pixels to the UI, and the old ones have just been
    // freed.
    launcher.backdrop_now = BACKDROP_UNSET;
}

// Fills out with x, y, width and height. The normal layout has one answer for all backdrops, the
// whole 800 by 600 space.
void backdrop_rect(const LauncherLayout *L, int which, float title_w, float out[4]) {
    if (!L->compact) {
        out[0] = out[1] = 0;
        out[2] = 800;
        out[3] = 600;
        return;
    }
    // The main picture keeps 4:3 at full window height and stands at the right edge, unless the
    // title needs the room. At 1280 by 720 it is 960 wide and would start at 320; a title 300 wide
    // moves it to 340, and its last 20 units leave the window.
    if (which == BACKDROP_MAIN) {
        float w = 4 * L->height / 3;
        out[0] = fmaxf(L->width - w, title_w + 40);
        out[1] = 0;
        out[2] = w;
        out[3] = L->height;
        return;
    }
    // Covering the window: 4:3, the larger of width-fit and height-fit.
    float k = fmaxf(L->width / 4, L->height / 3);
    // At 1280 by 720, k is the larger of 320 and 240, so the picture becomes 1280 by 960 and
    // starts at y -120: the width is filled and the excess height is cut evenly at top and bottom.
    out[2] = 4 * k;
    out[3] = 3 * k;
    out[0] = (L->width - out[2]) / 2;
    out[1] = (L->height - out[3]) / 2;
}

void set_backdrop(int which) {
    LauncherState *s = &launcher;
    float r[4];
    backdrop_rect(&s->L, which, ui_title_width("Kilnbrook II"), r);
    // The rectangle is set on each call because it follows the window's size; the pixels below are
    // handed over only when the backdrop changes.
    ui_backdrop_at(r[0], r[1], r[2], r[3]);
    if (which == s->backdrop_now) return;
    s->backdrop_now = which;
    const LauncherPicture *p = which == BACKDROP_MAIN ? &s->pic_main : which == BACKDROP_OPTIONS ? &s->pic_options : nullptr;
    // The stone backdrop has no picture, and a picture that failed to load has no pixels; both end
    // in the null call.
    if (p && p->pixels)
        ui_backdrop(p->pixels, p->width, p->height);
    else
        ui_backdrop(nullptr, 0, 0);
}

// The translating page has two looks: page_translating draws the big frame on the first start and
// the small frame over the main picture later, so this choice has to follow the same flag. Pages
// not named here get the options picture.
int page_backdrop(int page, bool first_start) {
    switch (page) {
    case PAGE_WELCOME:
    case PAGE_COPYING:
    case PAGE_DS_OFFER: return BACKDROP_STONE;
    case PAGE_TRANSLATING: return first_start ? BACKDROP_STONE : BACKDROP_MAIN;
    case PAGE_MAIN:
    case PAGE_UPDATING: return BACKDROP_MAIN;
    default: return BACKDROP_OPTIONS;
    }
}

// ---- pieces ----

void header(void) {
    // The compact layout has no header, so page_welcome draws its own language button there.
    if (launcher.L.compact) return;
    ui_logo(40, 22, 88);
    ui_title("Kilnbrook II", 138, 22);
    ui_text(UI_FONT_BODY, UI_GREY, tr(0), 144, 90);
    // The button is called before the idle test, so it is drawn while a job runs too and merely
    // has no effect then.
    if (ui_button(tr(58), 0, 570, 34, 190, 30) && launcher_idle()) launcher.language_open = true;
}

// The big frame of the first-start pages; its content's top.
static float big_frame(int title_id) {
    const LauncherLayout *L = &launcher.L;
    return ui_frame(tr(title_id), L->frame_x, L->frame_y, L->frame_w, L->compact ? L->frame_h : L->frame_h + 20);
}

// Must use the same height as big_frame, including the extra 20 of the normal layout, since the
// pages place their buttons upwards from here. Normally the bottom is 132 + 460 = 592.
static float big_frame_bottom(void) {
    const LauncherLayout *L = &launcher.L;
    return L->frame_y + (L->compact ? L->frame_h : L->frame_h + 20);
}

// Draws nothing for an empty status and returns no height, so callers that put something beneath
// it must leave the room themselves.
void status_line(float x, float y, float w) {
    if (launcher.status[0]) ui_paragraph(UI_FONT_BODY, UI_AMBER, launcher.status, x, y, w);
}

// Returns -1 while the total is still unknown, which also avoids a division by zero. Both counters
// are read once into locals, so the test and the division see the same total.
static float fraction(const JobProgress *p) {
    int total = p->total.load(), done = p->done.load();
    return total < 1 ? -1 : (float)done / (float)total;
}

// ---- PAGE_WELCOME ----

// The two ticks with their explanations, from y; returns the height.
static float welcome_ticks(float x, float y, float w, bool draw) {
    LauncherState *s = &launcher;
    float top = y;
    if (draw) ui_checkbox(tr(8), &s->comfort_ticked, x, y, w);
    y += 28;
    // Drawing and measuring take the same steps with the same text, font and width. welcome_split
    // relies on that: a change to one branch alone would make the measured height differ from the
    // drawn one.
    y += draw ? ui_paragraph(UI_FONT_SMALL, UI_GREY, tr(9), x + 30, y, w - 30)
              : ui_paragraph_height(UI_FONT_SMALL, tr(9), w - 30);
    y += 10;
    if (draw) ui_checkbox(tr(11), &s->game_ticked, x, y, w);
    y += 28;
    y += draw ? ui_paragraph(UI_FONT_SMALL, UI_GREY, tr(12), x + 30, y, w - 30)
              : ui_paragraph_height(UI_FONT_SMALL, tr(12), w - 30);
    return y - top;
}

// Like welcome_ticks, either draws or only measures, and returns the height of both paragraphs
// with the 12 between them.
static float welcome_texts(int slot, float x, float y, float w, bool draw) {
    float h1 = draw ? ui_paragraph(slot, UI_CREAM, tr(6), x, y, w) : ui_paragraph_height(slot, tr(6), w);
    float h2 = draw ? ui_paragraph(slot, UI_CREAM, tr(7), x, y + h1 + 12, w) : ui_paragraph_height(slot, tr(7), w);
    return h1 + 12 + h2;
}

// The space between the welcome page's two compact columns; each column gives up half of it.
static const float COLUMN_GAP = 20;

// Finds the column split that makes the taller of the two columns as short as possible. It tries
// 15 fractions from 0.30 to 0.65; for a width of 1000, step 4 gives 0.40 and columns of 390 and
// 590 with the gap of 20 between them.
WelcomeSplit welcome_split(float text_w, float frame_h) {
    WelcomeSplit best = {0.30f, UI_FONT_BODY, INFINITY};
    for (int slot : {UI_FONT_BODY, UI_FONT_SMALL}) {
        // Each font starts afresh, so a body-font result that was too tall does not compete with
        // the small font's.
        best = {0.30f, slot, INFINITY};
        for (int step = 0; step <= 14; step++) {
            float f = 0.30f + 0.025f * step;
            float left = text_w * f - COLUMN_GAP / 2.0f, right = text_w * (1 - f) - COLUMN_GAP / 2.0f;
            float h = fmaxf(welcome_texts(slot, 0, 0, left, false), welcome_ticks(0, 0, right, false));
            if (h < best.height) best = {f, slot, h};
        }
        // The body font wins if it fits. If neither fits, the small font's best split is returned
        // all the same, so the result's height can exceed frame_h.
        if (best.height <= frame_h) break;
    }
    return best;
}

static void page_welcome(void) {
    LauncherState *s = &launcher;
    const LauncherLayout *L = &s->L;
    header();
    float y = big_frame(5);
    // The button row is placed from the frame's bottom and the texts from its top, so longer
    // translations grow towards the buttons without moving them.
    float x = L->frame_x + 30, w = L->frame_w - 60, by = big_frame_bottom() - 30 - L->button_h;
    bool quit, choose;
    if (!L->compact) {
        y += welcome_texts(UI_FONT_BODY, x, y, w, true) + 18;
        welcome_ticks(x, y, w, true);
        quit = ui_button(tr(1), 1, x, by, 180, L->button_h);
        choose = ui_button(tr(13), 0, x + w - 260, by, 260, L->button_h);
    } else {
        // The room offered to the texts ends 12 above the button row. The column positions below
        // must repeat welcome_split's arithmetic, or the texts would wrap differently from what
        // was measured.
        WelcomeSplit split = welcome_split(w, by - 12 - y);
        float left = w * split.fraction - COLUMN_GAP / 2.0f;
        welcome_texts(split.slot, x, y, left, true);
        welcome_ticks(x + left + COLUMN_GAP, y, w - left - COLUMN_GAP, true);
        // Three equal buttons with two gaps of 10. In a window 1280 wide, w is 1172 and each
        // button is 384.
        float bw = (w - 20) / 3;
        quit = ui_button(tr(1), 1, x, by, bw, L->button_h);
        if (ui_button(tr(58), 0, x + bw + 10, by, bw, L->button_h) && launcher_idle()) s->language_open = true;
        choose = ui_button(tr(13), 0, x + w - bw, by, bw, L->button_h);
    }
    // Quitting is allowed at any time, while opening the install dialog waits until the launcher
    // is idle.
    if (quit || ui_key(SDLK_ESCAPE)) s->quit = true;
    if ((choose || ui_key(SDLK_RETURN)) && launcher_idle()) open_dialog(JOB_INSTALL);
}

// ---- PAGE_COPYING ----

static void page_copying(void) {
    const LauncherLayout *L = &launcher.L;
    header();
    float y = big_frame(14), x = L->frame_x + 30, w = L->frame_w - 60;
    char text[2100];
    // The translated text is itself the format, so each language's entry 15 must take exactly one
    // string, the job's argument.
    snprintf(text, sizeof text, tr(15), work.arg);
    y += ui_paragraph(UI_FONT_BODY, UI_GREY, text, x, y, w) + 26;
    ui_progress(x, y, w, 28, fraction(&work.progress));
    int total = work.progress.total.load(), done = work.progress.done.load();
    if (total >= 1) {
        char mb[64];
        // The done part is rounded down and the total up, so a small total does not show as 0: 500
        // gives (500 + 1023) / 1024 = 1.
        snprintf(mb, sizeof mb, tr(16), done / 1024, (total + 1023) / 1024);
        ui_text(UI_FONT_SMALL, UI_GREY, mb, x, y + 36);
    }
}

// ---- PAGE_DS_OFFER ----

static void page_ds_offer(void) {
    LauncherState *s = &launcher;
    const LauncherLayout *L = &s->L;
    header();
    float y = big_frame(17), x = L->frame_x + 30, w = L->frame_w - 60, right = L->frame_x + L->frame_w;
    y += ui_paragraph(UI_FONT_BODY, UI_CREAM, tr(18), x, y, w);
    status_line(x, y + 14, w);
    float by = big_frame_bottom() - 30 - L->button_h;
    // Read once, so the progress bar and both actions below agree within one pass.
    bool idle = launcher_idle();
    if (!idle) ui_progress(x, by - 40, w, 16, -1);
    // In the normal layout right is 740: the skip button runs from 230 to 430 and the choose
    // button from 450 to 710. The compact layout gives each half of the width, with 10 between
    // them.
    float skip_x = L->compact ? x : right - 30 - 480, skip_w = L->compact ? (w - 10) / 2 : 200;
    float choose_w = L->compact ? (w - 10) / 2 : 260;
    bool skip = ui_button(tr(20), 0, skip_x, by, skip_w, L->button_h);
    bool choose = ui_button(tr(19), 0, right - 30 - choose_w, by, choose_w, L->button_h);
    // Skipping is tested first and so wins if both are pressed in one pass. The page changes only
    // when start_translation reports success; otherwise the offer stays.
    if ((skip || ui_key(SDLK_ESCAPE)) && idle) {
        s->status[0] = 0;
        if (start_translation(false, PAGE_MAIN, "")) s->page = PAGE_TRANSLATING;
    } else if ((choose || ui_key(SDLK_RETURN)) && idle) {
        open_dialog(JOB_DS_IMPORT);
    }
}

// ---- PAGE_TRANSLATING and PAGE_UPDATING ----

// The small frame over the main picture; its text's position and width.
static float centred_frame(const char *title, float *x, float *w) {
    const LauncherLayout *L = &launcher.L;
    if (!L->compact) {
        *x = 160;
        *w = 480;
        // The text gets 30 of margin on both sides: it runs from 160 to 640 in a frame from 130 to
        // 670.
        return ui_frame(title, 130, 190, 540, 220);
    }
    // The width of the big frame; the bar stands 90 in from the window's sides.
    *x = L->frame_x + 30;
    *w = L->frame_w - 60;
    return ui_frame(title, L->frame_x, (L->height - 220) / 2, L->frame_w, 220);
}

// The compact layout ignores the x and w passed in and uses the window's width instead: 1280 wide
// gives a bar from 90 to 1190.
static void centred_bar(float x, float w, float y, float fraction) {
    const LauncherLayout *L = &launcher.L;
    if (L->compact) {
        x = 90;
        w = L->width - 180;
    }
    ui_progress(x, y, w, 22, fraction);
}

// Only draws: it reads no keys and does not change launcher.page. The job's total decides the
// stage: below 1 it shows the general text and title, from 1 on the compiling title with the
// counts.
static void page_translating(void) {
    const LauncherLayout *L = &launcher.L;
    int total = work.progress.total.load(), done = work.progress.done.load();
    bool compiling = total >= 1;
    char text[512];
    if (compiling)
        snprintf(text, sizeof text, tr(24), done, total);
    else
        snprintf(text, sizeof text, "%s", tr(22));
    int title = compiling ? 23 : 21;
    float f = fraction(&work.progress);
    // The first start keeps the header and big frame of the pages before it; page_backdrop picks
    // the stone by the same flag.
    if (launcher.first_start) {
        header();
        float y = big_frame(title), x = L->frame_x + 30, w = L->frame_w - 60;
        y += ui_paragraph(UI_FONT_BODY, UI_CREAM, text, x, y, w) + 30;
        ui_progress(x, y, w, 28, f);
        return;
    }
    float x, w, y = centred_frame(tr(title), &x, &w);
    y += ui_paragraph(UI_FONT_BODY, UI_CREAM, text, x, y, w) + 16;
    centred_bar(x, w, y, f);
}

static void page_updating(void) {
    char text[512];
    snprintf(text, sizeof text, tr(135), update_version());
    float x, w, y = centred_frame(tr(134), &x, &w);
    y += ui_paragraph(UI_FONT_BODY, UI_CREAM, text, x, y, w) + 16;
    centred_bar(x, w, y, update_progress());
}

// ---- PAGE_MAIN ----

static void main_choice(int i) {
    // The index is the button's place in page_main's labels, so the two must be reordered
    // together. Choices that open a sub-page clear the status first, because those pages share the
    // same status text.
    LauncherState *s = &launcher;
    switch (i) {
    case 0:
        launcher_play_or_translate();
        break;
    case 1:
        s->status[0] = 0;
        s->page = PAGE_MAPS;
        break;
    case 2:
        s->status[0] = 0;
        // The settings page reads launcher.soundfont for its button and its hint, so the name is
        // refreshed before that page is first drawn.
        refresh_soundfont();
        s->page = PAGE_SETTINGS;
        break;
    case 3:
        s->status[0] = 0;
        s->page = PAGE_TOOLS;
        break;
    case 4:
        s->status[0] = 0;
        s->page = PAGE_PATCHES;
        break;
    case 5:
        s->quit = true;
        break;
    }
}

static void page_main(void) {
    LauncherState *s = &launcher;
    const LauncherLayout *L = &s->L;
    static const int labels[6] = {26, 27, 28, 29, 59, 1};
    // Where the parts go: the button column, the offer and status column,
    // the version lines and the projects button.
    float bx, bw, bh, offer_x, offer_y, offer_w, ver_x, ver_y;
    float by[6];
    if (!L->compact) {
        if (strcmp(launcher_paths.config, "h2_v151.json") != 0)
            ui_gold(UI_FONT_TITLE, "The Hollmars II Gold Edition", 60, 57.5f);
        bx = 75, bw = 250, bh = 26.25f;
        // Five rows 37.5 apart, from 175 to 325; the quit button stands apart from them at 475.
        for (int i = 0; i < 5; i++) by[i] = 175 + 37.5f * i;
        by[5] = 475;
        offer_x = 75, offer_y = 378.5f, offer_w = 330;
        ver_x = 75, ver_y = 560;
    } else {
        ui_title("Kilnbrook II", 28, 8);
        bx = 28, bw = L->side_w - 56, bh = L->button_h;
        // With a button height of 46 the rows are 50 apart: the first is at 80, the last at 330.
        for (int i = 0; i < 6; i++) by[i] = 80 + i * (bh + 4);
        offer_x = L->side_w + 24, offer_y = 112, offer_w = L->width - L->side_w - 48;
        float r[4];
        // The version lines start 16 inside the main picture, so they need the same rectangle
        // set_backdrop uses, title width included.
        backdrop_rect(L, BACKDROP_MAIN, ui_title_width("Kilnbrook II"), r);
        ver_x = r[0] + 16, ver_y = L->height - 46;
    }
    // All six buttons are drawn before anything is acted on, and a click takes precedence over the
    // keys. Return stands for the first button, Escape for the last.
    int chosen = -1;
    for (int i = 0; i < 6; i++)
        if (ui_button(tr(labels[i]), i == 5 ? 1 : 0, bx, by[i], bw, bh)) chosen = i;
    if (chosen < 0 && ui_key(SDLK_RETURN)) chosen = 0;
    if (chosen < 0 && ui_key(SDLK_ESCAPE)) chosen = 5;
    // The busy launcher starts nothing.
    if (chosen >= 0 && launcher_idle()) main_choice(chosen);

    // An update offer pushes the status line down by 70.25: 30 to its button, 26.25 for the button
    // and 14 of space.
    float sy = offer_y;
    if (update_state() == UPDATE_AVAILABLE) {
        char offer[256];
        snprintf(offer, sizeof offer, tr(132), update_version());
        ui_gold(UI_FONT_BODY, offer, offer_x, offer_y);
        if (ui_button(tr(133), 0, offer_x, offer_y + 30, fminf(250, offer_w), 26.25f) && launcher_idle()) {
            s->status[0] = 0;
            update_start();
            s->page = PAGE_UPDATING;
        }
        sy += 70.25f;
    }
    status_line(offer_x, sy, offer_w);

    char version[160];
    snprintf(version, sizeof version, "Kilnbrook II - %s %s - %s", rt_platform, rt_arch, rt_revision);
    ui_gold(UI_FONT_SMALL, version, ver_x, ver_y);
    ui_gold(UI_FONT_SMALL, edition_label(launcher_paths.config), ver_x, ver_y + 20);

    const char *projects = tr(150);
    // The button is widened for long translations and grows to the left, as its right edge is
    // fixed. In the normal layout a need of 300 puts it at 725 - 300 = 425.
    float need = ui_text_width(UI_FONT_BUTTON, projects) + 40;
    float px, py, pw, ph;
    if (!L->compact) {
        pw = fmaxf(250, need), px = 725 - pw, py = 560, ph = 26.25f;
    } else {
        pw = fmaxf(L->side_w - 56, need), px = L->width - 24 - pw, ph = L->button_h;
        // The button ends 10 above the first version line.
        py = ver_y - (L->button_h + 10);
    }
    // Needs no idle test, since it only opens a sheet and starts no job.
    if (ui_button(projects, 0, px, py, pw, ph)) s->projects_open = true;
}

// The page is chosen once per call, so a page set by a click here is drawn on the next call.
void draw_page(void) {
    switch (launcher.page) {
    case PAGE_WELCOME: page_welcome(); break;
    case PAGE_COPYING: page_copying(); break;
    case PAGE_DS_OFFER: page_ds_offer(); break;
    case PAGE_TRANSLATING: page_translating(); break;
    case PAGE_MAIN: page_main(); break;
    case PAGE_MAPS: page_maps(); break;
    case PAGE_SETTINGS: page_settings(); break;
    case PAGE_PATCHES: page_patches(); break;
    case PAGE_TOOLS: page_tools(); break;
    case PAGE_UPDATING: page_updating(); break;
    // An unknown page is replaced by the main page, but nothing is drawn for it in this pass.
    default: launcher.page = PAGE_MAIN; break;
    }
}
