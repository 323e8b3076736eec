/*
 * Checks the SDL platform layer by direct calls to its size, key and wheel arithmetic, by headless
 * runs, and by real windows on an Xvfb display. The functions handed to run_forked set the opt_
 * globals, initialise the platform and print what they saw, so a test judges them by exit status
 * and output. make_frame fills g_pal and g_frame before the fork, which lets parent and child
 * compare against the same picture. Input comes from events pushed into SDL's queue, from a timed
 * script, or from both. Every run of the main loop needs something to end it: a script's quit, an
 * SDL_QUIT event or a signal.
 */
#include <SDL.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "devices/input.h"
#include "runtime/host_posix.h"
#include "runtime/log.h"
#include "devices/platform_sdl.h"
#include "runtime/settings.h"
#include "runtime/startup.h"
#include "tests/pngread.h"
#include "tests/xvfb.h"
#include "tests/testutil.h"

TEST(Window, SizeFromTheDesktop) {
    // Each side is four fifths of the desktop's, rounded down, but at least 1024 by 600. The sides
    // are limited separately: 1024 x 768 gives 819 and 614, and only the width is raised to 1024.
    // An unknown desktop of 0 x 0 gives 1280 x 720.
    struct Case {
        int W, H, w, h;
    } cases[] = {
        {2560, 1440, 2048, 1152}, {1440, 900, 1152, 720}, {1280, 800, 1024, 640},
        {0, 0, 1280, 720},        {1920, 1080, 1536, 864}, {3440, 1440, 2752, 1152},
        {1024, 768, 1024, 614},   {800, 600, 1024, 600},   {300, 200, 1024, 600},
    };
    for (const Case &c : cases) {
        int w, h;
        platform_window_size(c.W, c.H, &w, &h);
        EXPECT_EQ(w, c.w) << c.W << "x" << c.H;
        EXPECT_EQ(h, c.h) << c.W << "x" << c.H;
    }
}

TEST(Window, KeyTable) {
    // The codes are those of PC scancode set 1, with 100h added for keys that send an E0 prefix.
    // This keeps twins apart: Return is 1Ch and keypad Enter 11Ch. A result of 0 means that the
    // key has no code.
    struct Case {
        SDL_Scancode sc;
        int code;
    } cases[] = {
        {SDL_SCANCODE_A, 0x1E},         {SDL_SCANCODE_M, 0x32},      {SDL_SCANCODE_Z, 0x2C},
        {SDL_SCANCODE_1, 0x02},         {SDL_SCANCODE_9, 0x0A},      {SDL_SCANCODE_0, 0x0B},
        {SDL_SCANCODE_RETURN, 0x1C},    {SDL_SCANCODE_ESCAPE, 0x01}, {SDL_SCANCODE_SPACE, 0x39},
        {SDL_SCANCODE_GRAVE, 0x29},     {SDL_SCANCODE_SLASH, 0x35},  {SDL_SCANCODE_F1, 0x3B},
        {SDL_SCANCODE_F10, 0x44},       {SDL_SCANCODE_F11, 0x57},    {SDL_SCANCODE_F12, 0x58},
        {SDL_SCANCODE_INSERT, 0x152},   {SDL_SCANCODE_DELETE, 0x153}, {SDL_SCANCODE_UP, 0x148},
        {SDL_SCANCODE_RIGHT, 0x14D},    {SDL_SCANCODE_KP_DIVIDE, 0x135},
        {SDL_SCANCODE_KP_ENTER, 0x11C}, {SDL_SCANCODE_KP_1, 0x4F},   {SDL_SCANCODE_KP_9, 0x49},
        {SDL_SCANCODE_KP_0, 0x52},      {SDL_SCANCODE_KP_PERIOD, 0x53},
        {SDL_SCANCODE_NONUSBACKSLASH, 0x56}, {SDL_SCANCODE_LCTRL, 0x1D}, {SDL_SCANCODE_RALT, 0x138},
        {SDL_SCANCODE_RCTRL, 0x11D},    {SDL_SCANCODE_RSHIFT, 0x36}, {SDL_SCANCODE_AC_BACK, 0x01},
        // Keys without a row.
        {SDL_SCANCODE_NONUSHASH, 0},    {SDL_SCANCODE_PRINTSCREEN, 0}, {SDL_SCANCODE_PAUSE, 0},
        {SDL_SCANCODE_LGUI, 0},         {SDL_SCANCODE_RGUI, 0},      {SDL_SCANCODE_F13, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(platform_pc_scancode(c.sc), c.code) << c.sc;
}

// The caller owns the accumulator. Four turns of 0.3 make 1.2, which yields one step and leaves
// 0.2. Then 0.2 - 2.5 = -2.3 yields -2 and leaves -0.3: steps are cut toward zero, so the
// remainder keeps its sign.
TEST(Window, WheelKeepsTheFraction) {
    float acc = 0;
    EXPECT_EQ(platform_wheel_steps(&acc, 0.3f), 0);
    EXPECT_EQ(platform_wheel_steps(&acc, 0.3f), 0);
    EXPECT_EQ(platform_wheel_steps(&acc, 0.3f), 0);
    EXPECT_EQ(platform_wheel_steps(&acc, 0.3f), 1);
    EXPECT_NEAR(acc, 0.2f, 1e-5);
    EXPECT_EQ(platform_wheel_steps(&acc, -2.5f), -2);
    EXPECT_NEAR(acc, -0.3f, 1e-5);
}

// ---- headless ----

static void headless_desktop(void *arg) {
    // The variable has to be set before platform_init for the sizes below to reflect it.
    setenv("KLB_DESKTOP", (const char *)arg, 1);
    opt_headless = true;
    platform_init();
    int ow, oh, dw, dh;
    platform_output_size(&ow, &oh);
    platform_display_size(&dw, &dh);
    printf("%dx%d %dx%d %d", ow, oh, dw, dh, platform_display_scale_pct());
}

// Without a window the output has the size of the desktop. A value that is not a full WIDTHxHEIGHT
// counts as no size at all: "1920" must not give a width with a zero height.
TEST(Headless, DesktopFromTheEnvironment) {
    struct Case {
        const char *value, *want;
    } cases[] = {
        {"1920x1080", "1920x1080 1920x1080 100"},
        {"wide", "0x0 0x0 100"},
        {"1920", "0x0 0x0 100"},
    };
    for (const Case &c : cases) {
        std::string out;
        // A child process for each case keeps the environment variable and the initialised
        // platform out of the next one.
        EXPECT_EQ(run_forked(headless_desktop, (void *)c.value, &out), 0);
        EXPECT_EQ(out, c.want) << c.value;
    }
}

static uint32_t g_pal[256];
static uint8_t g_frame[320 * 200];

// The blue part, 255 - i, differs in every palette entry, so any wrong index gives a wrong colour.
static void make_frame(void) {
    for (int i = 0; i < 256; i++)
        g_pal[i] = 0xFF000000u | (uint32_t)(i * 37 & 255) << 16 | (uint32_t)(i * 11 & 255) << 8 |
                   (uint32_t)(255 - i);
    // The picture is a grid of 16 by 8 blocks, each 20 x 25 pixels with an index of its own. The
    // pixel (170, 60) is in column 8, row 2 and has index 8 * 16 + 2 = 130. Swapped axes or a
    // shifted row therefore show up.
    for (int y = 0; y < 200; y++)
        for (int x = 0; x < 320; x++) g_frame[y * 320 + x] = (uint8_t)((x / 20) * 16 + y / 25);
}

// The exact 320 x 200 size shows that the shot came from the game's frame and not from the scaled
// window. A failed ASSERT leaves only this function; the calling test goes on.
static void expect_frame_png(const std::string &path) {
    int w, h;
    std::vector<uint32_t> px;
    ASSERT_TRUE(png_read_back(path, &w, &h, &px)) << path;
    ASSERT_EQ(w, 320);
    ASSERT_EQ(h, 200);
    int bad = 0;
    // Mismatches are summed so that a wrong picture gives one failure, not up to 64000.
    for (int i = 0; i < 320 * 200; i++) bad += px[i] != g_pal[g_frame[i]];
    EXPECT_EQ(bad, 0) << path;
}

// The opt_ globals are set to c_str() pointers into these strings, so the object must live as long
// as the run.
struct RunArgs {
    std::string dir, script;
};

static void headless_run(void *arg) {
    RunArgs *a = (RunArgs *)arg;
    opt_headless = true;
    opt_shot_dir = a->dir.c_str();
    opt_shot_ms = 40;
    opt_script = a->script.c_str();
    input_init();
    platform_init();
    // The frame is submitted before the loop starts, so that the shot at the start already has a
    // picture.
    platform_submit_frame(g_frame, 320, 200, 320, g_pal);
    // _exit does not flush stdio, so text still in the buffer would be lost.
    fflush(stdout);
    _exit(platform_run());
}

TEST(Headless, TimedShotsAndScript) {
    make_frame();
    RunArgs a;
    a.dir = test_tmpdir("headless");
    a.script = a.dir + "/s.txt";
    write_text(a.script, "0.1 shot scripted\n0.15 quit\n");
    std::string out;
    EXPECT_EQ(run_forked(headless_run, &a, &out), 0) << out;
    expect_frame_png(a.dir + "/shot_0000.png");
    expect_frame_png(a.dir + "/scripted.png");
    // A shot at the start, then at most one per 40 ms until the quit at 150 ms.
    std::string ls;
    run_command("ls '" + a.dir + "' | grep -c '^shot_'", &ls);
    EXPECT_GE(atoi(ls.c_str()), 1);
    // Shots at 0, 40, 80 and 120 ms make four; the limit leaves one to spare.
    EXPECT_LE(atoi(ls.c_str()), 5);

    // A missing script must make the run fail. If the loop started without it, no quit would ever
    // end it.
    a.script = a.dir + "/missing.txt";
    EXPECT_NE(run_forked(headless_run, &a, &out), 0);
    EXPECT_NE(out.find("cannot open script " + a.script), std::string::npos) << out;
}

// ---- a real window under Xvfb ----

// Stand-ins for Xvfb on PATH: the window tests may skip only when there is no
// Xvfb program at all.
TEST(XvfbStart, SkipsOnlyWithoutTheProgram) {
    std::string dir = test_tmpdir("xvfbstub"), none = dir + "/none", stub = dir + "/stub";
    mkdir(none.c_str(), 0755);
    mkdir(stub.c_str(), 0755);
    struct Case {
        const char *what, *script;  // none: no Xvfb on PATH
        bool started;
        const char *display;
    } cases[] = {
        {"absent", nullptr, false, ""},
        {"a display stack that fails", "#!/bin/sh\nexit 1\n", true, ""},
        {"a display that comes up", "#!/bin/sh\necho 7 >&3\nexec sleep 30\n", true, ":7"},
    };
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    std::string path = getenv("PATH");
    for (const Case &c : cases) {
        if (c.script) {
            // The last stub writes its display number to descriptor 3, which must come back as
            // ":7". Its exec lets sleep take over the shell's process, so the SIGTERM below ends
            // the sleep itself.
            write_text(stub + "/Xvfb", c.script);
            chmod((stub + "/Xvfb").c_str(), 0755);
        }
        // The stub directory comes first and hides any installed Xvfb, while /usr/bin is still
        // there for sleep. The empty directory alone hides everything.
        setenv("PATH", c.script ? (stub + ":/usr/bin").c_str() : none.c_str(), 1);
        // The marker "unset" shows that xvfb_start sets the string in each case, even when no
        // display came up.
        std::string display = "unset";
        int pid = xvfb_start(&display);
        setenv("PATH", path.c_str(), 1);
        EXPECT_EQ(pid != 0, c.started) << c.what;
        EXPECT_EQ(display, c.display) << c.what;
        // A failed start counts as started but need not give a real process id. kill with 0 or a
        // negative number addresses process groups, and with -1 every process it may signal.
        if (pid > 0) kill(pid, SIGTERM);
    }
}

class Xvfb : public XvfbSuite<> {
protected:
    void SetUp() override {
        XvfbSuite::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be tested for here before the display is used.
        if (IsSkipped() || HasFatalFailure()) return;
        // The forked children inherit this variable and open their windows on the suite's display.
        setenv("DISPLAY", display.c_str(), 1);
        make_frame();
    }
};

static void window_run(void *arg) {
    RunArgs *a = (RunArgs *)arg;
    opt_headless = false;
    opt_fullscreen = 0;
    opt_shot_dir = a->dir.c_str();
    opt_script = a->script.c_str();
    log_level = LOG_INFO;  // the overlay's stand-in says when it would open
    input_init();
    platform_init();
    SDL_Window *win = the_window();
    int ww, wh;
    SDL_GetWindowSize(win, &ww, &wh);
    printf("window %dx%d \"%s\"\n", ww, wh, SDL_GetWindowTitle(win));
    SDL_Renderer *r = SDL_GetRenderer(win);
    platform_submit_frame(g_frame, 320, 200, 320, g_pal);
    platform_take_frame(r);  // the logical presentation for the events below

    // The guest side keeps drawing while the loop runs.
    std::atomic<bool> stop{false};
    // The wait for a take has a time limit, so the thread neither spins nor hangs: once the loop
    // has ended and takes no more frames, it still gets round to seeing stop.
    std::thread producer([&] {
        while (!stop) {
            platform_submit_frame(g_frame, 320, 200, 320, g_pal);
            platform_wait_taken(platform_frames_taken(), 20);
        }
    });
    push_key(SDL_SCANCODE_A, true);
    push_key(SDL_SCANCODE_A, false);
    // Print Screen has no scancode for the game; it leaves a screenshot, which the test looks for
    // by its file name.
    push_key(SDL_SCANCODE_PRINTSCREEN, true);
    push_key(SDL_SCANCODE_PRINTSCREEN, false);
    // Four events of 0.3 add up to 1.2, so the game must see exactly one step. The whole-number
    // field y stays 0, which means the step can only come from preciseY.
    for (int i = 0; i < 4; i++) {
        SDL_Event e = {};
        e.type = SDL_MOUSEWHEEL;
        e.wheel.windowID = SDL_GetWindowID(win);
        e.wheel.y = 0;
        e.wheel.preciseY = 0.3f;
        e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
        SDL_PushEvent(&e);
    }
    // The window centre is the frame's (160, 100): 320 x 200 fills 1152 x 720.
    push_button(SDL_BUTTON_LEFT, true, 576, 360);
    push_button(SDL_BUTTON_LEFT, false, 576, 360);
    // The overlay opens; the script's "options" closes it before its shot.
    push_key(SDL_SCANCODE_O, true, KMOD_LALT);
    push_key(SDL_SCANCODE_O, true, KMOD_LALT, true);
    push_key(SDL_SCANCODE_O, false, KMOD_LALT);
    int rc = platform_run();
    // The flag must be set before the join, or the producer would never return.
    stop = true;
    producer.join();
    int ow, oh;
    platform_output_size(&ow, &oh);
    printf("output %dx%d\n", ow, oh);
    print_events();

    // What the window drew, sampled at logical pixel centres.
    platform_take_frame(r);
    platform_draw_frame(r);
    SDL_GetRendererOutputSize(r, &ow, &oh);
    std::vector<int> at;
    // This takes one point near the middle of each block of make_frame, 128 in all, stored as four
    // ints: frame x, y and window x, y. At 800 x 600 the frame is scaled by 2.5 with bars of 50
    // rows above and below, so (10, 12) lands on (26, 81).
    for (int y = 12; y < 200; y += 25)
        for (int x = 10; x < 320; x += 20) {
            int wx, wy;
            SDL_RenderLogicalToWindow(r, x + 0.5f, y + 0.5f, &wx, &wy);
            at.push_back(x);
            at.push_back(y);
            at.push_back(wx);
            at.push_back(wy);
        }
    std::vector<uint32_t> px((size_t)ow * oh);
    // Without the logical size the read covers the whole output, bars included, in raw pixels. The
    // points above had to be converted first, because that conversion depends on the logical size.
    SDL_RenderSetLogicalSize(r, 0, 0);
    SDL_RenderReadPixels(r, nullptr, SDL_PIXELFORMAT_ARGB8888, px.data(), ow * 4);
    int bad = 0;
    // The alpha bits are forced on because the palette entries are opaque, whatever alpha the read
    // gives back.
    for (size_t i = 0; i < at.size(); i += 4)
        if ((px[(size_t)at[i + 3] * ow + at[i + 2]] | 0xFF000000u) != g_pal[g_frame[at[i + 1] * 320 + at[i]]])
            bad++;
    printf("drawn mismatches %d\n", bad);
    fflush(stdout);
    _exit(rc);
}

// Lines of want appear in text in this order.
static void expect_in_order(const std::string &text, const std::vector<std::string> &want) {
    // The search goes on behind each match, so a repeated line needs a second occurrence, and
    // other lines may stand in between. The appended newline keeps "wheel 1" from matching "wheel
    // 12".
    size_t pos = 0;
    for (const std::string &w : want) {
        size_t at = text.find(w + "\n", pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << w << "\n" << text;
        pos = at + w.size();
    }
}

TEST_F(Xvfb, ScriptDrivesTheWindow) {
    RunArgs a;
    a.dir = test_tmpdir("window");
    a.script = a.dir + "/s.txt";
    write_text(a.script,
               "0.05 key 1c\n"
               "0.1 click 100 50\n"
               "0.15 down 20 30 m\n"
               "0.2 up 20 30 m\n"
               "0.25 resize 800 600\n"
               "0.3 options\n"
               "0.4 shot frame\n"
               "0.45 quit\n");
    std::string out;
    EXPECT_EQ(run_forked(window_run, &a, &out), 0) << out;
    // The desktop of 1440 x 900 gives 1152 x 720.
    EXPECT_NE(out.find("window 1152x720 \"Die Hollmer II - Kilnbrook II\"\n"), std::string::npos)
        << out;
    // In these lines x is hexadecimal and y decimal: "ptr a0 100 1" is the point (160, 100). The
    // last number is the mask of held buttons, 1 for left, 2 for right and 4 for middle, and 0
    // once they are released.
    expect_in_order(out, {
                             "key 1e 1 0", "key 1e 0 0",        // A
                             "ptr a0 100 1", "ptr a0 100 0",    // left click at the centre
                             "key 1c 1 0", "key 1c 0 0",        // the script
                             "ptr 64 50 1", "ptr 14 30 4", "ptr 14 30 0",
                             "wheel 1", "drawn mismatches 0",
                         });
    EXPECT_NE(out.find("output 800x600\n"), std::string::npos) << out;  // the script's resize
    // Alt+O opens the overlay once (its repeat does nothing) and sends
    // nothing to the game: closed by "options" again, the overlay is not
    // on the script's shot.
    EXPECT_EQ(out.find("key 18 "), std::string::npos) << out;
    expect_frame_png(a.dir + "/frame.png");
    std::string ls;
    run_command("ls '" + a.dir + "' | grep '^Kilnbrook II .*\\.png$'", &ls);
    ASSERT_FALSE(ls.empty()) << out;
    // The name is cut before the newline of ls. With two matching files the newline between them
    // would stay in the path and the read would fail, so this also expects a single Print Screen
    // shot.
    expect_frame_png(a.dir + "/" + ls.substr(0, ls.size() - 1));
}

// This run has no script: it ends through the SDL_QUIT that the mover thread sends once its mouse
// events are queued.
static void fullscreen_run(void *arg) {
    (void)arg;
    log_level = LOG_INFO;
    opt_headless = false;
    opt_fullscreen = 1;
    opt_script = nullptr;
    input_init();
    platform_init();
    SDL_Window *win = the_window();
    int ww, wh;
    SDL_GetWindowSize(win, &ww, &wh);
    printf("start %dx%d %d\n", ww, wh, (SDL_GetWindowFlags(win) & SDL_WINDOW_FULLSCREEN) != 0);
    // The first press leaves fullscreen. The second is an automatic repeat and must be ignored, or
    // it would switch straight back and the run would end with "end 1".
    push_key(SDL_SCANCODE_RETURN, true, KMOD_RALT);
    push_key(SDL_SCANCODE_RETURN, true, KMOD_RALT, true);
    push_key(SDL_SCANCODE_RETURN, false, KMOD_RALT);
    // A frame for the logical presentation the mouse events are scaled by.
    platform_submit_frame(g_frame, 320, 200, 320, g_pal);
    platform_take_frame(SDL_GetRenderer(win));
    // Relative mode drops motion queued before it, so the motion waits for it.
    std::thread mover([win] {
        // Without a window manager leaving fullscreen keeps the size; the
        // centre is the frame's (160, 100) either way.
        int w, h;
        SDL_GetWindowSize(win, &w, &h);
        push_button(SDL_BUTTON_RIGHT, true, w / 2, h / 2);
        // The wait is limited to 300 * 5 ms, so a mode that never comes on makes the test fail
        // instead of hanging it.
        for (int i = 0; i < 300 && !SDL_GetRelativeMouseMode(); i++) SDL_Delay(5);
        // A take after that means the loop has finished switching it on.
        int n = platform_frames_taken();
        platform_submit_frame(g_frame, 320, 200, 320, g_pal);
        for (int i = 0; i < 100 && !platform_wait_taken(n, 20); i++) {
        }
        SDL_Event m = {};
        m.type = SDL_MOUSEMOTION;
        m.motion.windowID = SDL_GetWindowID(win);
        m.motion.x = w / 2 + 36;
        m.motion.y = h / 2 - 18;
        m.motion.xrel = 36;
        m.motion.yrel = -18;
        // The expected motion is worked out from the real window size, as that may vary. At 1440 x
        // 900 it is 36 * 320 / 1440 = 8 and -18 * 200 / 900 = -4, printed as "rel 8 -4 2" with the
        // right button held.
        printf("expect rel %x %d 2\n", (int)(36 * 320.0f / w), (int)(-18 * 200.0f / h));
        m.motion.state = SDL_BUTTON_RMASK;
        SDL_PushEvent(&m);
        push_button(SDL_BUTTON_RIGHT, false, w / 2 + 36, h / 2 - 18);
        SDL_Event q = {};
        q.type = SDL_QUIT;
        SDL_PushEvent(&q);
    });

    int rc = platform_run();
    // The mover has to finish before the summary, so that its "expect" line comes ahead of the
    // events printed below.
    mover.join();
    SDL_GetWindowSize(win, &ww, &wh);
    printf("end %d setting %d %dx%d\n", (SDL_GetWindowFlags(win) & SDL_WINDOW_FULLSCREEN) != 0,
           settings_get("fullscreen", -1), ww, wh);
    print_events();
    fflush(stdout);
    _exit(rc);
}

TEST_F(Xvfb, AltReturnRelativeMouseAndClose) {
    std::string out;
    EXPECT_EQ(run_forked(fullscreen_run, nullptr, &out), 0) << out;
    EXPECT_NE(out.find("start 1440x900 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("window closed"), std::string::npos) << out;
    EXPECT_NE(out.find("end 0 setting 0 "), std::string::npos) << out;
    EXPECT_EQ(out.find("key 1c"), std::string::npos) << out;  // Alt+Return is not a key
    // While the right button is held motion is relative, scaled to frame pixels.
    size_t e = out.find("expect ");
    ASSERT_NE(e, std::string::npos) << out;
    // The 7 skipped characters are "expect ", which leaves just the line that print_events should
    // produce.
    std::string rel = out.substr(e + 7, out.find('\n', e) - e - 7);
    // The ptr line is printed after the mover's "expect" line, so the search for the motion starts
    // behind it and cannot match the expectation itself.
    expect_in_order(out, {"ptr a0 100 2", rel, "rel 0 0 0"});
}

// The whole program in a window: the demo draws, the script's shot is read
// back by a real decoder and its quit ends the process with status 0.
TEST_F(Xvfb, DemoInAWindow) {
    std::string dir = test_tmpdir("demowindow");
    write_text(dir + "/s.txt", "0.8 shot start\n1.2 quit\n");
    std::string out;
    // A fatal error in a window waits in a message box: the timeout ends it.
    int status = run_command("DISPLAY=" + display + " timeout 60 " + binary_path("kilnbrook-tcc") + " -g " +
                                 binary_path("demo/game") + " --user-dir '" + dir + "/user' --script '" +
                                 dir + "/s.txt' --shots '" + dir + "' -- input",
                             &out);
    EXPECT_EQ(status, 0) << out;
    int w, h;
    std::vector<uint32_t> px;
    ASSERT_TRUE(png_read_back(dir + "/start.png", &w, &h, &px)) << out;
    EXPECT_GE(w, 320);
    EXPECT_GE(h, 200);
    size_t other = 0;
    for (uint32_t p : px) other += p != px[0];
    // A blank window would have no pixel unlike the first; at least a quarter must differ for the
    // shot to count as a picture.
    EXPECT_GT(other, px.size() / 4) << "the shot is not the demo's picture";
    EXPECT_EQ(run_command("pngfix '" + dir + "/start.png' >/dev/null"), 0);
}

static void window_until_signal(void *) {
    opt_headless = false;
    opt_fullscreen = 0;
    log_level = LOG_INFO;
    // The handler goes in before SDL starts: SDL installs its own SIGINT handler, which turns the
    // signal into SDL_QUIT, only where the default action is still set. The stop would then look
    // like a closed window.
    host_catch_stop_signals();
    input_init();
    platform_init();
    std::thread interrupt([] {
        // The delay gives the main loop time to start, so that the signal arrives while it is
        // running.
        usleep(200000);
        kill(getpid(), SIGINT);
    });
    int status = platform_run();
    interrupt.join();
    printf("run=%d\n", status);
    fflush(stdout);
    // The child exits with 0 whatever the loop returned. The loop's own status travels in the
    // "run=" line, where 130 is 128 plus signal number 2.
    _exit(0);
}

// Ctrl+C on a windowed game is no closed window: the loop ends with the
// status of the signal, not 0.
TEST_F(Xvfb, AStopSignalEndsTheLoopWithItsStatus) {
    std::string out;
    EXPECT_EQ(run_forked(window_until_signal, nullptr, &out), 0) << out;
    EXPECT_NE(out.find("[info] stopped by signal 2 (Interrupt)\nrun=130\n"), std::string::npos) << out;
}
