// What stands over a launcher page: the message box (an error with the way
// to the log, an information, or the question before a game patch is turned
// on), the language sheet, the SoundFont sheet (download or choose one), the
// projects sheet, and the launcher's own path entry for a desktop without a
// dialog program. Each dims the page, lifts the block for its own controls
// and draws a frame centred in the design space.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <SDL_keycode.h>

#include "frontend/launcher.h"
#include "frontend/launcher_text.h"
#include "frontend/openurl.h"
#include "frontend/ui.h"
#include "runtime/log.h"
#include "runtime/settings.h"

#define UI_RED 0xff5a64ffu  // the text of an error

LauncherModal modal = {false, "", "", -1, false};

static void box_open(const char *text, const char *detail, bool info) {
    modal.open = true;
    modal.patch = -1;
    modal.info = info;
    snprintf(modal.text, sizeof modal.text, "%s", text);
    snprintf(modal.detail, sizeof modal.detail, "%.1150s", detail ? detail : "");
    launcher.status[0] = 0;
    ui_drop_keys();
}

void box_error(const char *text, const char *detail) { box_open(text, detail, false); }
void box_info(const char *text, const char *detail) { box_open(text, detail, true); }

void box_show(const LauncherBox *box) {
    if (box->text < 0) return;
    char text[sizeof modal.text], detail[sizeof modal.detail];
    launcher_box_format(box, text, sizeof text, detail, sizeof detail);
    box_error(text, detail);
}

bool launcher_covered(void) {
    const LauncherState *s = &launcher;
    return modal.open || s->language_open || s->soundfont_open || s->projects_open || dialog_needs_entry(nullptr);
}

static float button_h(void) { return launcher.L.compact ? launcher.L.button_h : 34; }

// A sheet of width w and height h, centred but never above y 4: its left
// edge and its bottom into x and bottom; returns its content's top.
static float sheet(int title_id, float w, float h, float *x, float *bottom) {
    const LauncherLayout *L = &launcher.L;
    ui_dim();
    ui_block(false);
    *x = (L->width - w) / 2;
    float y = (L->height - h) / 2;
    if (y < 4) y = 4;
    *bottom = y + h;
    return ui_frame(tr(title_id), *x, y, w, h);
}

static float sheet_width(void) {
    const LauncherLayout *L = &launcher.L;
    if (!L->compact) return 600;
    return L->width - 48 < 760 ? L->width - 48 : 760;
}

// ---- the message box ----

void box_confirm(int row) {
    box_open(tr(62), "", false);
    modal.patch = row;
}

void message_box(void) {
    if (!modal.open) return;
    const LauncherLayout *L = &launcher.L;
    bool confirm = modal.patch >= 0 && modal.patch < PATCH_ROWS;
    float margin = L->compact ? 60 : 130, w = L->width - 2 * margin, tw = w - 60, bh = button_h();
    float th = ui_paragraph_height(UI_FONT_BODY, modal.text, tw);
    float dh = modal.detail[0] ? ui_paragraph_height(UI_FONT_SMALL, modal.detail, tw) + 10 : 0;
    float h = th + dh + bh + 116, most = L->height - (L->compact ? 24 : 80);
    if (h > most) h = most;
    ui_dim();
    ui_block(false);
    float y = (L->height - h) / 2;
    int title = confirm ? 61 : modal.info ? 148 : 4;
    float c = ui_frame(tr(title), margin, y, w, h);
    bool error = !confirm && !modal.info;
    ui_paragraph(UI_FONT_BODY, error ? UI_RED : UI_CREAM, modal.text, margin + 30, c, tw);
    if (modal.detail[0]) ui_paragraph(UI_FONT_SMALL, UI_CREAM, modal.detail, margin + 30, c + th + 10, tw);
    float by = y + h - 30 - bh;
    if (confirm) {
        if (ui_button(tr(64), 1, margin + 30, by, 200, bh) || ui_key(SDLK_ESCAPE)) {
            modal.open = false;
            modal.patch = -1;
        } else if (ui_button(tr(63), 0, margin + w - 30 - 200, by, 200, bh) || ui_key(SDLK_RETURN)) {
            settings_set(patch_defs[modal.patch].key, 1);
            modal.open = false;
            modal.patch = -1;
        }
        return;
    }
    if (error && ui_button(tr(116), 0, margin + 30, by, 200, bh)) open_path(rt_log_path());
    if (ui_button(tr(3), 0, margin + w - 30 - 140, by, 140, bh) || ui_key(SDLK_RETURN) || ui_key(SDLK_ESCAPE))
        modal.open = false;
}

// ---- sheets ----

void language_sheet(void) {
    LauncherState *s = &launcher;
    if (!s->language_open || modal.open) return;
    float bh = button_h(), w = s->L.compact ? 420 : 340, x, bottom;
    float y = sheet(145, w, 3 * bh + 130, &x, &bottom);
    // tr gives the German table's own entries while German is in use.
    bool german = tr(1) == launcher_de[1];
    char label[64];
    static const char *const names[2] = {"English", "Deutsch"};
    for (int i = 0; i < 2; i++) {
        snprintf(label, sizeof label, (i == 1) == german ? "> %s <" : "%s", names[i]);
        if (ui_button(label, 0, x + 30, y + i * (bh + 10), w - 60, bh)) {
            settings_set("launcher_language", i);
            launcher_choose_language();
            s->language_open = false;
        }
    }
    if (ui_button(tr(2), 1, x + 30, bottom - 30 - bh, w - 60, bh) || ui_key(SDLK_ESCAPE)) s->language_open = false;
}

// Where the sheets' buttons lead. GeneralUser GS's licence stands on the
// project's release that carries the SoundFont.
static const char licence_url[] =
    "https://github.com/kilnbrook/kilnbrook2/releases/tag/soundfont-generaluser-gs-2.0.3";
static const char sibling_url[] = "https://github.com/kilnbrook/kilnbrook4";

void soundfont_sheet(void) {
    LauncherState *s = &launcher;
    if (!s->soundfont_open || modal.open) return;
    float w = sheet_width(), bh = button_h(), tw = w - 60, x, bottom;
    float th = ui_paragraph_height(UI_FONT_BODY, tr(51), tw);
    float y = sheet(50, w, th + 2 * bh + 126, &x, &bottom);
    ui_paragraph(UI_FONT_BODY, UI_CREAM, tr(51), x + 30, y, tw);
    float bw = (tw - 10) / 2, left = x + 30, right = left + bw + 10, row = y + th + 16;
    bool idle = launcher_idle();
    if (ui_button(tr(52), 0, left, row, bw, bh) && idle) {
        s->soundfont_open = false;
        s->status[0] = 0;
        start_job(JOB_SOUNDFONT_DOWNLOAD, "");
    } else if (ui_button(tr(53), 0, right, row, bw, bh) && idle) {
        s->soundfont_open = false;
        open_dialog(JOB_SOUNDFONT_IMPORT);
    }
    row += bh + 10;
    if (ui_button(tr(54), 0, left, row, bw, bh)) open_url(licence_url);
    if (ui_button(tr(57), 1, right, row, bw, bh) || ui_key(SDLK_ESCAPE)) s->soundfont_open = false;
}

void projects_sheet(void) {
    LauncherState *s = &launcher;
    if (!s->projects_open || modal.open) return;
    float w = sheet_width(), bh = button_h(), tw = w - 60, bw = s->L.compact ? 260 : 220, x, bottom;
    float th = ui_paragraph_height(UI_FONT_BODY, tr(152), tw);
    float y = sheet(151, w, th + 2 * bh + 124, &x, &bottom);
    ui_gold(UI_FONT_BODY, "Kilnbrook IV", x + 30, y + (bh - ui_line_height(UI_FONT_BODY)) / 2);
    if (ui_button(tr(153), 0, x + w - 30 - bw, y, bw, bh)) open_url(sibling_url);
    ui_paragraph(UI_FONT_BODY, UI_CREAM, tr(152), x + 30, y + bh + 6, tw);
    if (ui_button(tr(2), 1, x + w - 30 - bw, bottom - 30 - bh, bw, bh) || ui_key(SDLK_ESCAPE)) s->projects_open = false;
}

// ---- the launcher's own path entry ----

// What the entry asks for, by the dialog's kind.
static int entry_title(int kind) {
    switch (kind) {
    case JOB_INSTALL: return 13;
    case JOB_DS_IMPORT: return 19;
    case JOB_SOUNDFONT_IMPORT: return 53;
    default: return 37;
    }
}

// A leading "~/" is the home folder, as in a shell.
static void entry_answer(const char *typed) {
    char path[DIALOG_PATH_SIZE];
    const char *home = getenv("HOME");
    if (typed[0] == '~' && (typed[1] == '/' || !typed[1]) && home && home[0] &&
        snprintf(path, sizeof path, "%s%s", home, typed + 1) < (int)sizeof path)
        dialog_enter(path);
    else
        dialog_enter(typed);
}

void entry_sheet(void) {
    LauncherState *s = &launcher;
    int kind;
    if (modal.open || !dialog_needs_entry(&kind)) return;
    float w = sheet_width(), bh = button_h(), x, bottom;
    float y = sheet(entry_title(kind), w, 2 * bh + 126, &x, &bottom);
    ui_entry(s->entry, sizeof s->entry, x + 30, y + 4, w - 60, bh);
    float by = bottom - 30 - bh;
    bool cancel = ui_button(tr(57), 1, x + 30, by, 200, bh) || ui_key(SDLK_ESCAPE);
    bool ok = ui_button(tr(3), 0, x + w - 30 - 140, by, 140, bh) || ui_key(SDLK_RETURN);
    if (cancel) {
        dialog_enter(nullptr);
        s->entry[0] = 0;
    } else if (ok && s->entry[0]) {
        entry_answer(s->entry);
        s->entry[0] = 0;
    }
}
