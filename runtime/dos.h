// DOS services of INT 21h and 2Fh over host files, and the 8.3 file search.
#ifndef KLB_DOS_H
#define KLB_DOS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "runtime/hle.h"

enum {
    DOS_HANDLES = 64,
    DOS_PSP = 0x10000,
    DOS_ENV = 0x10100,
    DOS_DTA_DEFAULT = 0x10080,
};

// DOS error codes the services report.
enum {
    DOSERR_FUNCTION = 1,
    DOSERR_NO_FILE = 2,
    DOSERR_NO_PATH = 3,
    DOSERR_TOO_MANY = 4,
    DOSERR_ACCESS = 5,
    DOSERR_HANDLE = 6,
    DOSERR_MEMORY = 8,
    DOSERR_BLOCK = 9,
    DOSERR_NO_MORE = 0x12,
    DOSERR_SEEK = 0x19,
};

#ifdef __cplusplus
extern "C" {
#endif

void dos_init(int argc, char **argv);
void dos_int21(HleRegs *r);
void dos_int2f(HleRegs *r);
char *dos_text_utf8(const uint8_t *bytes, size_t length, char *out, size_t out_size);
void console_write(FILE *stream, const uint8_t *bytes, size_t length);
int errno_to_dos(int host_error);
void dos_time(time_t t, uint16_t *time_word, uint16_t *date_word);
uint32_t dos_count(const char *dos_folder, const char *pattern);

#ifdef __cplusplus
}
#endif

// Shared between the services and the file search.
extern uint16_t dos_last_error;
extern uint32_t dta_addr;
void dos_fail(HleRegs *r, int code);
// The name at seg:off into 256 bytes; a longer one fails the call with error 3.
bool dos_read_path(HleRegs *r, uint32_t seg, uint32_t off, char *out);
void dos_find_first(HleRegs *r);
void dos_find_next(HleRegs *r);
int match83(const char *pattern, const char *name);
void dos_search_reset(void);

#endif
