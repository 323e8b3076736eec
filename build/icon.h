// The program's logo as built-in pictures: the window icon and the UI
// toolkit's logo. Square, 32-bit RGBA in the byte order red, green, blue,
// alpha, largest first (256, 128, 64, 48, 32, 24, 16 pixels).
#ifndef KLB_BUILD_ICON_H
#define KLB_BUILD_ICON_H

#include <stdint.h>

enum { ICON_IMAGES = 7 };
extern const int icon_sizes[ICON_IMAGES];
extern const uint8_t *const icon_images[ICON_IMAGES];

#endif
