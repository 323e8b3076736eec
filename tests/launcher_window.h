// The launcher window in a test program: a forked child that runs it over
// its own data folder on SDL's dummy video driver and reports lines back,
// the passes of its frame loop, typed text, the demo game installed, and
// the game's IFF pictures for its backdrops.
#ifndef KLB_TESTS_LAUNCHER_WINDOW_H
#define KLB_TESTS_LAUNCHER_WINDOW_H

#include <SDL.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/launcher.h"
#include "runtime/install.h"
#include "runtime/module_tcc.h"
#include "runtime/startup.h"
#include "runtime/userdata.h"
#include "tests/testutil.h"

// Lines the child reports start with "@ "; the rest is its log.
static inline std::vector<std::string> reports(const std::string &out) {
    std::vector<std::string> r;
    for (size_t at = 0; (at = out.find("@ ", at)) != std::string::npos;) {
        if (at > 0 && out[at - 1] != '\n') {
            at += 2;
            continue;
        }
        size_t end = out.find('\n', at);
        r.push_back(out.substr(at + 2, end - at - 2));
        at = end;
    }
    return r;
}

static inline void report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static inline void report(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    printf("@ ");
    vprintf(fmt, ap);
    printf("\n");
    va_end(ap);
    fflush(stdout);
}

// A fresh data folder for this process.
static inline void use_data_folder(const std::string &dir) {
    static std::string kept;
    kept = dir;
    opt_user_dir = kept.c_str();
}

static inline std::string kilnbrook(void) { return binary_path("kilnbrook-tcc"); }
static inline std::string demo_game(void) { return binary_path("demo/game"); }

// The demo's configuration beside the test program, where the copy looks
// for configurations; written whole and renamed, as other test processes
// may be reading it.
static inline void demo_config(void) {
    std::string dir = std::string(platform_base_dir()) + "tcc/config";
    std::string want = read_text(binary_path("tcc/config/demo.json"));
    ASSERT_FALSE(want.empty());
    if (read_text(dir + "/demo.json") == want) return;
    run_command("mkdir -p '" + dir + "'");
    std::string tmp = dir + "/.demo-" + std::to_string(getpid());
    write_text(tmp, want);
    ASSERT_EQ(rename(tmp.c_str(), (dir + "/demo.json").c_str()), 0);
}

// The launcher over a fresh data folder, on SDL's dummy video driver, with
// no dialog program on PATH (the launcher's own entry answers). PATH is
// only the folder bin (a new empty one when not given), where a test puts
// the stand-ins and tools it wants found.
static inline void start_launcher(const std::string &dir, const char *phone = nullptr, const std::string &bin = "") {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    if (phone)
        setenv("KLB_PHONE", phone, 1);
    else
        unsetenv("KLB_PHONE");
    static std::string path;
    path = bin.empty() ? test_tmpdir("lpath") : bin;
    setenv("PATH", path.c_str(), 1);
    use_data_folder(dir);
    static std::string program;
    program = kilnbrook();
    module_child_program = program.c_str();
    static char *argv[] = {(char *)"kilnbrook-tcc", (char *)"--user-dir", (char *)opt_user_dir, nullptr};
    launcher_start(3, argv);
}

// One pass without the wait for events.
static inline void pass(void) {
    launcher.had_input = true;
    launcher_pass();
}

static inline bool pass_until(bool (*done)(void), double seconds) {
    for (int i = 0; i < seconds * 200; i++) {
        if (done()) return true;
        pass();
        usleep(5000);
    }
    return done();
}

static inline void type(const std::string &text) {
    for (size_t at = 0; at < text.size(); at += 20) {
        SDL_Event e = {};
        e.type = SDL_TEXTINPUT;
        e.text.windowID = SDL_GetWindowID(ui_window());
        snprintf(e.text.text, sizeof e.text.text, "%s", text.substr(at, 20).c_str());
        SDL_PushEvent(&e);
    }
    pass();
}

static inline bool window_hidden(void) { return (SDL_GetWindowFlags(ui_window()) & SDL_WINDOW_HIDDEN) != 0; }

// Only the demo's copy in the data folder: the launcher starts on its main page.
static inline void demo_copied(void) {
    char message[4400];
    if (module_install(demo_game().c_str(), nullptr, message, sizeof message) != 0) {
        report("install failed: %s", message);
        _exit(1);
    }
}

// Copies and translates the demo before the launcher starts.
static inline void demo_installed(void) {
    static std::string program;
    program = kilnbrook();
    module_child_program = program.c_str();
    char message[4400];
    if (module_install(demo_game().c_str(), nullptr, message, sizeof message) != 0) {
        report("install failed: %s", message);
        _exit(1);
    }
    std::string gen = std::string(opt_user_dir) + "/gen";
    if (!module_translate(module_installed_dir(), gen.c_str(), message, sizeof message)) {
        report("translate failed: %s", message);
        _exit(1);
    }
}

// A plain 8-bit PBM picture: colour 1 everywhere but a band of colour 2.
static inline std::string picture(int w, int h, uint32_t c1, uint32_t c2) {
    auto be16 = [](std::string &s, int v) {
        s += (char)(v >> 8);
        s += (char)v;
    };
    auto chunk = [](const char *id, const std::string &body) {
        std::string s(id, 4);
        uint32_t n = (uint32_t)body.size();
        for (int i = 3; i >= 0; i--) s += (char)(n >> (8 * i));
        s += body;
        if (n & 1) s += '\0';
        return s;
    };
    std::string bmhd;
    be16(bmhd, w), be16(bmhd, h), be16(bmhd, 0), be16(bmhd, 0);
    bmhd += std::string("\x08\x00\x00\x00", 4);
    be16(bmhd, 0);
    bmhd += "\x01\x01";
    be16(bmhd, w), be16(bmhd, h);
    std::string cmap(3 * 256, '\0');
    for (int i = 0; i < 3; i++) {
        cmap[3 + i] = (char)(c1 >> (16 - 8 * i));
        cmap[6 + i] = (char)(c2 >> (16 - 8 * i));
    }
    std::string body;
    int row = (w + 1) & ~1;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < row; x++) body += (char)(y > h / 3 && y < h / 2 ? 2 : 1);
    std::string form = "PBM " + chunk("BMHD", bmhd) + chunk("CMAP", cmap) + chunk("BODY", body);
    return chunk("FORM", form);
}

#endif
