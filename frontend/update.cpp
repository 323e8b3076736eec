// The feed says which build a release is and lists its files with their
// sizes and SHA-256 digests; those only tell that a download is what the
// feed meant. Whether it comes from the project at all tells the detached
// signature beside it, made with the release key whose public half is built
// in here. Nothing of a download is unpacked before both checks pass.
//
// The update thread writes version, url, size, file, digest and err before
// it publishes a state; the main thread reads them only in the states that
// follow.
#include "frontend/update.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>

#include "frontend/minisig.h"
#include "frontend/net.h"
#include "frontend/release.h"
#include "recomp/json.h"
#include "recomp/sha256.h"
#include "recomp/util.h"
#include "runtime/log.h"
#include "runtime/pathutil.h"
#include "runtime/userdata.h"

// The project's repository in the release service's API.
static const char default_base[] = "https://api.github.com/repos/kilnbrook/kilnbrook2";
// minisign public key line of the project's release key (see the README on
// signing a release). Empty: this build installs no update.
static const char release_key[] = "";
// The archive of a release for this platform ends so.
static const char asset_end[] = "-linux-x86_64.tar.gz";

enum { ARGS_MAX = 256, SIGNATURE_MAX = 64 * 1024 };

static std::atomic<int> state{UPDATE_IDLE};
static pthread_t thread;
static bool thread_live;
static int channel;
static char dir[1100];
static char version[96];
static char err[600];
static char url[1200];
static int64_t size;
static char file[1400];
static char digest[65];
static char sig_url[1200];
static const char *start_args[ARGS_MAX + 1];
static char test_install[1100];
static char test_key[200];

void update_test_setup(const char *install_dir, const char *public_key) {
    snprintf(test_install, sizeof test_install, "%s", install_dir ? install_dir : "");
    snprintf(test_key, sizeof test_key, "%s", public_key ? public_key : "");
}

void update_arguments(int argc, char **argv) {
    int n = 0;
    for (int i = 1; i < argc && n < ARGS_MAX; i++) start_args[n++] = argv[i];
    start_args[n] = nullptr;
}

// The installed folder, without a trailing separator.
static void install_dir(char *out, size_t out_size) {
    if (test_install[0]) {
        snprintf(out, out_size, "%s", test_install);
        return;
    }
    snprintf(out, out_size, "%s", platform_base_dir());
    size_t n = strlen(out);
    if (n > 0 && out[n - 1] == '/') out[n - 1] = 0;
}

static bool released(const char *install) {
    char marker[1200];
    struct stat st;
    return install[0] && path_format(marker, sizeof marker, "%s/" RELEASE_MARKER, install) &&
           stat(marker, &st) == 0 && S_ISREG(st.st_mode);
}

bool update_possible(void) {
    char install[1100];
    install_dir(install, sizeof install);
    return net_env_set("KLB_UPDATE_URL") || released(install);
}

static void fail(const char *format, const char *text) {
    snprintf(err, sizeof err, format, text ? text : "");
    rt_log(LOG_WARN, "update: %s", err);
    state = UPDATE_FAILED;
}

static void *run(void *body) {
    ((void (*)(void))body)();
    return nullptr;
}

static void start(void (*body)(void), UpdateState initial) {
    if (thread_live) return;
    state = initial;
    int e = pthread_create(&thread, nullptr, run, (void *)body);
    if (e) {
        fail("cannot start a thread: %s", strerror(e));
        return;
    }
    pthread_setname_np(thread, "update");
    thread_live = true;
}

UpdateState update_state(void) {
    int s = state;
    if (thread_live && s != UPDATE_CHECKING && s != UPDATE_DOWNLOADING && s != UPDATE_INSTALLING) {
        pthread_join(thread, nullptr);
        thread_live = false;
    }
    return (UpdateState)s;
}

const char *update_version(void) { return version; }
const char *update_error(void) { return err; }

float update_progress(void) {
    struct stat st;
    if (state != UPDATE_DOWNLOADING || size <= 0 || stat(file, &st) != 0) return -1;
    double p = (double)st.st_size / (double)size;
    return p < 1 ? (float)p : 1.0f;
}

// --- the check ---

// A listed size: a number, or a text holding one; anything else is 0, which
// skips the size test.
static int64_t listed_size(const JsonValue *v) {
    if (v && v->kind == JSON_NUMBER && std::isfinite(v->number) && v->number >= 0 && v->number < 4e18)
        return (int64_t)v->number;
    if (v && v->kind == JSON_STRING && v->str[0]) {
        char *end;
        errno = 0;
        long long n = strtoll(v->str, &end, 10);
        if (!*end && !errno && n >= 0) return n;
    }
    return 0;
}

// "sha256:" and 64 hexadecimal digits, in lower case into out; else "".
static void listed_digest(const JsonValue *v, char out[65]) {
    out[0] = 0;
    if (!v || v->kind != JSON_STRING || strlen(v->str) != 71 || strncmp(v->str, "sha256:", 7) != 0) return;
    for (int i = 0; i < 64; i++) {
        char c = v->str[7 + i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return;
    }
    for (int i = 0; i < 64; i++) {
        char c = v->str[7 + i];
        out[i] = c >= 'A' && c <= 'F' ? (char)(c - 'A' + 'a') : c;
    }
    out[64] = 0;
}

static const char *text_of(const JsonValue *node, const char *key) {
    const JsonValue *v = json_get(node, key);
    return v && v->kind == JSON_STRING ? v->str : nullptr;
}

// A name that stays a plain file name inside the update folder.
static bool safe_name(const char *name) {
    return name && name[0] && !strchr(name, '/') && !strchr(name, '\\') && !strstr(name, "..");
}

// Takes the last asset that is this platform's archive, then the last one
// named like it plus ".minisig".
static void choose_assets(const JsonValue *assets) {
    digest[0] = url[0] = sig_url[0] = file[0] = 0;
    size = 0;
    if (!assets || assets->kind != JSON_ARRAY) return;
    const char *chosen = nullptr;
    size_t end = strlen(asset_end);
    for (uint64_t i = 0; i < assets->count; i++) {
        const JsonValue *a = assets->items[i];
        const char *name = text_of(a, "name"), *location = text_of(a, "browser_download_url");
        size_t n = name ? strlen(name) : 0;
        if (!safe_name(name) || n <= end || strcmp(name + n - end, asset_end) != 0 || !location) continue;
        char path[sizeof file];
        if (strlen(location) >= sizeof url || !path_format(path, sizeof path, "%s%s", dir, name)) continue;
        snprintf(url, sizeof url, "%s", location);
        memcpy(file, path, sizeof file);
        size = listed_size(json_get(a, "size"));
        listed_digest(json_get(a, "digest"), digest);
        chosen = name;
    }
    if (!chosen) return;
    for (uint64_t i = 0; i < assets->count; i++) {
        const JsonValue *a = assets->items[i];
        const char *name = text_of(a, "name"), *location = text_of(a, "browser_download_url");
        size_t n = name ? strlen(chosen) : 0;
        if (name && location && strncmp(name, chosen, n) == 0 && strcmp(name + n, ".minisig") == 0 &&
            strlen(location) < sizeof sig_url)
            snprintf(sig_url, sizeof sig_url, "%s", location);
    }
}

static bool same_build(const char *sha) {
    size_t mine = strcspn(rt_revision, "+");
    if (mine < 7) return false;
    size_t n = strlen(sha) < mine ? strlen(sha) : mine;
    return strncmp(sha, rt_revision, n) == 0;
}

static void check_thread(void) {
    const char *base = net_env_set("KLB_UPDATE_URL") ? getenv("KLB_UPDATE_URL") : default_base;
    char msg[600], feed[1200];
    snprintf(url, sizeof url, "%s/releases/%s", base, channel == 2 ? "tags/nightly" : "latest");
    if (!path_format(feed, sizeof feed, "%srelease.json", dir)) return fail("%s", strerror(ENAMETOOLONG));
    if (!net_fetch(url, feed, "application/vnd.github+json", msg, sizeof msg)) return fail("%s", msg);
    char *text = nullptr;
    size_t length = 0;
    if (!read_file(feed, &text, &length)) return fail("GitHub's answer: %s", strerror(errno));
    JsonValue *root = json_parse(text, msg, sizeof msg);
    free(text);
    if (!root) return fail("GitHub's answer: %.500s", msg);
    const char *body = text_of(root, "body");
    const char *marker = body ? strstr(body, "kilnbrook-build ") : nullptr;
    char sha[16], offered[96];
    long long time = 0;
    if (!marker || sscanf(marker, "kilnbrook-build sha=%15s time=%lld version=%95s", sha, &time, offered) != 3) {
        json_free(root);
        return fail("%s", "the release does not say which build it is");
    }
    choose_assets(json_get(root, "assets"));
    json_free(root);
    memcpy(version, offered, sizeof version);
    rt_log(LOG_INFO, "update: %s offers %s (%s), this is %s", channel == 2 ? "nightly" : "stable", version,
           sha, rt_revision);
    if (same_build(sha))
        state = UPDATE_CURRENT;
    else
        state = url[0] && time > rt_revision_time ? UPDATE_AVAILABLE : UPDATE_CURRENT;
}

void update_check(int new_channel, const char *data_dir) {
    if (new_channel == 0 || thread_live) return;
    channel = new_channel;
    snprintf(dir, sizeof dir, "%supdate/", data_dir);
    path_mkdirs(dir, 0755);
    start(check_thread, UPDATE_CHECKING);
}

// --- the install ---

// The signature beside the download, fetched and checked; the download and
// the signature are removed when it does not hold.
static bool authentic(char *msg, size_t msg_size) {
    char sig_file[sizeof file + 16];
    snprintf(sig_file, sizeof sig_file, "%s.minisig", file);
    bool ok = false;
    char why[600];
    MinisigKey key;
    char *text = nullptr;
    size_t length = 0;
    if (!sig_url[0]) {
        snprintf(msg, msg_size, "the release lists no signature for the download");
    } else if (!net_fetch(sig_url, sig_file, "*/*", why, sizeof why)) {
        snprintf(msg, msg_size, "cannot download the signature: %.500s", why);
    } else if (!read_file(sig_file, &text, &length) || length > SIGNATURE_MAX) {
        snprintf(msg, msg_size, "the download's signature is not valid: it is no signature file");
    } else if (!minisig_key(test_key[0] ? test_key : release_key, &key)) {
        snprintf(msg, msg_size, "this build has no key to check updates with");
    } else if (!minisig_verify(&key, text, file, why, sizeof why)) {
        snprintf(msg, msg_size, "the download's signature is not valid: %.500s", why);
    } else {
        ok = true;
    }
    free(text);
    unlink(sig_file);
    if (!ok) unlink(file);
    return ok;
}

static void install_thread(void) {
    char msg[600];
    struct stat st;
    if (!net_fetch(url, file, "*/*", msg, sizeof msg)) return fail("%s", msg);
    if (size >= 1 && (stat(file, &st) != 0 || st.st_size != size))
        return fail("%s", "the download is incomplete");
    if (!digest[0]) {
        unlink(file);
        return fail("%s", "the release lists no sha256 for the download");
    }
    char *bytes = nullptr;
    size_t length = 0;
    char got[65] = "";
    if (read_file(file, &bytes, &length)) sha256_hex(bytes, length, got);
    free(bytes);
    if (strcmp(got, digest) != 0) {
        unlink(file);
        return fail("%s", "the download's sha256 does not match the release");
    }
    if (!authentic(msg, sizeof msg)) return fail("%s", msg);
    state = UPDATE_INSTALLING;
    rt_log(LOG_INFO, "update: installing %s", version);
    char install[1100];
    install_dir(install, sizeof install);
    if (!released(install)) return fail("%.500s is not a released Kilnbrook II folder", install[0] ? install : "/");
    if (!release_install(file, install, msg, sizeof msg)) return fail("%s", msg);
    unlink(file);
    if (!release_start(install, start_args, msg, sizeof msg)) return fail("the update is installed, but %.500s", msg);
    state = UPDATE_RELAUNCHED;
}

void update_start(void) {
    if (update_state() == UPDATE_AVAILABLE) start(install_thread, UPDATE_DOWNLOADING);
}
