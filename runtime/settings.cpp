// The launcher and the game each keep a table and write the whole file from
// it; the last writer wins. The file is replaced by renaming a finished
// temporary file, so a crash mid-write never leaves a cut settings.ini.
#include "runtime/settings.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "runtime/log.h"
#include "runtime/pathutil.h"
#include "runtime/userdata.h"

enum { SETTINGS_PATH_SIZE = 1024, PIECE_SIZE = 128 };

struct SettingItem {
    char key[SETTING_KEY_MAX + 1];
    int value;
};

static SettingItem items[SETTINGS_MAX];
static int nitems;
static char path[SETTINGS_PATH_SIZE];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static SettingItem *find(const char *key) {
    for (int i = 0; i < nitems; i++)
        if (strcmp(items[i].key, key) == 0) return &items[i];
    return nullptr;
}

// Stores or replaces; false when the table is full.
static bool put(const char *key, int value) {
    SettingItem *it = find(key);
    if (!it) {
        if (nitems == SETTINGS_MAX) return false;
        it = &items[nitems++];
        strcpy(it->key, key);
    }
    it->value = value;
    return true;
}

static int clamp_int(long v) {
    if (v > 0x7fffffff) return 0x7fffffff;
    if (v < -0x7fffffff - 1) return -0x7fffffff - 1;
    return (int)v;
}

// One line of at most 127 characters: "key=value"; comments, lines without
// "=" and overlong keys are skipped.
static void merge_line(char *line) {
    char *eq = strchr(line, '=');
    if (!eq || line[0] == '#') return;
    *eq = 0;
    if (strlen(line) > SETTING_KEY_MAX) return;
    put(line, clamp_int(strtol(eq + 1, nullptr, 10)));
}

void settings_load(void) {
    const char *data = user_dir();
    if (!data) return;
    pthread_mutex_lock(&lock);
    if (!path_format(path, sizeof path, "%ssettings.ini", data)) {
        rt_log(LOG_WARN, "cannot read %ssettings.ini: %s", data, strerror(errno));
        path[0] = 0;
    } else if (FILE *f = fopen(path, "r")) {
        char piece[PIECE_SIZE];
        // The rest of a line longer than a piece is not a line of its own:
        // read as one, it could set any key.
        bool continued = false;
        while (fgets(piece, sizeof piece, f)) {
            size_t n = strlen(piece);
            bool ends = n > 0 && piece[n - 1] == '\n';
            if (!continued) merge_line(piece);
            continued = !ends;
        }
        fclose(f);
    }
    pthread_mutex_unlock(&lock);
}

extern "C" int settings_get(const char *key, int default_value) {
    pthread_mutex_lock(&lock);
    SettingItem *it = find(key);
    int v = it ? it->value : default_value;
    pthread_mutex_unlock(&lock);
    return v;
}

static bool write_table(const char *tmp) {
    FILE *f = fopen(tmp, "w");
    if (!f) return false;
    bool ok = true;
    for (int i = 0; i < nitems && ok; i++) ok = fprintf(f, "%s=%d\n", items[i].key, items[i].value) > 0;
    ok = fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    return ok;
}

static void rewrite(void) {
    if (!path[0]) return;
    // Per process: the launcher and a game child may write at the same time.
    char tmp[SETTINGS_PATH_SIZE + 32];
    snprintf(tmp, sizeof tmp, "%s.%ld.tmp", path, (long)getpid());
    if (!write_table(tmp) || rename(tmp, path) != 0) {
        rt_log(LOG_WARN, "cannot write %s", path);
        unlink(tmp);
    }
}

extern "C" void settings_set(const char *key, int value) {
    pthread_mutex_lock(&lock);
    if (strlen(key) > SETTING_KEY_MAX)
        rt_log(LOG_WARN, "settings: the key %s is longer than %d characters", key, SETTING_KEY_MAX);
    else if (!put(key, value))
        rt_log(LOG_WARN, "settings: no room for %s", key);
    rewrite();
    pthread_mutex_unlock(&lock);
}
