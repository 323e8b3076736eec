// The game's map files and where they come from: the check that a file is a
// usable map, the short DOS name a map is stored under, the import of one
// map file into the game copy's WORLDS folder, and the import of the maps and
// the two recorded music pieces of the handheld edition's cartridge image.
#ifndef KLB_DSMAPS_H
#define KLB_DSMAPS_H

#include <stddef.h>
#include <stdint.h>

#include "runtime/jobs.h"

enum {
    MAP_NAME_SIZE = 13,    // eight characters, ".SWD" and the zero byte
    MAP_REASON_SIZE = 64,  // room for the reasons that name a block
};

// Null when the map is usable, else why not: a constant text or reason, the
// caller's buffer of MAP_REASON_SIZE bytes. Width and height come from the
// map data header once the file is long enough to hold it (else 0), also
// when a later check fails.
const char *check_map(const uint8_t *bytes, size_t length, unsigned *width, unsigned *height, char *reason);
// The stored name of a map file: at most eight characters of A-Z, 0-9, "_"
// and "-", then ".SWD"; numbered when it equals one of the taken names.
void short_name(const char *file_name, const char (*taken)[MAP_NAME_SIZE], size_t count,
                char out[MAP_NAME_SIZE]);
// Copies one map file into worlds_folder under a name not taken there.
// 0 with the stored name in name_out, or IMPORT_NOT_A_MAP or
// IMPORT_WRITE_FAILED with the reason in message.
int map_import(const char *map_path, const char *worlds_folder, char *name_out, size_t name_out_size,
               char *message, size_t message_size);
// Imports the maps of a cartridge image into destination and its music into
// the folder "dsmusic" beside it, with a report line for each on standard
// output and in the log. The number of maps written, or IMPORT_NOT_DS_IMAGE
// or IMPORT_WRITE_FAILED with the reason in message.
int dsmaps_import(const char *image, const char *destination, char *message, size_t size);

#endif
