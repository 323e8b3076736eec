// What an idle launcher costs: the program started without a game on an Xvfb
// display, left alone on the welcome page (a fresh data folder) and on the
// main page (the demo copied in), its processor time and the X server's
// sampled over ten seconds after two to settle. Exit status 1 when the
// launcher takes 2 % of a core or more on either page.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/testutil.h"
#include "tests/xvfb.h"

// User and system time of a process in seconds.
static double cpu_seconds(int pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return -1;
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state (3) ... utime (14), stime (15).
    if (sscanf(stat.c_str() + at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

struct Sample {
    double launcher, server;  // per cent of one core
};

static Sample idle(const std::string &display, int server, const std::string &user) {
    std::string out;
    run_command("DISPLAY=" + display + " " + binary_path("kilnbrook-tcc") + " --user-dir '" + user +
                    "' >/dev/null 2>&1 & echo $!",
                &out);
    int pid = atoi(out.c_str());
    sleep(2);
    double l0 = cpu_seconds(pid), s0 = cpu_seconds(server);
    sleep(10);
    double l1 = cpu_seconds(pid), s1 = cpu_seconds(server);
    kill(pid, SIGTERM);
    return {(l1 - l0) * 10, (s1 - s0) * 10};
}

int main(void) {
    std::string display;
    int server = xvfb_start(&display);
    if (display.empty()) {
        fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    std::string welcome = test_tmpdir("idlewelcome"), main_page = test_tmpdir("idlemain");
    run_command(binary_path("kilnbrook-tcc") + " --user-dir '" + main_page + "' --install " +
                binary_path("demo/game") + " >/dev/null");
    Sample w = idle(display, server, welcome), m = idle(display, server, main_page);
    printf("idle launcher, %% of one core over 10 s:\n");
    printf("  %-14s launcher %5.2f  X server %5.2f\n", "welcome page", w.launcher, w.server);
    printf("  %-14s launcher %5.2f  X server %5.2f\n", "main page", m.launcher, m.server);
    kill(server, SIGTERM);
    return w.launcher < 2 && m.launcher < 2 ? 0 : 1;
}
