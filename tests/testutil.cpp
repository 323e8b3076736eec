/*
 * Gives tests temporary folders, whole-file reading and writing, child processes and a way to
 * watch a fatal error without ending the program. Folders are listed in g_tmpdirs and removed
 * together at exit through run_command. catch_rc_fatal swaps the global handler for one that
 * stores the message and jumps back, so calls must not nest.
 */
#include "tests/testutil.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "recomp/util.h"

static std::vector<std::string> g_tmpdirs;

static void remove_tmpdirs() {
    for (auto &d : g_tmpdirs) run_command("rm -rf '" + d + "'");
}

std::string test_tmpdir(const char *tag) {
    std::string tmpl = std::string("/tmp/klbtest-") + tag + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) abort();
    // Registered once, with the first folder.
    if (g_tmpdirs.empty()) atexit(remove_tmpdirs);
    g_tmpdirs.push_back(buf.data());
    return buf.data();
}

std::string source_path(const char *rel) { return std::string(KLB_SOURCE_DIR) + "/" + rel; }
std::string binary_path(const char *rel) { return std::string(KLB_BINARY_DIR) + "/" + rel; }

void write_text(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

std::string read_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> read_lines(const std::string &path) {
    std::vector<std::string> lines;
    std::string text = read_text(path);
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    return lines;
}

static jmp_buf g_fatal_jmp;
static std::string g_fatal_msg;

static void catching_handler(const char *message) {
    g_fatal_msg = message;
    longjmp(g_fatal_jmp, 1);
}

std::string catch_rc_fatal(void (*fn)(void *), void *arg) {
    RcFatalHandler old = rc_fatal_handler;
    rc_fatal_handler = catching_handler;
    g_fatal_msg.clear();
    // setjmp returns 0 at first and 1 after the handler's jump; both ways lead to restoring the
    // old handler. The jump runs no destructors in fn.
    if (!setjmp(g_fatal_jmp)) fn(arg);
    rc_fatal_handler = old;
    return g_fatal_msg;
}

int run_command(const std::string &cmd, std::string *out) {
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    int st = pclose(p);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int run_forked(void (*fn)(void *), void *arg, std::string *out) {
    int fds[2];
    if (pipe(fds) != 0) abort();
    // Text still buffered at the fork would be printed by both processes.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) abort();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[1]);
        fn(arg);
        fflush(stdout);
        // _exit skips the exit handlers, so the child does not delete the parent's temporary
        // folders.
        _exit(0);
    }
    // While the parent holds a write end, its read loop would never see the end.
    close(fds[1]);
    std::string text;
    char buf[4096];
    // Reads before waiting, since a child facing a full pipe would never exit.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, (size_t)n);
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}
