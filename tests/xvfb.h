// A virtual X display for window tests, and SDL events pushed into the
// game window as the host would deliver them.
#ifndef KLB_TESTS_XVFB_H
#define KLB_TESTS_XVFB_H

#include <SDL.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "devices/input.h"
#include "tests/testutil.h"

// Running and not a zombie (an orphan's reaper may be slow to collect it).
static inline bool xvfb_alive(int pid) {
    if (kill(pid, 0) != 0) return false;
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

// Starts Xvfb on a free display (1440 x 900); its pid, or 0 without Xvfb.
// An Xvfb that never reports its display leaves *display empty, and is ended.
static inline int xvfb_start(std::string *display) {
    display->clear();
    if (run_command("command -v Xvfb >/dev/null") != 0) return 0;
    std::string dir = test_tmpdir("xvfb");
    std::string out;
    // -displayfd picks a free display number and reports it when ready.
    run_command("Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp 3>'" + dir +
                    "/display' >/dev/null 2>&1 & echo $!",
                &out);
    int pid = atoi(out.c_str());
    for (int i = 0; i < 500 && pid > 0 && xvfb_alive(pid); i++) {
        std::string n = read_text(dir + "/display");
        if (!n.empty() && n.back() == '\n') {
            *display = ":" + n.substr(0, n.size() - 1);
            return pid;
        }
        usleep(10000);
    }
    if (pid > 0) kill(pid, SIGTERM);
    return pid > 0 ? pid : -1;
}

// A window test skips only without the Xvfb program; an installed one whose
// display does not come up is a broken display stack, and fails.
#define XVFB_REQUIRE(pid, display)                                                        \
    do {                                                                                  \
        if ((pid) == 0) GTEST_SKIP() << "no Xvfb";                                        \
        ASSERT_FALSE((display).empty()) << "Xvfb is installed but its display did not come up"; \
    } while (0)

// A test suite that shares one Xvfb server, started for the suite and ended
// after it; each test first requires its display.
template <class Base = testing::Test>
class XvfbSuite : public Base {
protected:
    static inline int pid;
    static inline std::string display;
    static void SetUpTestSuite() { pid = xvfb_start(&display); }
    static void TearDownTestSuite() {
        if (pid > 0) kill(pid, SIGTERM);
    }
    void SetUp() override { XVFB_REQUIRE(pid, display); }
};

static inline SDL_Window *the_window(void) { return SDL_GetWindowFromID(1); }

static inline void push_key(SDL_Scancode sc, bool down, Uint16 mod = 0, bool repeat = false) {
    SDL_Event e = {};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = SDL_GetWindowID(the_window());
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat;
    e.key.keysym.scancode = sc;
    e.key.keysym.mod = mod;
    SDL_PushEvent(&e);
}

static inline void push_button(int button, bool down, int x, int y) {
    SDL_Event e = {};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = SDL_GetWindowID(the_window());
    e.button.button = (Uint8)button;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.x = x;
    e.button.y = y;
    SDL_PushEvent(&e);
}

static inline void print_events(void) {
    for (InputEvent ev; input_take_event(&ev);)
        printf("%s %x %d %d\n", ev.kind == EV_KEY ? "key" : ev.kind == EV_POINTER ? "ptr" : "rel", ev.a,
               ev.b, ev.c);
    printf("wheel %d\n", input_take_wheel());
}

#endif
