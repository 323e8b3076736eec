// The game's own pictures (GFX/PICS/*.LBM) as 32-bit pixels for the
// launcher's backdrops. They are 8-bit chunky IFF files (FORM of type
// "PBM "): a BMHD header, a CMAP palette and a BODY of palette indices, rows
// stored plain or packed with ByteRun1. Nothing else of IFF is read.
#ifndef KLB_LBM_H
#define KLB_LBM_H

#include <stddef.h>
#include <stdint.h>

enum { LBM_SIZE_MAX = 4096 };

// Reads the picture at path. Gives width x height words 0xAARRGGBB, row by
// row, that the caller frees with free(), and stores the size through the
// two pointers; gives null (and logs nothing, leaving the sizes alone) for
// a file that cannot be read or is no such picture.
uint32_t *lbm_load(const char *path, int *width, int *height);
// The same over a file's bytes in memory; never reads outside them.
uint32_t *lbm_decode(const uint8_t *data, size_t size, int *width, int *height);

#endif
