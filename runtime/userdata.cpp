// Nothing here is fatal: without a data folder the game keeps its files in
// the game copy, and every problem is a warning.
#include "runtime/userdata.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/dospath.h"
#include "runtime/log.h"
#include "runtime/pathutil.h"
#include "runtime/startup.h"

// Finds or creates the data folder, then maps the game's save folder and single user files into
// it. user_dir chooses the folder from the options and the environment and remembers either the
// path or the failure. user_data_mount builds on it: it fills an empty save folder from the game's
// own, mounts it, and then writes missing default files through that mount. The helpers leave the
// cause of a failure in errno, which the callers put into their warnings.
enum { DATA_DIR_SIZE = 1024, SAVE_PATH_SIZE = 1536, DOS_NAME_MAX = 255 };

// Empty until the folder exists; afterwards it holds the path with a closing slash, so callers
// append names directly.
static char data_dir[DATA_DIR_SIZE];

// The per-user data folder of the XDG base directories; relative values of
// XDG_DATA_HOME are invalid there and ignored.
static bool platform_data_dir(char *out, size_t size) {
    const char *xdg = getenv("XDG_DATA_HOME");
    // An absolute XDG_DATA_HOME decides the result: if its path does not fit, HOME is not tried.
    if (xdg && xdg[0] == '/') return path_format(out, size, "%s/Kilnbrook2/", xdg);
    const char *home = getenv("HOME");
    if (home && home[0]) return path_format(out, size, "%s/.local/share/Kilnbrook2/", home);
    return false;
}

// Stops at the first entry other than "." and "..".
static bool has_entry(const char *folder) {
    DIR *d = opendir(folder);
    // A folder that is missing or cannot be opened counts as having no entry.
    if (!d) return false;
    bool found = false;
    for (struct dirent *e; !found && (e = readdir(d));)
        found = strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
    closedir(d);
    return found;
}

// Moves the folder of the program's old name ("Kilnbrook" beside the new
// one) into place while the new one is still empty.
static void move_old_folder(const char *base) {
    char now[DATA_DIR_SIZE], old[DATA_DIR_SIZE + 16];
    snprintf(now, sizeof now, "%s", base);
    // Closing slashes must go first, or the search below would find the last of them and place the
    // old name inside the new folder. With "/data/Kilnbrook2/", last ends at index 5, the first 6
    // characters "/data/" are kept, and old becomes "/data/Kilnbrook".
    size_t n = strlen(now);
    while (n > 0 && (now[n - 1] == '/' || now[n - 1] == '\\')) now[--n] = 0;
    char *last = nullptr;
    for (char *p = now; *p; p++)
        if (*p == '/' || *p == '\\') last = p;
    if (!last) return;
    snprintf(old, sizeof old, "%.*sKilnbrook", (int)(last + 1 - now), now);
    if (!path_is_dir(old) || has_entry(now)) return;
    // rmdir removes nothing but an empty folder, so files that has_entry could not see make it
    // fail and stay where they are. A new folder that does not exist yet is fine. After a failure,
    // user_dir goes on and creates the new folder.
    if ((rmdir(now) != 0 && errno != ENOENT) || rename(old, now) != 0) {
        rt_log(LOG_WARN, "cannot move the old data folder %s to %s: %s", old, now, strerror(errno));
        return;
    }
    rt_log(LOG_INFO, "moved the data folder %s to %s", old, now);
}

// Why the data folder could not be made; "" while it never failed.
static char data_dir_failure[DATA_DIR_SIZE + 128];

// A folder that cannot be made is tried and warned about once.
static const char *data_dir_failed(const char *folder) {
    // errno is read before rt_log runs, which could change it. The null result lets user_dir
    // report and return in one statement.
    snprintf(data_dir_failure, sizeof data_dir_failure, "cannot create %s: %s", folder, strerror(errno));
    rt_log(LOG_WARN, "%s", data_dir_failure);
    return nullptr;
}

// The path is built in a local buffer and copied once the folder exists, so a failed attempt never
// looks like a usable folder. "--user-dir" also works in headless mode. Having no folder for lack
// of an option or a home is not recorded as a failure and is worked out again at each call.
extern "C" const char *user_dir(void) {
    if (data_dir[0]) return data_dir;
    if (data_dir_failure[0]) return nullptr;
    char base[DATA_DIR_SIZE];
    if (opt_user_dir) {
        if (!path_format(base, sizeof base, "%s/", opt_user_dir)) return data_dir_failed(opt_user_dir);
    } else {
        if (opt_headless || !platform_data_dir(base, sizeof base)) return nullptr;
        move_old_folder(base);
    }
    if (!path_mkdirs(base, 0700)) return data_dir_failed(base);
    memcpy(data_dir, base, strlen(base) + 1);
    return data_dir;
}

const char *user_dir_missing(const char *advice) {
    return data_dir_failure[0] ? data_dir_failure : advice;
}

static const char *find_base_dir(void) {
    static char dir[4096];
    ssize_t n = readlink("/proc/self/exe", dir, sizeof dir - 1);
    // readlink adds no terminator and cuts a long path silently, so a result that fills the whole
    // space is treated as cut.
    if (n <= 0 || (size_t)n >= sizeof dir - 1) return "./";
    dir[n] = 0;
    char *slash = strrchr(dir, '/');
    if (!slash) return "./";
    // Keeps the slash: "/opt/game/program" becomes "/opt/game/", ready for a relative name.
    slash[1] = 0;
    return dir;
}

extern "C" const char *platform_base_dir(void) {
    // The initializer runs once, at the first call, and later calls return the same pointer.
    static const char *dir = find_base_dir();
    return dir;
}

struct CopyState {
    const char *destination;
    int copied;
};

static bool copy_file(const char *from, const char *to) {
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = out >= 0;
    char chunk[65536];
    for (ssize_t n; ok && (n = read(in, chunk, sizeof chunk)) != 0;) {
        if (n < 0) ok = false;
        // write may take less than asked, so the rest is sent from chunk + done until the n bytes
        // are out. A result of 0 counts as a failure, which keeps the loop from spinning.
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = write(out, chunk + done, (size_t)(n - done));
            if (w <= 0) ok = false;
            done += w;
        }
    }
    // Saved before the two close calls, which could replace the cause of a failed read or write.
    int saved = errno;
    if (out >= 0 && close(out) != 0) ok = false;
    close(in);
    if (!ok) errno = saved;
    return ok;
}

// Folder-listing callback: copies one regular file of folder.
static void copy_one(CopyState *state, const char *folder, const char *name) {
    char from[SAVE_PATH_SIZE], to[SAVE_PATH_SIZE];
    struct stat st;
    bool named = path_format(from, sizeof from, "%s/%s", folder, name) &&
                 path_format(to, sizeof to, "%s/%s", state->destination, name);
    // Folders, including "." and "..", are passed over without a warning. stat follows links, so a
    // link to a regular file is copied as a file.
    if (named && (stat(from, &st) != 0 || !S_ISREG(st.st_mode))) return;
    if (named && copy_file(from, to)) {
        state->copied++;
        return;
    }
    rt_log(LOG_WARN, "cannot copy %s/%s to %s/%s: %s", folder, name, state->destination, name,
           strerror(errno));
}

static void fill_save_folder(const char *save, const char *const *save_from) {
    char source[SAVE_PATH_SIZE];
    // The list ends with a null pointer, and the first folder that exists is the one used, even if
    // it holds no files. Later ones are not merged in.
    for (int i = 0; save_from && save_from[i]; i++) {
        if (!dos_to_host(save_from[i], source, sizeof source, 1) || !path_is_dir(source)) continue;
        CopyState state = {save, 0};
        if (DIR *d = opendir(source)) {
            for (struct dirent *e; (e = readdir(d));) copy_one(&state, source, e->d_name);
            closedir(d);
        }
        rt_log(LOG_INFO, "filled %s with %d files from %s", save, state.copied, source);
        return;
    }
    rt_log(LOG_WARN, "no save directory in the game directory to fill %s from", save);
}

static bool write_whole(const char *path, const char *content) {
    FILE *f = fopen(path, "wb");
    if (!f) return false;
    size_t n = strlen(content);
    bool ok = fwrite(content, 1, n, f) == n;
    int saved = errno;
    if (fclose(f) != 0) ok = false;
    if (!ok) errno = saved;
    return ok;
}

static void write_defaults(const char *save_dir, const char *const *defaults) {
    // The list holds pairs of name and content and ends at a null name; a last name without
    // content is ignored.
    for (int i = 0; defaults && defaults[i] && defaults[i + 1]; i += 2) {
        char dos[DOS_NAME_MAX + 1], host[SAVE_PATH_SIZE];
        if (!path_format(dos, sizeof dos, "%s\\%s", save_dir, defaults[i])) {
            rt_log(LOG_WARN, "cannot write %s\\%s: %s", save_dir, defaults[i], strerror(errno));
            continue;
        }
        // A file that already exists keeps its content, so the player's changes survive the next
        // start.
        if (dos_to_host(dos, host, sizeof host, 1)) continue;
        // Gives the warning below a reason in case the lookup fails without setting errno.
        errno = ENOENT;
        if (dos_to_host(dos, host, sizeof host, 0) && write_whole(host, defaults[i + 1]))
            rt_log(LOG_INFO, "wrote %s with its initial content", host);
        else
            rt_log(LOG_WARN, "cannot write %s: %s", dos, strerror(errno));
    }
}

void user_data_mount(const char *user_dir_name, const char *save_dir, const char *const *save_from,
                     const char *const *user_files, const char *const *save_defaults) {
    if (!user_dir_name || !user_dir_name[0]) return;
    const char *data = user_dir();
    if (!data) {
        rt_log(LOG_INFO, "headless without --user-dir: the game writes into its own directory");
        return;
    }
    char u[DATA_DIR_SIZE];
    if (!path_format(u, sizeof u, "%s%s", data, user_dir_name) || !path_mkdirs(u, 0755)) {
        rt_log(LOG_WARN, "cannot create %s%s: %s; the game writes into its own directory", data,
               user_dir_name, strerror(errno));
        return;
    }
    if (save_dir && save_dir[0]) {
        char s[SAVE_PATH_SIZE];
        if (!path_format(s, sizeof s, "%s/%s", u, save_dir) || !path_mkdirs(s, 0755)) {
            rt_log(LOG_WARN, "cannot create %s/%s: %s", u, save_dir, strerror(errno));
            return;
        }
        // Filling comes before the mount, while the names in save_from are still looked up without
        // it. write_defaults comes after, so that its names under save_dir lead into the new
        // folder.
        if (!has_entry(s)) fill_save_folder(s, save_from);
        dos_mount(save_dir, s);
        write_defaults(save_dir, save_defaults);
    }
    for (int i = 0; user_files && user_files[i]; i++) {
        const char *f = user_files[i];
        // Folders in the DOS name are dropped: "A\B.DAT" is kept as "B.DAT" directly under u. Two
        // files with the same last part would therefore share one host file.
        const char *name = strrchr(f, '\\');
        name = name ? name + 1 : f;
        char t[SAVE_PATH_SIZE];
        if (path_format(t, sizeof t, "%s/%s", u, name))
            dos_mount(f, t);
        else
            rt_log(LOG_WARN, "cannot mount %s at %s/%s: the name is too long", f, u, name);
    }
}

void user_data_init(const GameModule *game) {
    user_data_mount(game->user_dir, game->save_dir, game->save_from, game->user_files,
                    game->save_defaults);
}
