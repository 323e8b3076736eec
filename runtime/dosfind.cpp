// DOS directory search (INT 21h 4Eh/4Fh): up to eight open searches, keyed by
// the DTA address the game set; host names filtered by the 8.3 wildcard rules.
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "runtime/dos.h"
#include "runtime/dospath.h"
#include "runtime/dpmi.h"
#include "runtime/dpmimem.h"
#include "runtime/hle.h"
#include "runtime/log.h"
#include "runtime/startup.h"

// Runs wildcard searches over host folders and writes each hit into the guest's DTA.
// dos_find_first splits the guest path into folder and pattern, claims a slot, opens the folder
// and asks search_next for the first hit; dos_find_next resumes the slot that belongs to the
// current DTA. A slot is released as soon as its search finds nothing more, so a game that stops
// early keeps it until the same DTA starts a new search, the slot is taken over or everything is
// reset. dos_count uses the same matching without a slot.
enum { SEARCH_SLOTS = 8 };

// The search state lives here and not in the reserved first bytes of the DTA, which stay
// untouched. The host folder is kept because each entry needs its full path for stat.
struct SearchSlot {
    uint32_t dta;
    char dir[1024];
    char pattern[256];
    uint16_t attr;
    DIR *handle;
    uint8_t used;
};

static SearchSlot searches[SEARCH_SLOTS];

void dos_search_reset(void) {
    for (auto &s : searches) {
        // Close before clearing, as the slot holds the last reference to the open folder.
        if (s.handle) closedir(s.handle);
        s = SearchSlot{};
    }
}

static char upper(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 32) : c; }

// One part (base or extension) of an 8.3 comparison; '*' ends it with a match.
static int match_part(const char *pat, size_t plen, const char *name, size_t nlen, size_t width) {
    // Both sides are padded with spaces to the full width, so lengths have to agree: AB does not
    // match ABC. A '?' also accepts the padding, so AB? matches AB.
    for (size_t i = 0; i < width; i++) {
        char p = i < plen ? pat[i] : ' ';
        char n = i < nlen ? name[i] : ' ';
        if (p == '*') return 1;
        if (p == '?') continue;
        if (upper(p) != upper(n)) return 0;
    }
    return 1;
}

// The name is split at its last dot and the pattern at its first. Host names longer than 8 plus 3
// characters match no pattern, so the guest does not see them.
int match83(const char *pattern, const char *name) {
    const char *dot = strrchr(name, '.');
    size_t nbase = dot ? (size_t)(dot - name) : strlen(name);
    size_t next = dot ? strlen(dot + 1) : 0;
    if (nbase > 8 || next > 3) return 0;
    const char *ext = dot ? dot + 1 : "";

    const char *pdot = strchr(pattern, '.');
    size_t pbase = pdot ? (size_t)(pdot - pattern) : strlen(pattern);
    if (pbase > 8) pbase = 8;
    const char *pext = "";
    size_t pextlen = 0;
    if (pdot) {
        pext = pdot + 1;
        pextlen = strlen(pext);
        if (pextlen > 3) pextlen = 3;
    } else if (pbase > 0 && pattern[pbase - 1] == '*') {
        // A pattern without a dot that ends in '*' covers extensions too: SAVE* finds SAVE1.DAT,
        // while plain SAVE finds just a file without extension.
        pext = "*";
        pextlen = 1;
    }
    return match_part(pattern, pbase, name, nbase, 8) && match_part(pext, pextlen, ext, next, 3);
}

static int search_next(SearchSlot *s) {
    for (struct dirent *e; (e = readdir(s->handle));) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (!match83(s->pattern, e->d_name)) continue;
        char path[1400];
        if (snprintf(path, sizeof path, "%s/%s", s->dir, e->d_name) >= (int)sizeof path) continue;
        struct stat st;
        // An entry that cannot be examined, such as a dangling link, is passed over and does not
        // end the search.
        if (stat(path, &st) != 0) continue;
        int folder = S_ISDIR(st.st_mode);
        // Folders appear when the caller set attribute bit 10h; files are returned whatever the
        // attributes say.
        if (folder && !(s->attr & 0x10)) continue;
        uint8_t *dta = guest_ptr(s->dta);
        dta[0x15] = folder ? 0x10 : 0x20;
        uint16_t t, d;
        dos_time(st.st_mtime, &t, &d);
        // Copied bytewise because the guest may place its DTA at an odd address.
        memcpy(dta + 0x16, &t, 2);
        memcpy(dta + 0x18, &d, 2);
        uint32_t size = (uint32_t)st.st_size;
        memcpy(dta + 0x1A, &size, 4);
        memset(dta + 0x1E, 0, 13);
        // match83 let through at most 8 + 1 + 3 = 12 characters, so the thirteenth byte stays zero
        // and ends the name.
        for (size_t i = 0; i < 12 && e->d_name[i]; i++) dta[0x1E + i] = (uint8_t)upper(e->d_name[i]);
        return 1;
    }
    return 0;
}

static void free_slot(SearchSlot *s) {
    if (s->handle) closedir(s->handle);
    s->handle = nullptr;
    s->used = 0;
}

// Maps the folder part of a search; "" and "X:" are the current directory,
// falling back to the game folder, while a leading backslash names the root.
static int search_folder(const char *folder, int rooted, char *host) {
    if (rooted) return dos_to_host("\\", host, 1024, 1);
    int drive_only = folder[0] && folder[1] == ':' && !folder[2];
    if (!folder[0] || drive_only) {
        if (!dos_to_host(".", host, 1024, 1)) snprintf(host, 1024, "%s", game_dir);
        return 1;
    }
    return dos_to_host(folder, host, 1024, 1);
}

void dos_find_first(HleRegs *r) {
    char path[256], folder[256], host[1024];
    if (!dos_read_path(r, r->ds, r->edx, path)) return;
    const char *pattern;
    int rooted = 0;
    const char *slash = strrchr(path, '\\');
    if (slash) {
        size_t n = (size_t)(slash - path);
        // "C:\DATA\*.DAT" gives folder "C:\DATA" and pattern "*.DAT".
        memcpy(folder, path, n);
        folder[n] = 0;
        pattern = slash + 1;
        // "\*.*" and "C:\*.*": the folder part names the root itself.
        rooted = n == 0 || (n == 2 && folder[1] == ':');
    } else if (path[0] && path[1] == ':') {
        memcpy(folder, path, 2);
        folder[2] = 0;
        pattern = path + 2;
    } else {
        folder[0] = 0;
        pattern = path;
    }
    if (!search_folder(folder, rooted, host)) return dos_fail(r, DOSERR_NO_PATH);

    SearchSlot *s = nullptr;
    for (auto &slot : searches)
        if (slot.used && slot.dta == dta_addr) { s = &slot; break; }
    if (!s)
        for (auto &slot : searches)
            if (!slot.used) { s = &slot; break; }
    // With all slots busy the first is taken over. Its former owner gets "no more files" on its
    // next call.
    if (!s) s = &searches[0];
    // Has to come before the slot is cleared, or a folder still open from an earlier search would
    // leak.
    free_slot(s);
    *s = SearchSlot{};
    s->used = 1;
    s->dta = dta_addr;
    s->attr = (uint16_t)r->ecx;
    snprintf(s->dir, sizeof s->dir, "%s", host);
    snprintf(s->pattern, sizeof s->pattern, "%s", pattern);
    s->handle = opendir(s->dir);
    if (!s->handle) {
        free_slot(s);
        return dos_fail(r, DOSERR_NO_MORE);
    }
    if (!search_next(s)) {
        free_slot(s);
        dos_fail(r, DOSERR_NO_MORE);
    }
}

void dos_find_next(HleRegs *r) {
    for (auto &s : searches) {
        // A game can run nested searches by switching the DTA between calls; the address alone
        // decides which one continues.
        if (!s.used || !s.handle || s.dta != dta_addr) continue;
        if (!search_next(&s)) {
            free_slot(&s);
            dos_fail(r, DOSERR_NO_MORE);
        }
        return;
    }
    dos_fail(r, DOSERR_NO_MORE);
}

// Counts matching folders as well as files and leaves DTA and slots alone. A folder that cannot be
// mapped or opened counts as 0.
uint32_t dos_count(const char *dos_folder, const char *pattern) {
    char host[1024];
    if (!dos_to_host(dos_folder, host, sizeof host, 1)) return 0;
    DIR *d = opendir(host);
    if (!d) return 0;
    uint32_t n = 0;
    for (struct dirent *e; (e = readdir(d));)
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..") && match83(pattern, e->d_name)) n++;
    closedir(d);
    return n;
}
