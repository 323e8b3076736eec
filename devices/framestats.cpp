// Frame statistics. The guest thread reports each completed frame, the main
// loop each present; once a second the window is condensed into three lines
// that go to the log and, when asked for, into the window's corner.
#include "devices/framestats.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

#include "runtime/startup.h"
#include "devices/video.h"

// Counts and times gather in cur until a reporter finds that at least a second has passed since
// window_start; that call then formats the three lines and begins an empty window.
// stats_game_frame just adds to the window, while stats_present, or stats_headless_tick where
// nothing is presented, also watches the clock and closes it. stats_lines copies the finished text
// out, and stats_layout turns the copy into a list of lit pixels for drawing. The lock guards the
// window, its two timestamps and the text, which both threads touch.
static std::mutex lock;
static FrameStatsWindow cur;
// Zero means not started: the first present or headless tick then sets window_start, and no gap is
// measured until last_present holds a time.
static uint64_t window_start, last_present;
static char line[3][80];
// -1 means not read yet, which makes stats_shown fetch the setting.
static int shown_setting = -1;  // main thread only

void stats_reset(void) {
    std::lock_guard<std::mutex> g(lock);
    cur = {};
    window_start = last_present = 0;
    memset(line, 0, sizeof line);
    shown_setting = -1;
}

void stats_lines(char out[3][80]) {
    std::lock_guard<std::mutex> g(lock);
    memcpy(out, line, sizeof line);
}

static double avg_ms(uint64_t total_us, int64_t count) {
    return (double)(total_us / (uint64_t)(count > 1 ? count : 1)) / 1000.0;
}

// Called with the lock held.
static void summarize(uint64_t t, int hz) {
    // Both callers wait for 1000000 us, so s is at least 1. Rates use the real length of the
    // window: 75 frames in 1.25 s print as 60.
    double s = (double)(t - window_start) / 1000000.0;
    // last_present is left alone here, so a gap that spans two windows is still measured, in the
    // later one.
    FrameStatsWindow w = cur;
    cur = {};
    window_start = t;
    snprintf(line[0], sizeof line[0],
             "game %3.0f fps  work %4.1f (%4.1f) ms  colours %4.1f (%4.1f) ms",
             w.game_frames / s, avg_ms(w.work_total_us, w.game_frames), w.work_max_us / 1000.0,
             avg_ms(w.colours_total_us, w.game_frames), w.colours_max_us / 1000.0);
    snprintf(line[1], sizeof line[1], "screen %3.0f/%d Hz  new %3.0f  again %3.0f",
             w.presents / s, hz, w.new_frames / s, w.again_frames / s);
    // The upload time is averaged over all presents, although just the new frames add to it: 30
    // uploads of 2 ms in 60 presents print as 1.0.
    snprintf(line[2], sizeof line[2], "upload %4.1f (%4.1f) ms  longest gap %4.1f ms",
             avg_ms(w.upload_total_us, w.presents), w.upload_max_us / 1000.0,
             w.longest_gap_us / 1000.0);
    for (auto &l : line) video_log(opt_fps ? LOG_INFO : LOG_DEBUG, "frames: %s", l);
}

void stats_game_frame(uint64_t work_us, uint64_t colours_us) {
    std::lock_guard<std::mutex> g(lock);
    cur.game_frames++;
    cur.work_total_us += work_us;
    cur.colours_total_us += colours_us;
    if (work_us > cur.work_max_us) cur.work_max_us = work_us;
    if (colours_us > cur.colours_max_us) cur.colours_max_us = colours_us;
}

void stats_present(uint64_t upload_us, bool new_frame, int display_hz) {
    uint64_t t = video_now();
    bool summed = false;
    {
        std::lock_guard<std::mutex> g(lock);
        if (!window_start) window_start = t;
        cur.presents++;
        if (new_frame) {
            cur.new_frames++;
            cur.upload_total_us += upload_us;
            if (upload_us > cur.upload_max_us) cur.upload_max_us = upload_us;
        } else {
            cur.again_frames++;
        }
        if (last_present && t - last_present > cur.longest_gap_us)
            cur.longest_gap_us = t - last_present;
        last_present = t;
        // Tested after the counting, so the present that ends a window belongs to it.
        if (t - window_start >= 1000000) {
            summarize(t, display_hz);
            summed = true;
        }
    }
    // Read after the lock is released, so the guest thread doesn't wait for it; a changed setting
    // shows at the next summary.
    if (summed) shown_setting = video_setting("show_fps", 0);
}

void stats_headless_tick(void) {
    uint64_t t = video_now();
    std::lock_guard<std::mutex> g(lock);
    if (!window_start) window_start = t;
    // There is no display, so the rate is 0. shown_setting stays untouched because this runs on
    // the guest thread.
    if (t - window_start >= 1000000) summarize(t, 0);
}

// SDL 2 has no debug text: 5 x 7 glyphs in 8 x 8 cells, enough for the
// statistics lines; other characters stay blank. Bit 4 is the left column.
static const struct {
    char c;
    // Rows run from top to bottom, and the low five bits are the columns.
    uint8_t rows[7];
} glyphs[] = {
    {'0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}},
    {'1', {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'2', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}},
    {'3', {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e}},
    {'4', {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}},
    {'5', {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}},
    {'6', {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}},
    {'7', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}},
    {'9', {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}},
    {'a', {0x00, 0x00, 0x0e, 0x01, 0x0f, 0x11, 0x0f}},
    {'b', {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x1e}},
    {'c', {0x00, 0x00, 0x0e, 0x10, 0x10, 0x11, 0x0e}},
    {'d', {0x01, 0x01, 0x0d, 0x13, 0x11, 0x11, 0x0f}},
    {'e', {0x00, 0x00, 0x0e, 0x11, 0x1f, 0x10, 0x0e}},
    {'f', {0x06, 0x09, 0x08, 0x1c, 0x08, 0x08, 0x08}},
    {'g', {0x00, 0x00, 0x0f, 0x11, 0x0f, 0x01, 0x0e}},
    {'h', {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11}},
    {'i', {0x04, 0x00, 0x0c, 0x04, 0x04, 0x04, 0x0e}},
    {'j', {0x02, 0x00, 0x06, 0x02, 0x02, 0x12, 0x0c}},
    {'k', {0x10, 0x10, 0x12, 0x14, 0x18, 0x14, 0x12}},
    {'l', {0x0c, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'m', {0x00, 0x00, 0x1a, 0x15, 0x15, 0x11, 0x11}},
    {'n', {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11}},
    {'o', {0x00, 0x00, 0x0e, 0x11, 0x11, 0x11, 0x0e}},
    {'p', {0x00, 0x00, 0x1e, 0x11, 0x1e, 0x10, 0x10}},
    {'q', {0x00, 0x00, 0x0d, 0x13, 0x0f, 0x01, 0x01}},
    {'r', {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10}},
    {'s', {0x00, 0x00, 0x0f, 0x10, 0x0e, 0x01, 0x1e}},
    {'t', {0x08, 0x08, 0x1c, 0x08, 0x08, 0x09, 0x06}},
    {'u', {0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0d}},
    {'v', {0x00, 0x00, 0x11, 0x11, 0x11, 0x0a, 0x04}},
    {'w', {0x00, 0x00, 0x11, 0x11, 0x15, 0x15, 0x0a}},
    {'x', {0x00, 0x00, 0x11, 0x0a, 0x04, 0x0a, 0x11}},
    {'y', {0x00, 0x00, 0x11, 0x11, 0x0f, 0x01, 0x0e}},
    {'z', {0x00, 0x00, 0x1f, 0x02, 0x04, 0x08, 0x1f}},
    {'H', {0x11, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c}},
    {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}},
    {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}},
    {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}},
    {'-', {0x00, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x00}},
    {':', {0x00, 0x0c, 0x0c, 0x00, 0x0c, 0x0c, 0x00}},
    {'%', {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03}},

};

static const uint8_t *glyph(char c) {
    for (auto &gl : glyphs)
        if (gl.c == c) return gl.rows;
    // Spaces end up here too, as they have no entry.
    return nullptr;
}

// Writes the lit pixels from out[0] on and returns their number. It checks no bound: the caller
// must leave room for 35 pixels per character.
static int text_pixels(int16_t (*out)[2], int x, int y, const char *s) {
    int n = 0;
    for (int i = 0; s[i]; i++) {
        const uint8_t *rows = glyph(s[i]);
        // The cell still takes its width, because the position comes from i and not from the
        // pixels written.
        if (!rows) continue;
        for (int r = 0; r < 7; r++)
            for (int c = 0; c < 5; c++)
                if (rows[r] >> (4 - c) & 1) {
                    // The added 1 leaves a blank column at the left of each cell: with x = 4, the
                    // left column of the third character is at 4 + 16 + 1 = 21.
                    out[n][0] = (int16_t)(x + 8 * i + 1 + c);
                    out[n][1] = (int16_t)(y + r);
                    n++;
                }
    }
    return n;
}

bool stats_shown(void) {
    if (shown_setting < 0) shown_setting = video_setting("show_fps", 0);
    return opt_fps || shown_setting;
}

bool stats_layout(int output_h, StatsText *out) {
    if (!stats_shown()) return false;
    char l[3][80];
    stats_lines(l);
    // The first line stays empty until a summary has been made.
    if (!l[0][0]) return false;
    out->scale = output_h < 700 ? 1 : output_h < 1400 ? 2 : 3;
    size_t longest = 0;
    for (auto &s : l) longest = strlen(s) > longest ? strlen(s) : longest;
    // Four pixels of margin on either side of the longest line, matching the x of 4 given to
    // text_pixels.
    out->box_w = 8 + 8 * (int)longest;
    out->box_h = 42;
    out->n = 0;
    // Each line is appended behind the pixels of the one before. Three lines of at most 79
    // characters with 35 pixels each are just what STATS_MAX_PIXELS holds.
    for (int i = 0; i < 3; i++) out->n += text_pixels(out->px + out->n, 4, 4 + 12 * i, l[i]);
    return true;
}
