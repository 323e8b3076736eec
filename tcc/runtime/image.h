/* Rows of the guest function map and translated real-mode drivers: the
   records generated code defines and the runtime reads. C that TinyCC and
   g++ both accept. */
#ifndef KLB_IMAGE_H
#define KLB_IMAGE_H

/* TinyCC runs with -nostdinc and ships no <stdint.h>; these match the
   platform's LP64 types exactly, so a second identical typedef elsewhere
   is harmless. */
#ifndef KLB_STDINT_TYPES
#define KLB_STDINT_TYPES
#if defined(__TINYC__)
typedef signed char int8_t;
typedef short int16_t;
typedef int int32_t;
typedef long int64_t;
typedef unsigned char uint8_t;
typedef unsigned short uint16_t;
typedef unsigned int uint32_t;
typedef unsigned long uint64_t;
typedef unsigned long uintptr_t;
#else
#include <stdint.h>
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One row of the function map: fn is the public weak name, so a patch that
   defines it is what the table holds. */
typedef struct GuestFunc {
    uint32_t addr;
    void (*fn)(void);
} GuestFunc;

typedef struct RmDriver {
    const char *name;          /* file name, upper case */
    const uint8_t *image;      /* the driver file's bytes */
    uint32_t size;
    uint16_t entry;            /* the file's word at offset 0x34 */
    void (*dispatch)(uint32_t off);
} RmDriver;

/* Declared here so a C++ build of the generated files gives them external
   linkage too. */
extern const GuestFunc guest_funcs[];
extern const RmDriver *const rm_drivers[];

#ifdef __cplusplus
}
#endif

#endif
