// The one-line text field: the launcher's own path entry where the desktop
// offers no file dialog. It edits the caller's buffer at its end only, which
// is all a typed or pasted path needs: no caret movement, no selection.
#include <string.h>

#include "frontend/ui_local.h"

// Length of text without its last UTF-8 character.
static size_t without_last(const char *text, size_t len) {
    while (len > 0 && ((unsigned char)text[--len] & 0xc0) == 0x80) {
    }
    return len;
}

// Applies this frame's typing: characters that fit whole, Backspaces.
static bool edit(char *text, size_t size) {
    size_t len = strlen(text);
    bool changed = false;
    for (const char *p = ui.typed; *p;) {
        if (*p == '\b') {
            if (len) {
                len = without_last(text, len);
                changed = true;
            }
            p++;
            continue;
        }
        const char *q = p;
        ui_decode(&q);
        size_t n = (size_t)(q - p);
        if (len + n < size) {
            memcpy(text + len, p, n);
            len += n;
            changed = true;
        }
        p = q;
    }
    text[len] = 0;
    return changed;
}

bool ui_entry(char *text, size_t size, float x, float y, float w, float h) {
    bool changed = !ui.blocked && !ui.disabled && size > 0 && edit(text, size);
    UiRect R = ui_px(x, y, w, h);
    int b = ui_bevel_unit();
    ui_edges(true, R, b, x);
    ui_fill({R.x + b, R.y + b, R.w - 2 * b, R.h - 2 * b}, 6, 8, 10, 255);
    // The end stays in view: skip characters from the front until the rest
    // and the caret fit.
    float room = w - 20;
    const char *shown = text;
    while (*shown && ui_text_width(UI_FONT_BODY, shown) > room) ui_decode(&shown);
    float L = ui_line_height(UI_FONT_BODY), ty = y + (h - L) / 2;
    float tw = ui_text(UI_FONT_BODY, ui.disabled ? UI_GREY : UI_CREAM, shown, x + 8, ty);
    if (!ui.disabled) ui_fill(ui_px(x + 9 + tw, ty + L * 0.1f, 1.5f, L * 0.8f), 255, 190, 48, 255);
    return changed;
}
