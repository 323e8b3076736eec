// File and folder dialogs. The desktop's own dialog is an outside program
// (zenity, or kdialog where only that exists) started on a helper thread from
// an argument array; it prints the chosen path and ends with 0, or ends with
// 1 when cancelled. The answer lands in the dialog record under its lock,
// and the frame loop takes it from there. Without either program the record
// waits for the launcher's own path entry, so nobody is left without a way to
// name a folder.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "frontend/launcher_core.h"
#include "frontend/net.h"
#include "runtime/log.h"
#include "runtime/pathutil.h"


struct DialogState {
    pthread_mutex_t lock;
    bool open;
    bool answered;
    bool chosen;
    int kind;
    char path[DIALOG_PATH_SIZE];
    bool entry;  // no dialog program: the launcher's own entry answers
    pid_t tool;  // the dialog program while it runs
};
static DialogState dialog = {PTHREAD_MUTEX_INITIALIZER, false, false, false, 0, "", false, 0};
static unsigned long parent_window;

enum { TOOL_ARGS = 8, TOOL_PATH = 4096 };

// The helper thread's argument list, built on the main thread before it starts.
static struct {
    char program[TOOL_PATH];
    char filter[160];
    char attach[40];
    const char *args[TOOL_ARGS];
} tool;

struct DialogFilter {
    const char *name;
    const char *patterns[4];
};

static const DialogFilter *filter_of(int kind) {
    static const DialogFilter ds = {"Nintendo DS", {"nds"}};
    static const DialogFilter soundfont = {"SoundFont", {"sf2", "SF2"}};
    static const DialogFilter maps = {"Die Hollmer II", {"swd", "wld", "SWD", "WLD"}};
    if (kind == JOB_INSTALL) return nullptr;
    if (kind == JOB_DS_IMPORT) return &ds;
    if (kind == JOB_SOUNDFONT_IMPORT) return &soundfont;
    return &maps;
}

// "NAME | *.a *.b" for zenity, "NAME (*.a *.b)" for kdialog.
static void filter_text(const DialogFilter *f, bool zenity, char *out, size_t size) {
    int n = snprintf(out, size, zenity ? "%s |" : "%s (", f->name);
    for (int i = 0; i < 4 && f->patterns[i]; i++)
        n += snprintf(out + n, size - n, "%s*.%s", !zenity && i == 0 ? "" : " ", f->patterns[i]);
    if (!zenity) snprintf(out + n, size - n, ")");
}

// The program's path on PATH, searching only absolute folders.
static bool find_program(const char *name, char *out, size_t size) {
    const char *path = getenv("PATH");
    for (const char *p = path ? path : ""; *p;) {
        size_t n = strcspn(p, ":");
        if (n && p[0] == '/' && path_format(out, size, "%.*s/%s", (int)n, p, name)) {
            struct stat st;
            if (stat(out, &st) == 0 && S_ISREG(st.st_mode) && access(out, X_OK) == 0) return true;
        }
        p += n;
        if (*p == ':') p++;
    }
    return false;
}

// Fills tool for the dialog of this kind; false when neither program exists.
static bool prepare_tool(int kind) {
    int n = 0;
    const DialogFilter *f = filter_of(kind);
    if (find_program("zenity", tool.program, sizeof tool.program)) {
        tool.args[n++] = "zenity";
        tool.args[n++] = "--file-selection";
        if (!f) tool.args[n++] = "--directory";
        if (f) {
            snprintf(tool.filter, sizeof tool.filter, "--file-filter=");
            filter_text(f, true, tool.filter + strlen(tool.filter), sizeof tool.filter - strlen(tool.filter));
            tool.args[n++] = tool.filter;
        }
        if (parent_window) {
            snprintf(tool.attach, sizeof tool.attach, "--attach=%lu", parent_window);
            tool.args[n++] = tool.attach;
        }
    } else if (find_program("kdialog", tool.program, sizeof tool.program)) {
        tool.args[n++] = "kdialog";
        if (parent_window) {
            snprintf(tool.attach, sizeof tool.attach, "%lu", parent_window);
            tool.args[n++] = "--attach";
            tool.args[n++] = tool.attach;
        }
        if (!f) {
            tool.args[n++] = "--getexistingdirectory";
        } else {
            // The start folder comes before the filter; empty leaves it to kdialog.
            tool.args[n++] = "--getopenfilename";
            tool.args[n++] = "";
            filter_text(f, false, tool.filter, sizeof tool.filter);
            tool.args[n++] = tool.filter;
        }
    } else {
        return false;
    }
    tool.args[n] = nullptr;
    return true;
}

// Stores an answer: path chosen, or none (cancelled, or failed with why).
static void answer(const char *path, const char *why) {
    pthread_mutex_lock(&dialog.lock);
    if (why) rt_log(LOG_WARN, "the dialog failed: %s", why);
    dialog.chosen = false;
    if (path && path[0]) {
        if (strlen(path) < sizeof dialog.path) {
            memcpy(dialog.path, path, strlen(path) + 1);
            dialog.chosen = true;
        } else {
            // A cut path would name another file or folder.
            rt_log(LOG_WARN, "the dialog failed: the chosen path is longer than %d bytes",
                   DIALOG_PATH_SIZE - 1);
        }
    }
    dialog.answered = true;
    pthread_mutex_unlock(&dialog.lock);
}

void dialog_answer(const char *const *files) {
    if (!files) answer(nullptr, "no answer");
    else answer(files[0], nullptr);
}

static int spawn_tool(int out_fd, pid_t *pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    // Desktop toolkits chatter on standard error; the log gets the verdict.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int err = net_spawnp(pid, tool.program, &actions, tool.args);
    posix_spawn_file_actions_destroy(&actions);
    return err;
}

static void *dialog_thread(void *) {
    const char *name = tool.args[0];
    char why[200];
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        snprintf(why, sizeof why, "%s: %s", name, strerror(errno));
        answer(nullptr, why);
        return nullptr;
    }
    pid_t pid;
    if (int err = spawn_tool(p[1], &pid)) {
        close(p[0]);
        close(p[1]);
        snprintf(why, sizeof why, "%s: %s", name, strerror(err));
        answer(nullptr, why);
        return nullptr;
    }
    close(p[1]);
    pthread_mutex_lock(&dialog.lock);
    dialog.tool = pid;
    pthread_mutex_unlock(&dialog.lock);

    // One more byte than a path may have, so an over-long answer shows as one.
    static char text[DIALOG_PATH_SIZE + 2];
    size_t len = 0;
    for (char chunk[4096];;) {
        ssize_t n = read(p[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t take = (size_t)n < sizeof text - 1 - len ? (size_t)n : sizeof text - 1 - len;
        memcpy(text + len, chunk, take);
        len += take;
    }
    close(p[0]);
    text[len] = 0;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pthread_mutex_lock(&dialog.lock);
    dialog.tool = 0;
    pthread_mutex_unlock(&dialog.lock);

    if (len && text[len - 1] == '\n') text[--len] = 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        answer(text, nullptr);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 1) {
        answer(nullptr, nullptr);
    } else {
        if (WIFSIGNALED(status)) snprintf(why, sizeof why, "%s was ended by signal %d", name, WTERMSIG(status));
        else snprintf(why, sizeof why, "%s exited with status %d", name, WEXITSTATUS(status));
        answer(nullptr, why);
    }
    return nullptr;
}

void open_dialog(int kind) {
    pthread_mutex_lock(&dialog.lock);
    dialog.open = true;
    dialog.answered = false;
    dialog.chosen = false;
    dialog.entry = false;
    dialog.kind = kind;
    char scripted[DIALOG_PATH_SIZE];
    if (script_take_answer(scripted, sizeof scripted)) {
        memcpy(dialog.path, scripted, sizeof scripted);
        dialog.answered = true;
        dialog.chosen = true;
        pthread_mutex_unlock(&dialog.lock);
        return;
    }
    bool found = prepare_tool(kind);
    if (!found) {
        dialog.entry = true;
        rt_log(LOG_INFO, "launcher: neither zenity nor kdialog is on PATH; the path is typed in");
    }
    pthread_mutex_unlock(&dialog.lock);
    if (!found) return;
    pthread_t thread;
    if (int err = pthread_create(&thread, nullptr, dialog_thread, nullptr)) fatal("cannot start a thread: %s", strerror(err));
    pthread_detach(thread);
}

bool dialog_is_open(void) {
    pthread_mutex_lock(&dialog.lock);
    bool open = dialog.open;
    pthread_mutex_unlock(&dialog.lock);
    return open;
}

bool dialog_needs_entry(int *kind) {
    pthread_mutex_lock(&dialog.lock);
    bool waiting = dialog.open && dialog.entry && !dialog.answered;
    if (kind) *kind = dialog.kind;
    pthread_mutex_unlock(&dialog.lock);
    return waiting;
}

void dialog_enter(const char *path) {
    if (!dialog_needs_entry(nullptr)) return;
    answer(path, nullptr);
}

bool dialog_take(int *kind, char *path) {
    pthread_mutex_lock(&dialog.lock);
    bool taken = dialog.open && dialog.answered;
    bool chosen = taken && dialog.chosen;
    if (taken) dialog.open = false;
    if (chosen) {
        *kind = dialog.kind;
        memcpy(path, dialog.path, sizeof dialog.path);
    }
    pthread_mutex_unlock(&dialog.lock);
    return chosen;
}

void dialog_parent(unsigned long x11_window) { parent_window = x11_window; }

void dialog_shutdown(void) {
    pthread_mutex_lock(&dialog.lock);
    if (dialog.tool > 0) kill(dialog.tool, SIGTERM);
    pthread_mutex_unlock(&dialog.lock);
}
