// Host path helpers for the data folder: a path either fits its buffer whole
// or is not used at all.
#ifndef KLB_PATHUTIL_H
#define KLB_PATHUTIL_H

#include <stddef.h>
#include <stdint.h>

// Formats into out; false (errno ENAMETOOLONG) when the text does not fit.
bool path_format(char *out, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Creates the folder and its missing parents; an existing folder is success.
// False with errno set on failure.
bool path_mkdirs(const char *path, unsigned mode);
bool path_is_dir(const char *path);
// The whole file in a new buffer (free it) when it holds fewer than `limit`
// bytes; false, errno set, when it cannot be read, holds more or memory runs
// out. Reads to the end whatever its size said.
bool path_read(const char *path, uint64_t limit, uint8_t **out, size_t *size);

#endif
