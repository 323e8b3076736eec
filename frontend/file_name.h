// The display name of a path the user chose: the file's own name, also for
// a document URI whose last segment still holds folders in %-encoding.
#ifndef KLB_FILE_NAME_H
#define KLB_FILE_NAME_H

#include <stddef.h>

// Writes at most size - 1 bytes and always terminates (size above 0).
void file_name(const char *path, char *out, size_t size);

#endif
