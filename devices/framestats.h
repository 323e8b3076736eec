// Frame statistics: per-second summaries of the game's frames and the main
// loop's presents, logged and optionally drawn in the window's corner.
#ifndef KLB_FRAMESTATS_H
#define KLB_FRAMESTATS_H

#include <stdint.h>

struct FrameStatsWindow {
    int32_t game_frames;
    uint64_t work_total_us, work_max_us;
    uint64_t colours_total_us, colours_max_us;
    int32_t presents, new_frames, again_frames;
    uint64_t upload_total_us, upload_max_us;
    uint64_t longest_gap_us;
};

void stats_game_frame(uint64_t work_us, uint64_t colours_us);  // guest thread
void stats_present(uint64_t upload_us, bool new_frame, int display_hz);  // main thread
void stats_headless_tick(void);  // guest thread, headless

// The corner box in text pixels: black at alpha 192, the lit pixels of the
// three lines in (255, 224, 96). The SDL module draws it just before each
// present (platform_draw_stats).
enum { STATS_MAX_PIXELS = 3 * 79 * 35 };
struct StatsText {
    int scale;         // window pixels per text pixel
    int box_w, box_h;  // from the corner of the frame
    int n;
    int16_t px[STATS_MAX_PIXELS][2];
};
// False when nothing is to be drawn: neither "--fps" nor the setting
// "show_fps", or no summary yet. Main thread.
bool stats_layout(int output_h, StatsText *out);
// Whether the corner box is asked for ("--fps" or the setting). Main thread.
bool stats_shown(void);

// The three lines of the last summary (empty before the first); n >= 80.
void stats_lines(char out[3][80]);
// Forgets every measurement, for a fresh start.
void stats_reset(void);

#endif
