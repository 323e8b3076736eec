// The archive is read here before tar sees it, so that tar only ever writes
// plain files and folders inside the new folder: a link member could point
// a later member outside it, a ".." or absolute name could leave it at once.
// The archive is signed, but a slip in making a release must still not
// write over anything beside the installed folder.
#include "frontend/release.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "frontend/net.h"
#include "runtime/install.h"
#include "runtime/log.h"
#include "runtime/pathutil.h"

enum { REL_PATH_MAX = 4096, TAR_BLOCK = 512, VERSION_TIMEOUT_S = 30, START_ARGS_MAX = 256 };

// Reads a tar number: leading spaces, octal digits, then only spaces or NULs. "0000644" with a NUL
// gives 420, an all-blank field 0. Anything else fails, including the binary form some tars use
// for large sizes. The longest field read here has 12 digits, 36 bits, so v cannot overflow.
static bool octal(const uint8_t *field, size_t n, uint64_t *out) {
    uint64_t v = 0;
    size_t i = 0;
    while (i < n && field[i] == ' ') i++;
    for (; i < n && field[i] >= '0' && field[i] <= '7'; i++) v = v * 8 + (field[i] - '0');
    for (; i < n; i++)
        if (field[i] != ' ' && field[i] != 0) return false;
    *out = v;
    return true;
}

static bool checksum_ok(const uint8_t *h) {
    uint64_t stored;
    if (!octal(h + 148, 8, &stored)) return false;
    uint64_t sum = 0;
    // The checksum is the byte sum of the header with its own field (148 to 155) counted as eight
    // spaces, since its value was not known when the sum was made.
    for (int i = 0; i < TAR_BLOCK; i++) sum += i >= 148 && i < 156 ? ' ' : h[i];
    return sum == stored;
}

// The member's name: ustar's prefix and name fields.
static void member_name(const uint8_t *h, char *out, size_t size) {
    // A name of the full 100 bytes has no terminator, hence strnlen and the lengths in the format
    // below.
    size_t name_len = strnlen((const char *)h, 100);
    // Headers with GNU's magic, "ustar" and a space, use the prefix area for other data, so it is
    // read only after the exact POSIX magic.
    size_t prefix_len = memcmp(h + 257, "ustar\0", 6) == 0 ? strnlen((const char *)h + 345, 155) : 0;
    snprintf(out, size, "%.*s%s%.*s", (int)prefix_len, (const char *)h + 345, prefix_len ? "/" : "",
             (int)name_len, (const char *)h);
}

// A relative name of plain components, below the one top folder.
static bool name_ok(char *name, bool folder, char *top, size_t top_size) {
    size_t n = strlen(name);
    // Folder names usually end in a slash: "kb/" becomes "kb". Only one is taken off, so "kb//"
    // still fails on its empty last component.
    if (folder && n > 1 && name[n - 1] == '/') name[--n] = 0;
    if (n == 0 || name[0] == '/' || strchr(name, '\\')) return false;
    for (char *p = name;;) {
        size_t len = strcspn(p, "/");
        if (len == 0 || (len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.')) return false;
        if (!p[len]) break;
        p += len + 1;
    }
    size_t first = strcspn(name, "/");
    // A file at the top level would land beside the one folder.
    if (!name[first] && !folder) return false;
    // The first member names the top folder; release_scan emptied top for this.
    if (!top[0]) {
        if (first >= top_size) return false;
        snprintf(top, top_size, "%.*s", (int)first, name);
        return true;
    }
    // The length has to match too: with top "kb", "kb2/x" has a first component of 3 characters
    // and is refused.
    return strlen(top) == first && strncmp(name, top, first) == 0;
}

static bool gz_fail(gzFile g, const char *archive, char *msg, size_t msg_size) {
    int code = 0;
    const char *why = gzerror(g, &code);
    snprintf(msg, msg_size, "%s is cut short or damaged%s%s", archive, code ? ": " : "", code ? why : "");
    return false;
}

static bool scan(gzFile g, const char *archive, char *top, size_t top_size, char *msg, size_t msg_size) {
    uint8_t h[TAR_BLOCK];
    int members = 0;
    for (;;) {
        if (gzread(g, h, TAR_BLOCK) != TAR_BLOCK) return gz_fail(g, archive, msg, msg_size);
        bool zero = true;
        for (int i = 0; i < TAR_BLOCK && zero; i++) zero = h[i] == 0;
        if (zero) break;
        uint64_t size;
        if (memcmp(h + 257, "ustar", 5) != 0 || !checksum_ok(h) || !octal(h + 124, 12, &size)) {
            snprintf(msg, msg_size, "%s is not a tar archive of the ustar kind", archive);
            return false;
        }
        char name[REL_PATH_MAX];
        member_name(h, name, sizeof name);
        char type = (char)h[156];
        // Type '0' or NUL is a file, '5' a folder. Links and devices fail here, and so do the
        // extra headers that carry long names, so a member's whole name is in the fields
        // member_name reads.
        if (type != '0' && type != 0 && type != '5') {
            snprintf(msg, msg_size, "%s in %s is neither a file nor a folder", name, archive);
            return false;
        }
        if (!name_ok(name, type == '5', top, top_size)) {
            snprintf(msg, msg_size, "%s in %s is not inside the archive's one folder", name, archive);
            return false;
        }
        members++;
        // Data fills whole blocks: 1 or 512 bytes take one, 513 take two. It overwrites h, so
        // name, type and size must be taken from the header before this.
        for (uint64_t left = (size + TAR_BLOCK - 1) / TAR_BLOCK; left > 0; left--)
            if (gzread(g, h, TAR_BLOCK) != TAR_BLOCK) return gz_fail(g, archive, msg, msg_size);
    }
    // To the end of the stream: only there is its checksum tested.
    while (gzread(g, h, TAR_BLOCK) > 0) {
    }
    // gzread gives 0 or less at the end and on an error alike; gzerror tells them apart.
    int code = 0;
    gzerror(g, &code);
    if (code != Z_OK) return gz_fail(g, archive, msg, msg_size);
    if (members == 0) {
        snprintf(msg, msg_size, "%s is empty", archive);
        return false;
    }
    return true;
}

bool release_scan(const char *archive, char *top, size_t top_size, char *msg, size_t msg_size) {
    int fd = open(archive, O_RDONLY | O_CLOEXEC);
    // On success g owns fd, and gzclose_r closes both; if gzdopen fails, fd is still open and is
    // closed below.
    gzFile g = fd < 0 ? nullptr : gzdopen(fd, "rb");
    if (!g) {
        snprintf(msg, msg_size, "cannot read %s: %s", archive, strerror(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    top[0] = 0;
    bool ok = scan(g, archive, top, top_size, msg, msg_size);
    gzclose_r(g);
    return ok;
}

static bool is_file(const char *path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link to a file does not count.
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The unpacked folder: a real folder with RELEASE, and a program that starts
// and says it is Kilnbrook II.
static bool check_folder(const char *fresh, const char *scratch, char *msg, size_t msg_size) {
    char marker[REL_PATH_MAX], program[REL_PATH_MAX], said[REL_PATH_MAX];
    struct stat st;
    if (lstat(fresh, &st) != 0 || !S_ISDIR(st.st_mode)) {
        snprintf(msg, msg_size, "the update unpacked no folder %s", fresh);
        return false;
    }
    if (!path_format(marker, sizeof marker, "%s/" RELEASE_MARKER, fresh) ||
        !path_format(program, sizeof program, "%s/" RELEASE_PROGRAM, fresh) ||
        !path_format(said, sizeof said, "%s/version.txt", scratch) || !is_file(marker)) {
        snprintf(msg, msg_size, "the update has no " RELEASE_MARKER " file");
        return false;
    }
    if (!is_file(program) || access(program, X_OK) != 0) {
        snprintf(msg, msg_size, "the update has no program " RELEASE_PROGRAM);
        return false;
    }
    const char *args[] = {program, "--version", nullptr};
    char why[600];
    if (!net_run(args, said, VERSION_TIMEOUT_S, why, sizeof why)) {
        snprintf(msg, msg_size, "the new program does not start: %s", why);
        return false;
    }
    // Stays empty if the answer cannot be opened, and the test below then fails. At most 63 bytes
    // are read, which leaves room for the terminator.
    char text[64] = "";
    if (FILE *f = fopen(said, "rb")) {
        text[fread(text, 1, sizeof text - 1, f)] = 0;
        fclose(f);
    }
    // The 13 characters include the space after "II", so "Kilnbrook III" would not pass.
    if (strncmp(text, "Kilnbrook II ", 13) != 0) {
        snprintf(msg, msg_size, "the new program does not say it is Kilnbrook II");
        return false;
    }
    rt_log(LOG_INFO, "update: the new program says %.*s", (int)strcspn(text, "\r\n"), text);
    return true;
}

// Puts fresh where install is and install where fresh was, in one step where
// the file system can, else in two renames that are undone on failure.
static bool swap(const char *fresh, const char *install, const char *old, char *msg, size_t msg_size) {
    // The exchange is atomic, so install exists at every moment, and fresh then names the previous
    // install. Only errors that mean the exchange is not supported lead to the two renames,
    // between which install is missing for a moment.
    if (renameat2(AT_FDCWD, fresh, AT_FDCWD, install, RENAME_EXCHANGE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        snprintf(msg, msg_size, "cannot replace %s: %s", install, strerror(errno));
        return false;
    }
    if (rename(install, old) != 0) {
        snprintf(msg, msg_size, "cannot replace %s: %s", install, strerror(errno));
        return false;
    }
    if (rename(fresh, install) != 0) {
        int err = errno;
        rename(old, install);
        snprintf(msg, msg_size, "cannot replace %s: %s", install, strerror(err));
        return false;
    }
    rename(old, fresh);
    return true;
}

// SoundFonts that the user put into the installed folder move along.
static bool keep_soundfonts(const char *previous, const char *install) {
    char from[REL_PATH_MAX], to[REL_PATH_MAX];
    if (!path_format(from, sizeof from, "%s/soundfonts", previous) ||
        !path_format(to, sizeof to, "%s/soundfonts", install))
        return false;
    if (!path_is_dir(from) || path_is_dir(to)) return true;
    if (rename(from, to) == 0) return true;
    rt_log(LOG_WARN, "update: cannot move %s to %s: %s", from, to, strerror(errno));
    // release_install then keeps root, which still holds the SoundFonts.
    return false;
}

bool release_install(const char *archive, const char *install, char *msg, size_t msg_size) {
    char root[REL_PATH_MAX], old[REL_PATH_MAX], fresh[REL_PATH_MAX], top[256];
    if (!install[0] || !path_format(root, sizeof root, "%s.new", install) ||
        !path_format(old, sizeof old, "%s.old", install)) {
        snprintf(msg, msg_size, "cannot replace %s: %s", install, strerror(ENAMETOOLONG));
        return false;
    }
    // Leftovers of an earlier run have to go: mkdir fails if root exists, and renaming a folder
    // onto one that is not empty fails too.
    remove_tree(root);
    remove_tree(old);
    if (!release_scan(archive, top, sizeof top, msg, msg_size)) return false;
    if (mkdir(root, 0755) != 0 || !path_format(fresh, sizeof fresh, "%s/%s", root, top)) {
        snprintf(msg, msg_size, "cannot create %s: %s", root, strerror(errno));
        return false;
    }
    const char *tar[] = {"tar", "--no-same-owner", "-xzf", archive, "-C", root, nullptr};
    char why[600];
    bool ok = net_run(tar, nullptr, 0, why, sizeof why);
    if (!ok) snprintf(msg, msg_size, "cannot unpack %s: %s", archive, why);
    // Each step runs only if the one before succeeded, so install is not touched before the new
    // folder has passed check_folder, and msg keeps the first failure.
    ok = ok && check_folder(fresh, root, msg, msg_size) && swap(fresh, install, old, msg, msg_size);
    // After the swap fresh holds the previous install.
    if (!ok || keep_soundfonts(fresh, install)) remove_tree(root);
    // A failed SoundFont move is only logged, as the new version is in place by then.
    return ok;
}

bool release_start(const char *install, const char *const *args, char *msg, size_t msg_size) {
    char program[REL_PATH_MAX];
    const char *argv[START_ARGS_MAX + 2];
    int n = 0;
    if (!path_format(program, sizeof program, "%s/" RELEASE_PROGRAM, install)) {
        snprintf(msg, msg_size, "cannot start %s/" RELEASE_PROGRAM ": %s", install, strerror(ENAMETOOLONG));
        return false;
    }
    argv[n++] = program;
    // argv[0] is the program, so args[n - 1] goes to argv[n]. At most 256 arguments are taken and
    // later ones dropped: n then ends at 257, the last slot, which holds the null.
    for (; args && args[n - 1] && n <= START_ARGS_MAX; n++) argv[n] = args[n - 1];
    argv[n] = nullptr;
    if (!net_spawn(argv, false)) {
        snprintf(msg, msg_size, "cannot start %s: %s", program, strerror(errno));
        return false;
    }
    return true;
}
