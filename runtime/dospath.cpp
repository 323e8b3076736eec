// Nothing is cached: every component is looked up in its host folder at every
// use, which keeps a game copy with any file-name case working. A path or name
// that does not fit its buffer fails instead of being cut, because a cut host
// path can name a sibling outside the game copy.
#include "runtime/dospath.h"

#include <dirent.h>
#include <string.h>
#include <strings.h>

#include "runtime/log.h"
#include "runtime/startup.h"

enum {
    MOUNT_PREFIX_SIZE = 64,
    MOUNT_COMPS_MAX = 8,
    MOUNT_HOST_SIZE = 1024,
    PATH_TEXT_SIZE = 512,
    PATH_PIECES_MAX = PATH_TEXT_SIZE / 2,
    HOST_PATH_SIZE = 1024,
};

struct MountEntry {
    char prefix[MOUNT_PREFIX_SIZE];
    char *comp[MOUNT_COMPS_MAX];
    int ncomp;
    char host[MOUNT_HOST_SIZE];
};

char dos_cwd[DOS_CWD_SIZE];
static MountEntry mounts[DOS_MOUNTS_MAX];
static int nmounts;

static bool is_sep(char c) { return c == '\\' || c == '/'; }

// Splits text in place at both separators, skipping empty pieces; false when
// there are more than max pieces.
static bool split(char *text, char **pieces, int max, int *count) {
    int n = 0;
    for (char *p = text; *p;) {
        while (is_sep(*p)) *p++ = 0;
        if (!*p) break;
        if (n == max) return false;
        pieces[n++] = p;
        while (*p && !is_sep(*p)) p++;
    }
    *count = n;
    return true;
}

extern "C" void dos_mount(const char *dos_prefix, const char *host_folder) {
    if (nmounts == DOS_MOUNTS_MAX) fatal("too many DOS mounts");
    MountEntry *m = &mounts[nmounts];
    size_t plen = strlen(dos_prefix), hlen = strlen(host_folder);
    if (plen >= sizeof m->prefix || hlen >= sizeof m->host) {
        rt_log(LOG_WARN, "cannot mount %s at %s: the name is too long", dos_prefix, host_folder);
        return;
    }
    memcpy(m->prefix, dos_prefix, plen + 1);
    memcpy(m->host, host_folder, hlen + 1);
    if (!split(m->prefix, m->comp, MOUNT_COMPS_MAX, &m->ncomp)) {
        rt_log(LOG_WARN, "cannot mount %s at %s: more than %d components", dos_prefix, host_folder,
               MOUNT_COMPS_MAX);
        return;
    }
    nmounts++;
    rt_log(LOG_INFO, "%s is %s", dos_prefix, host_folder);
}

// Appends "/" and name to base; false when it does not fit.
static bool append(char *base, const char *name) {
    size_t b = strlen(base), n = strlen(name);
    if (b + 1 + n >= HOST_PATH_SIZE) return false;
    base[b] = '/';
    memcpy(base + b + 1, name, n + 1);
    return true;
}

// Finds name in folder: the entry spelt exactly so first, else the first
// entry in listing order that differs only in case.
static bool find_entry(const char *folder, const char *name, char *found) {
    DIR *d = opendir(folder);
    if (!d) return false;
    bool have = false;
    for (struct dirent *e; (e = readdir(d));) {
        if (strcmp(e->d_name, name) == 0) {
            strcpy(found, e->d_name);
            have = true;
            break;
        }
        if (!have && strcasecmp(e->d_name, name) == 0) {
            strcpy(found, e->d_name);
            have = true;
        }
    }
    closedir(d);
    return have;
}

static bool set_base(char *base, const char *folder) {
    // An empty folder is the current one; "" + "/name" would be the host's root.
    if (!folder || !*folder) folder = ".";
    size_t n = strlen(folder);
    if (n >= HOST_PATH_SIZE) return false;
    memcpy(base, folder, n + 1);
    return true;
}

static bool resolve(char **comps, int n, int must_exist, char *base) {
    int start = 0;
    const char *folder = game_dir;
    for (int i = 0; i < nmounts; i++) {
        const MountEntry *m = &mounts[i];
        if (m->ncomp < 1 || m->ncomp > n) continue;
        int k = 0;
        while (k < m->ncomp && strcasecmp(m->comp[k], comps[k]) == 0) k++;
        if (k == m->ncomp) {
            folder = m->host;
            start = m->ncomp;
            break;
        }
    }
    if (!set_base(base, folder)) return false;
    for (int i = start; i < n; i++) {
        char entry[256];
        if (find_entry(base, comps[i], entry)) {
            if (!append(base, entry)) return false;
        } else if (i == n - 1 && !must_exist) {
            if (!append(base, comps[i])) return false;
        } else {
            return false;
        }
    }
    return true;
}

static bool hidden_driver_file(const char *path) {
    const char *name = path;
    for (const char *p = path; *p; p++)
        if (is_sep(*p)) name = p + 1;
    return strcasecmp(name, "DIG.INI") == 0 || strcasecmp(name, "MDI.INI") == 0;
}

extern "C" bool dos_to_host(const char *dos_path, char *out, size_t out_size, int must_exist) {
    // Without sound the game finds no driver configuration and starts without drivers.
    if (must_exist && opt_sound == 0 && hidden_driver_file(dos_path)) return false;
    const char *p = dos_path;
    if (p[0] && p[1] == ':') p += 2;
    char text[PATH_TEXT_SIZE];
    size_t n;
    if (is_sep(p[0]))
        n = (size_t)snprintf(text, sizeof text, "%s", p + 1);
    else if (dos_cwd[0])
        n = (size_t)snprintf(text, sizeof text, "%s\\%s", dos_cwd, p);
    else
        n = (size_t)snprintf(text, sizeof text, "%s", p);
    if (n >= sizeof text) return false;

    // 511 characters hold at most 256 pieces, so every component is kept.
    char *pieces[PATH_PIECES_MAX];
    int npieces = 0;
    split(text, pieces, PATH_PIECES_MAX, &npieces);
    char *comps[PATH_PIECES_MAX];
    int ncomps = 0;
    for (int i = 0; i < npieces; i++) {
        if (strcmp(pieces[i], ".") == 0) continue;
        if (strcmp(pieces[i], "..") == 0) {
            if (ncomps > 0) ncomps--;
            continue;
        }
        comps[ncomps++] = pieces[i];
    }

    char base[HOST_PATH_SIZE];
    bool ok = resolve(comps, ncomps, must_exist, base);
    // \H2\... names the game's own folder, which the game copy has no
    // subfolder for: map the rest as a path of its own, mounts included.
    if (!ok && ncomps >= 2 && strcasecmp(comps[0], "H2") == 0)
        ok = resolve(comps + 1, ncomps - 1, must_exist, base);
    if (!ok) return false;
    size_t len = strlen(base);
    if (len >= out_size) return false;
    memcpy(out, base, len + 1);
    return true;
}
