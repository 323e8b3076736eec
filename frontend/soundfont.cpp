// A new SoundFont is written as "new.part" and renamed into place only when
// it is whole, so the folder never holds half a SoundFont under a real name;
// the clean-up that follows leaves ".part" files alone for the same reason.
#include "frontend/soundfont.h"

#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frontend/file_name.h"
#include "frontend/net.h"
#include "recomp/sha256.h"
#include "recomp/util.h"
#include "runtime/jobs.h"
#include "runtime/log.h"
#include "runtime/pathutil.h"

// The project's release that carries GeneralUser GS 2.0.3 and its licence.
static const char default_folder[] =
    "https://github.com/kilnbrook/kilnbrook2/releases/download/soundfont-generaluser-gs-2.0.3";
// SHA-256 of GeneralUser-GS.sf2 as that release carries it. It is filled in
// when the release is made; until then no download passes the check.
static const char generaluser_digest[] =
    "0000000000000000000000000000000000000000000000000000000000000000";
static const char licence_name[] = "GeneralUser-GS-LICENSE.txt";

// Set by soundfont_expect_digest: 64 hex digits and a terminator. While it is empty,
// soundfont_download compares with generaluser_digest.
static char expected[65];

enum { SF_PATH_MAX = 2048, COPY_BLOCK = 64 * 1024 };

void soundfont_expect_digest(const char *digest) { snprintf(expected, sizeof expected, "%s", digest); }

bool has_sf2_end(const char *name) {
    size_t n = strlen(name);
    // At least 5 characters, so ".sf2" alone is not a name; the case is ignored.
    return n >= 5 && strcasecmp(name + n - 4, ".sf2") == 0;
}

// "%ssoundfonts/NAME" of the data folder (NAME may be empty: the folder).
static bool in_folder(char *out, const char *data_dir, const char *name) {
    // No slash is put after data_dir, so it must bring its own: "/d/" and "new.part" give
    // "/d/soundfonts/new.part".
    return path_format(out, SF_PATH_MAX, "%ssoundfonts%s%s", data_dir, *name ? "/" : "", name);
}

static uint32_t le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Copies the rest of in after head into part; errno-style reason on failure.
static int copy_rest(FILE *in, const uint8_t head[12], const char *part, uint64_t *copied) {
    FILE *out = fopen(part, "wb");
    if (!out) return errno;
    int err = 0;
    *copied = 12;
    // The import has already read these 12 bytes from in, so they are written first. A failure
    // with errno 0 becomes EIO, because 0 means success to the caller.
    if (fwrite(head, 1, 12, out) != 12) err = errno ? errno : EIO;
    // Static, so the 64 KiB stay off the stack, but two copies must not run at once; they would
    // share new.part as well.
    static uint8_t block[COPY_BLOCK];
    while (!err) {
        size_t n = fread(block, 1, sizeof block, in);
        if (n == 0) {
            if (ferror(in)) err = EIO;
            break;
        }
        if (fwrite(block, 1, n, out) != n) err = errno ? errno : EIO;
        *copied += n;
    }
    // Buffered data is written on close, so a full disk may show only here. An earlier error is
    // kept.
    if (fclose(out) != 0 && !err) err = errno ? errno : EIO;
    return err;
}

int soundfont_import(const char *data_dir, const char *path, char *name, size_t name_size, char *msg,
                     size_t msg_size) {
    FILE *in = fopen(path, "rb");
    if (!in) {
        snprintf(msg, msg_size, "cannot read %s: %s", path, strerror(errno));
        return IMPORT_COPY_FAILED;
    }
    uint8_t head[12];
    // "RIFF", a 4-byte size, then the form type. This is checked before anything is written, so a
    // wrong file leaves the folder alone.
    if (fread(head, 1, 12, in) != 12 || memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "sfbk", 4) != 0) {
        fclose(in);
        snprintf(msg, msg_size, "%s is no SoundFont 2 file (RIFF form sfbk)", path);
        return IMPORT_NOT_A_SOUNDFONT;
    }
    char folder[SF_PATH_MAX] = "", part[SF_PATH_MAX] = "";
    int err = 0;
    uint64_t copied = 0;
    if (!in_folder(folder, data_dir, "") || !in_folder(part, data_dir, "new.part") ||
        !path_mkdirs(folder, 0755))
        err = errno;
    else
        err = copy_rest(in, head, part, &copied);
    fclose(in);
    if (err) {
        snprintf(msg, msg_size, "cannot copy %s to %s: %s", path, part, strerror(err));
        unlink(part);
        return IMPORT_COPY_FAILED;
    }
    // A cut file would replace the SoundFont in use with one that cannot play.
    uint64_t declared = (uint64_t)le32(head + 4) + 8;
    // The RIFF size leaves out its own first 8 bytes: a size field of 1000 needs 1008 bytes in the
    // file. 1007 are refused, extra bytes at the end accepted. The sum is 64-bit, so a size near 4
    // GiB does not wrap.
    if (copied < declared) {
        snprintf(msg, msg_size, "%s is cut short: its RIFF form has %llu bytes, the file %llu", path,
                 (unsigned long long)declared, (unsigned long long)copied);
        unlink(part);
        return IMPORT_NOT_A_SOUNDFONT;
    }
    // Holds back 4 bytes for the ending added below: "Piano" becomes "Piano.sf2", "Piano.SF2"
    // stays.
    file_name(path, name, name_size > 4 ? name_size - 4 : 1);
    if (!name[0]) snprintf(name, name_size, "SoundFont");
    if (!has_sf2_end(name)) {
        size_t n = strlen(name);
        snprintf(name + n, name_size - n, ".sf2");
    }
    // The import brings no licence text, so one left from an earlier download is removed by the
    // clean-up.
    return soundfont_take(data_dir, name, false, msg, msg_size);
}

int soundfont_download(const char *data_dir, char *name, size_t name_size, char *msg, size_t msg_size) {
    // KLB_SOUNDFONT_URL replaces only the folder; the digest check below applies to it just the
    // same.
    const char *base = net_env_set("KLB_SOUNDFONT_URL") ? getenv("KLB_SOUNDFONT_URL") : default_folder;
    char url[SF_PATH_MAX], licence_url[SF_PATH_MAX], folder[SF_PATH_MAX], part[SF_PATH_MAX],
        licence_part[SF_PATH_MAX];
    if (!path_format(url, sizeof url, "%s/GeneralUser-GS.sf2", base) ||
        !path_format(licence_url, sizeof licence_url, "%s/%s", base, licence_name) ||
        !in_folder(folder, data_dir, "") || !in_folder(part, data_dir, "new.part") ||
        !in_folder(licence_part, data_dir, "license.part") || !path_mkdirs(folder, 0755)) {
        snprintf(msg, msg_size, "cannot create %ssoundfonts: %s", data_dir, strerror(errno));
        return IMPORT_COPY_FAILED;
    }
    rt_log(LOG_INFO, "soundfont: downloading %s", url);
    if (!net_fetch(url, part, "*/*", msg, msg_size)) {
        unlink(part);
        return IMPORT_DOWNLOAD_FAILED;
    }
    char *bytes = nullptr;
    size_t size = 0;
    char digest[65] = "";
    // A file that cannot be read leaves digest empty, which fails the compare like a wrong digest.
    if (read_file(part, &bytes, &size)) sha256_hex(bytes, size, digest);
    free(bytes);
    const char *want = expected[0] ? expected : generaluser_digest;
    if (strcmp(digest, want) != 0) {
        snprintf(msg, msg_size, "%s is not GeneralUser GS 2.0.3 (%zu bytes, sha256 %s)", url, size, digest);
        unlink(part);
        return IMPORT_DOWNLOAD_FAILED;
    }
    // A buffer of its own, as a missing licence text is only logged and must not put an error into
    // msg.
    char licence_msg[600];
    bool licence = net_fetch(licence_url, licence_part, "*/*", licence_msg, sizeof licence_msg);
    if (!licence) rt_log(LOG_WARN, "soundfont: no license text: %s", licence_msg);
    snprintf(name, name_size, "GeneralUser-GS.sf2");
    return soundfont_take(data_dir, "GeneralUser-GS.sf2", licence, msg, msg_size);
}

static bool ends_part(const char *name) {
    size_t n = strlen(name);
    return n >= 5 && strcmp(name + n - 5, ".part") == 0;
}

// Removes every regular file but the kept ones; folders, links and the like
// stay, and nothing is entered.
static void clear_folder(const char *folder, const char *keep, bool with_licence) {
    DIR *d = opendir(folder);
    if (!d) return;
    for (struct dirent *e; (e = readdir(d));) {
        const char *n = e->d_name;
        if (!strcmp(n, ".") || !strcmp(n, "..") || !strcmp(n, keep) || ends_part(n)) continue;
        if (with_licence && !strcmp(n, licence_name)) continue;
        char path[SF_PATH_MAX];
        struct stat st;
        // lstat looks at a link itself, so links fail the regular-file test and stay. A name too
        // long for path is skipped.
        if (!path_format(path, sizeof path, "%s/%s", folder, n) || lstat(path, &st) != 0) continue;
        if (S_ISREG(st.st_mode)) unlink(path);
    }
    closedir(d);
}

int soundfont_take(const char *data_dir, const char *name, bool with_licence, char *msg, size_t msg_size) {
    char folder[SF_PATH_MAX], part[SF_PATH_MAX], dest[SF_PATH_MAX];
    // A name with a slash, or "..", would put the file outside the soundfonts folder.
    bool plain = name[0] && !strchr(name, '/') && strcmp(name, ".") && strcmp(name, "..");
    // The tests run left to right, so rename is reached only when the paths fit and the name is
    // plain. It replaces a file of the same name in one step, and on failure the SoundFont in use
    // is still there.
    if (!in_folder(folder, data_dir, "") || !in_folder(part, data_dir, "new.part") || !plain ||
        !in_folder(dest, data_dir, name) || rename(part, dest) != 0) {
        snprintf(msg, msg_size, "cannot rename %s to %s: %s", part, name,
                 plain ? strerror(errno) : "not a file name");
        unlink(part);
        return IMPORT_COPY_FAILED;
    }
    rt_log(LOG_INFO, "soundfont: now %s", dest);
    if (with_licence) {
        char from[SF_PATH_MAX], to[SF_PATH_MAX];
        if (!in_folder(from, data_dir, "license.part") || !in_folder(to, data_dir, licence_name) ||
            rename(from, to) != 0)
            rt_log(LOG_WARN, "soundfont: cannot keep the license text: %s", strerror(errno));
    }
    // Only after the rename, so the previous SoundFont goes once the new one is in place.
    clear_folder(folder, name, with_licence);
    return 0;
}

// Compares the size of new.part so far with the expected download size: half of it gives 0.5. The
// result is 0 while there is no such file, thus also after soundfont_take has renamed it, and a
// larger file stays at 1.
float soundfont_progress(const char *data_dir) {
    char part[SF_PATH_MAX];
    struct stat st;
    if (!in_folder(part, data_dir, "new.part") || stat(part, &st) != 0) return 0;
    double p = (double)st.st_size / (double)SOUNDFONT_DOWNLOAD_SIZE;
    return p < 1 ? (float)p : 1.0f;
}
