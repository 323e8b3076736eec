// Installation copies into "game.new", then swaps it in through "game.old",
// so the previous copy stays usable until the new one is complete.
#include "runtime/install.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "recomp/json.h"
#include "recomp/recomp.h"
#include "recomp/sha256.h"
#include "recomp/util.h"
#include "runtime/log.h"
#include "runtime/userdata.h"

// One item of a game folder, relative to its root. A missing item ends the installation when it is
// required and is skipped otherwise.
struct WantedItem {
    const char *path;
    bool required;
};

// The copy gets these spellings whatever case the source uses. install_locked creates one parent
// level, so a path may hold at most one slash, and resolve_wanted has room for 63 characters.
static const WantedItem wanted[] = {
    {"H2.EXE", true}, {"SETUP.INI", false}, {"DATA", true},   {"GFX", true},
    {"DRIVERS", true}, {"SAVE", false},     {"WORLDS", false}, {"__support/save", false},
};
enum { WANTED = sizeof wanted / sizeof wanted[0] };

static int cmp_name(const void *a, const void *b) {
    return strcmp(*(char *const *)a, *(char *const *)b);
}

// Hashes the executable and looks for the configuration that names this hash. digest needs 65
// bytes and is filled even when no configuration matches, so that the caller can show it;
// config_name is written only on success.
bool supported(const char *exe_path, char *config_name, size_t name_size, char *digest) {
    char *data;
    size_t size;
    if (!read_file(exe_path, &data, &size)) return false;
    sha256_hex(data, size, digest);
    free(data);

    char folder[1100];
    // No separator is added after the base folder, so platform_base_dir has to end with one.
    snprintf(folder, sizeof folder, "%stcc/config", platform_base_dir());
    DIR *d = opendir(folder);
    if (!d) return false;
    char **names = nullptr;
    size_t n = 0;
    for (struct dirent *e; (e = readdir(d));) {
        size_t len = strlen(e->d_name);
        // The length test comes first: it keeps the subtraction from going below zero and also
        // drops a file named just ".json".
        if (len <= 5 || strcmp(e->d_name + len - 5, ".json")) continue;
        names = (char **)xrealloc(names, (n + 1) * sizeof(char *));
        names[n++] = xstrdup(e->d_name);
    }
    closedir(d);
    // The same choice the translation makes: names in byte order, the parsed
    // "sha256" member compared exactly.
    qsort(names, n, sizeof(char *), cmp_name);
    bool found = false;
    // The first match wins, so of two configurations with the same hash "a.json" is taken before
    // "b.json". An unreadable one is passed over.
    for (size_t i = 0; i < n && !found; i++) {
        char path[1400], *text;
        size_t len;
        snprintf(path, sizeof path, "%s/%s", folder, names[i]);
        if (!read_file(path, &text, &len)) continue;
        char msg[200];
        JsonValue *config = json_parse(text, msg, sizeof msg);
        free(text);
        JsonValue *sha = json_get(config, "sha256");
        if (sha && sha->kind == JSON_STRING && !strcmp(sha->str, digest)) {
            snprintf(config_name, name_size, "%s", names[i]);
            found = true;
        }
        json_free(config);
    }
    for (size_t i = 0; i < n; i++) free(names[i]);
    free(names);
    return found;
}

// Held by an installation from its first step to its last, on the data
// folder itself; -1 when another one holds it (in this process too: each
// call opens the folder anew).
static int installation_lock(const char *base) {
    // Close-on-exec keeps a child process from inheriting the descriptor and with it the lock. The
    // kernel drops the lock when the descriptor closes, so a killed installation leaves none
    // behind.
    int fd = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A game.new that no installation is writing is what an interrupted one left.
static void clear_stale_copy(const char *base, const char *dir) {
    char fresh[1200];
    struct stat st;
    snprintf(fresh, sizeof fresh, "%s.new", dir);
    // Looked at before locking, so that an ordinary lookup with nothing to clear takes no lock.
    if (lstat(fresh, &st) != 0) return;
    // The lock tells a dead copy from a live one: when it is held, another installation may be
    // writing game.new, which must then stay.
    int lock = installation_lock(base);
    if (lock < 0) return;
    remove_tree(fresh);
    rt_log(LOG_INFO, "install: removed %s, the remains of an interrupted installation", fresh);
    close(lock);
}

// Gives the path where the copy belongs, after repairing what an interrupted installation left;
// the folder itself may not exist. The result is a static buffer that the next call rewrites, and
// null means there is no data folder.
const char *module_installed_dir(void) {
    static char dir[1100];
    const char *base = user_dir();
    if (!base || !*base) return nullptr;
    snprintf(dir, sizeof dir, "%sgame", base);
    clear_stale_copy(base, dir);
    // A stop between the two renames of an installation leaves the previous
    // copy only as game.old: it is put back before anyone looks for the copy,
    // and before a new installation would clear game.old away.
    char old[1200];
    struct stat st;
    snprintf(old, sizeof old, "%s.old", dir);
    // errno has to be read before the second lstat can change it. Only a folder that is really
    // absent is replaced, not one that merely cannot be examined.
    if (lstat(dir, &st) != 0 && errno == ENOENT && lstat(old, &st) == 0 && rename(old, dir) == 0)
        rt_log(LOG_INFO, "install: %s is back from an interrupted installation", dir);
    return dir;
}

// True only when the executable is present and a configuration matches its hash; a copy whose
// configuration was taken away no longer counts.
bool module_installed(char *config_name, size_t name_size) {
    const char *dir = module_installed_dir();
    if (!dir) return false;
    char *exe = find_file(dir, "H2.EXE");
    if (!exe) return false;
    char digest[65];
    bool ok = supported(exe, config_name, name_size, digest);
    free(exe);
    return ok;
}

// Asks only for the executable, not for a matching configuration.
const char *module_game_dir(void) {
    const char *dir = module_installed_dir();
    char *exe = dir ? find_file(dir, "H2.EXE") : nullptr;
    if (!exe)
        fatal("there is no game to play yet: start Kilnbrook II without options to choose your "
              "Hollmer II folder, or give --install DIR, or play a folder with -g DIR");
    free(exe);
    return dir;
}

// ---- trees --------------------------------------------------------------

// Symbolic links are removed as links: removal never follows one.
void remove_tree(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path);
        return;
    }
    DIR *d = opendir(path);
    // Nothing is reported from here. Whatever cannot be deleted makes the rmdir below fail, and
    // install_locked notices a leftover game.new when its mkdir fails.
    if (d) {
        for (struct dirent *e; (e = readdir(d));) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            char child[4096];
            // A path too long for the buffer is skipped, because its truncated form could name
            // something else.
            if (snprintf(child, sizeof child, "%s/%s", path, e->d_name) < (int)sizeof child)
                remove_tree(child);
        }
        closedir(d);
    }
    rmdir(path);
}

// Keeps the first error; later ones are ignored. fmt needs two %s, the path and then the error
// text.
static void copy_fail(CopyState *s, const char *fmt, const char *path, int err) {
    if (s->failed) return;
    s->failed = true;
    snprintf(s->message, sizeof s->message, fmt, path, strerror(err));
}

static bool copy_file(CopyState *s, const char *from, const char *to) {
    int in = open(from, O_RDONLY | O_CLOEXEC);
    int out = in < 0 ? -1 : open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Saved at once, since later calls may change errno; it matters only if one of the opens
    // failed.
    int err = errno;
    uint64_t copied = 0;
    bool ok = in >= 0 && out >= 0;
    char buf[65536];
    while (ok) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0 || write(out, buf, (size_t)n) != n) {
            err = errno ? errno : EIO;
            ok = false;
            break;
        }
        copied += (uint64_t)n;
    }
    // Some file systems report a failed write only on close, so the file counts as copied after
    // that. An earlier error is kept.
    if (out >= 0 && close(out) != 0 && ok) {
        err = errno;
        ok = false;
    }
    if (in >= 0) close(in);
    if (!ok) {
        copy_fail(s, "cannot copy %s: %s", from, err);
        return false;
    }
    s->bytes += copied;
    s->files++;
    // Derived from the running byte total, so rounding does not add up: three files of 1,000 bytes
    // show 2 KiB, where dividing each would show 0.
    if (s->progress) s->progress->done = (int)(s->bytes / 1024);
    return true;
}

// Works with copy_tree as a recursion: folders go back there, files to copy_file.
static bool copy_entry(CopyState *s, const char *from, const char *to) {
    struct stat st;
    if (lstat(from, &st) != 0) {
        copy_fail(s, "cannot read %s: %s", from, errno);
        return false;
    }
    if (S_ISREG(st.st_mode)) return copy_file(s, from, to);
    if (S_ISDIR(st.st_mode)) return copy_tree(s, from, to);
    return true;  // links, devices and the like are not part of a game copy
}

bool copy_tree(CopyState *s, const char *source, const char *destination) {
    // An existing folder is accepted and copied into.
    if (mkdir(destination, 0755) != 0 && errno != EEXIST) {
        copy_fail(s, "cannot create %s: %s", destination, errno);
        return false;
    }
    DIR *d = opendir(source);
    if (!d) {
        copy_fail(s, "cannot read %s: %s", source, errno);
        return false;
    }
    errno = 0;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // therefore cleared before each call, as copying an entry may have set it.
    for (struct dirent *e; !s->failed && (e = readdir(d)); errno = 0) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        char from[4096], to[4096];
        snprintf(from, sizeof from, "%s/%s", source, e->d_name);
        snprintf(to, sizeof to, "%s/%s", destination, e->d_name);
        copy_entry(s, from, to);
    }
    // Has to come before closedir, which may change errno.
    if (!s->failed && errno) copy_fail(s, "cannot read %s: %s", source, errno);
    closedir(d);
    return !s->failed;
}

// Counts by the same rules as copy_entry, so links add nothing. Unreadable entries count as 0,
// since the sum only feeds the progress display and the copy itself reports the error.
static uint64_t measure_entry(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return (uint64_t)st.st_size;
    if (!S_ISDIR(st.st_mode)) return 0;
    uint64_t total = 0;
    DIR *d = opendir(path);
    if (!d) return 0;
    for (struct dirent *e; (e = readdir(d));) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        char child[4096];
        snprintf(child, sizeof child, "%s/%s", path, e->d_name);
        total += measure_entry(child);
    }
    closedir(d);
    return total;
}

// Walks a "/"-separated path one component at a time, ignoring case.
static char *resolve_wanted(const char *source, const char *rel) {
    // Each step frees the folder it came from, and the caller frees the result. For
    // "__support/save" it finds "__support" in the source, then "save" inside that; a missing
    // component gives null.
    char *at = xstrdup(source);
    // strtok_r writes into its input, so the constant path is copied first.
    char parts[64];
    snprintf(parts, sizeof parts, "%s", rel);
    for (char *save, *c = strtok_r(parts, "/", &save); c; c = strtok_r(nullptr, "/", &save)) {
        char *next = find_file(at, c);
        free(at);
        if (!next) return nullptr;
        at = next;
    }
    return at;
}

static uint64_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

static int install_locked(const char *source, const char *dest, JobProgress *progress, char *message,
                          size_t size);

int module_install(const char *source, JobProgress *progress, char *message, size_t size) {
    // Has to come before the lock is taken: clear_stale_copy locks through a descriptor of its own
    // and would be refused by ours, even in the same process.
    const char *dest = module_installed_dir();
    if (!dest) {
        snprintf(message, size, "no data folder to copy the game into: %s",
                 user_dir_missing("give --user-dir DIR"));
        return IMPORT_COPY_FAILED;
    }
    int lock = installation_lock(user_dir());
    if (lock < 0) {
        snprintf(message, size, "cannot copy the game into %s: another copy into it is running", dest);
        return IMPORT_COPY_FAILED;
    }
    int result = install_locked(source, dest, progress, message, size);
    // Closing here releases the lock for every way out of install_locked.
    close(lock);
    return result;
}

static int install_locked(const char *source, const char *dest, JobProgress *progress, char *message,
                          size_t size) {
    char *exe = find_file(source, "H2.EXE");
    if (!exe) {
        snprintf(message, size, "there is no H2.EXE in %s; choose the folder Die Hollmer II is installed in",
                 source);
        return IMPORT_NO_GAME_EXE;
    }
    // digest gets a value here because supported leaves it untouched when the file cannot be read,
    // and the message below prints it.
    char config[256], digest[65] = "";
    bool ok = supported(exe, config, sizeof config, digest);
    free(exe);
    if (!ok) {
        // No configuration ships: the owner of an edition has to bring one.
        snprintf(message, size,
                 "this build of Kilnbrook II has no version configuration for the H2.EXE in %s (sha256 %s): "
                 "configurations go into %stcc/config; " RECOMP_CONFIG_FORMAT,
                 source, digest, platform_base_dir());
        return IMPORT_UNKNOWN_GAME_EXE;
    }
    rt_log(LOG_INFO, "install: %s holds the version of config %s", source, config);

    // Starts out null so that the frees at the end also work for items the loop did not reach.
    char *found[WANTED] = {};
    int result = 0;
    // Everything is looked up before the disk is changed, so choosing a wrong folder leaves the
    // previous copy alone.
    for (int i = 0; i < WANTED && !result; i++) {
        found[i] = resolve_wanted(source, wanted[i].path);
        if (!found[i] && wanted[i].required) {
            snprintf(message, size, "%s has no %s; choose the folder Die Hollmer II is installed in", source,
                     wanted[i].path);
            result = IMPORT_MISSING_GAME_FILES;
        }
    }
    char fresh[1200], old[1200];
    snprintf(fresh, sizeof fresh, "%s.new", dest);
    snprintf(old, sizeof old, "%s.old", dest);
    // Static because of its large message buffer. The installation lock keeps it to one user at a
    // time, and each run resets it.
    static CopyState state;
    if (!result) {
        remove_tree(fresh);
        // Only a leftover by now: module_installed_dir has put game.old back if game was missing.
        remove_tree(old);
        uint64_t start = now_ms();
        state = CopyState{};
        state.progress = progress;
        if (progress) {
            uint64_t total = 0;
            for (int i = 0; i < WANTED; i++)
                if (found[i]) total += measure_entry(found[i]);
            // In KiB, the unit copy_file reports in.
            progress->total = (int)(total / 1024);
        }
        // An existing folder is a failure here, so old remains cannot mix with the new files. The
        // failed flag then keeps the loop below from running.
        if (mkdir(fresh, 0755) != 0) copy_fail(&state, "cannot create %s: %s", fresh, errno);
        for (int i = 0; i < WANTED && !state.failed; i++) {
            if (!found[i]) continue;
            char target[1400];
            snprintf(target, sizeof target, "%s/%s", fresh, wanted[i].path);
            if (const char *slash = strchr(wanted[i].path, '/')) {
                char parent[1400];
                // For "__support/save" the slash is at offset 9, so the parent is "__support"
                // inside game.new. The mkdir result is not needed: if the parent is missing, the
                // copy into it fails and says so.
                snprintf(parent, sizeof parent, "%s/%.*s", fresh, (int)(slash - wanted[i].path), wanted[i].path);
                mkdir(parent, 0755);
            }
            copy_entry(&state, found[i], target);
        }
        result = state.failed ? IMPORT_COPY_FAILED : 0;
        if (state.failed) {
            remove_tree(fresh);
            snprintf(message, size, "%s", state.message);
        } else {
            struct stat st;
            bool moved = false;
            // A first installation has nothing to move aside.
            if (lstat(dest, &st) == 0) {
                if (rename(dest, old) != 0) {
                    snprintf(message, size, "cannot move %s aside: %s", dest, strerror(errno));
                    result = IMPORT_COPY_FAILED;
                } else {
                    moved = true;
                }
            }
            // Both names lie in the same folder, so the rename puts the finished tree in place in
            // one step.
            if (!result && rename(fresh, dest) != 0) {
                snprintf(message, size, "cannot rename %s to %s: %s", fresh, dest, strerror(errno));
                // Puts the previous copy back, so that a failed swap still leaves a playable game.
                if (moved) rename(old, dest);
                result = IMPORT_COPY_FAILED;
            }
            if (result) {
                remove_tree(fresh);
            } else {
                // Only now is the new copy in place and the previous one no longer needed.
                remove_tree(old);
                rt_log(LOG_INFO, "install: copied %u files (%llu MB) from %s to %s in %llu ms", state.files,
                       (unsigned long long)(state.bytes / 1048576), source, dest,
                       (unsigned long long)(now_ms() - start));
            }
        }
    }
    for (int i = 0; i < WANTED; i++) free(found[i]);
    return result;
}
