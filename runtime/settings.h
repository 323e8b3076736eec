// User choices that outlive a run, as integers under short keys in
// settings.ini of the data folder. Readers pass their own default.
#ifndef KLB_SETTINGS_H
#define KLB_SETTINGS_H

enum { SETTINGS_MAX = 128, SETTING_KEY_MAX = 31 };

#ifdef __cplusplus
extern "C" {
#endif

int settings_get(const char *key, int default_value);
// Stores the value and rewrites settings.ini whole.
void settings_set(const char *key, int value);

#ifdef __cplusplus
}
#endif

// Merges settings.ini into the table: stored keys the file lacks keep their
// values. Without a data folder the table lives in memory only.
void settings_load(void);

#endif
