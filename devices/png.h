// Uncompressed PNG writer for screenshots.
#ifndef KLB_PNG_H
#define KLB_PNG_H

#include <stdint.h>

// pixels: w x h words 0xAARRGGBB, rows packed; alpha is dropped. Writes a
// temporary file beside path and renames it into place, so a failed write
// never leaves a truncated picture. Warns and returns false on any failure.
bool png_write(const char *path, const uint32_t *pixels, int w, int h);

#endif
