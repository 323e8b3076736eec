// SoundFonts in the data folder's "soundfonts" folder, where the music finds
// them: importing a file the user chose and downloading GeneralUser GS 2.0.3
// with its licence text. Both run on the launcher's job thread and end in
// soundfont_take, which leaves one SoundFont in the folder. Results are 0 or
// an IMPORT code (runtime/jobs.h); msg gets the reason of a failure.
#ifndef KLB_SOUNDFONT_H
#define KLB_SOUNDFONT_H

#include <stddef.h>

// Size of the downloaded SoundFont, for the progress bar.
enum { SOUNDFONT_DOWNLOAD_SIZE = 32319396 };

// data_dir ends with a separator. name receives the stored file's name.
int soundfont_import(const char *data_dir, const char *path, char *name, size_t name_size, char *msg,
                     size_t msg_size);
int soundfont_download(const char *data_dir, char *name, size_t name_size, char *msg, size_t msg_size);
// Makes "new.part" the SoundFont called name and removes the folder's other
// files, keeping the licence text too when with_licence.
int soundfont_take(const char *data_dir, const char *name, bool with_licence, char *msg, size_t msg_size);
// The download's progress from the size of "new.part", 0 to 1.
float soundfont_progress(const char *data_dir);
// At least 5 characters ending in ".sf2", in any case.
bool has_sf2_end(const char *name);

// Tests only: the digest the download must have (64 lower-case hexadecimal
// digits), instead of GeneralUser GS's own.
void soundfont_expect_digest(const char *digest);

#endif
