// DOS of the game: INT 21h served on the host. DOS handles index host file
// descriptors; paths go through dos_to_host; console text is code page 437
// converted to UTF-8. The PSP and environment live in guest memory where the
// DOS extender expects them. Guest thread only, after dos_init.
#include "runtime/dos.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "recomp/util.h"
#include "runtime/dospath.h"
#include "runtime/dpmi.h"
#include "runtime/dpmimem.h"
#include "runtime/hle.h"
#include "runtime/log.h"
#include "runtime/startup.h"
#include "devices/input.h"

// Answers a guest interrupt by reading and changing the caller's register block, with AH choosing
// the handler. dos_int21 clears carry before it dispatches, so a handler that simply returns has
// succeeded, while dos_fail sets carry and puts an error code in AX. File calls turn a guest name
// into a host path and store the opened descriptor in the handle table, where later calls find it
// through BX. dos_init has to run first, because a zeroed table would make each handle look open
// on descriptor 0. The DTA address is shared with the directory search, which writes its results
// there.
static int handles[DOS_HANDLES];
// Opened read-only although write access was asked: writes report access denied.
static uint8_t handle_ro[DOS_HANDLES];
// Written by dos_fail and left alone by successful calls, so function 59h can still report a
// failure after other calls have worked.
uint16_t dos_last_error;
// A linear address, already translated from DS:EDX by function 1Ah. The file search uses it both
// as the place for results and as the key of a running search.
uint32_t dta_addr = DOS_DTA_DEFAULT;

// Unicode values of bytes 80h..FFh in code page 437.
static const uint16_t cp437_hi[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The empty string after the last variable ends the list; then come a 16-bit count of 1 and the
// program's own path, the layout DOS programs scan to find their name. Take care when editing: a
// digit from 0 to 7 directly after \0 would be read as part of the octal escape.
static const char ENVIRONMENT[] =
    "COMSPEC=C:\\COMMAND.COM\0PATH=C:\\\0DOS4GVM=@HOLLMAR2.VMC\0\0\x01\0C:\\H2.EXE\0";

// ---- conversions --------------------------------------------------------

static size_t utf8_of(uint8_t byte, char out[3]) {
    // Three bytes are enough for out: the largest value in the table is 25A0h, and UTF-8 needs a
    // fourth byte only from 10000h up.
    return utf8_put(byte < 0x80 ? byte : cp437_hi[byte - 0x80], out);
}

// Converts until the next character and the closing zero no longer both fit, so a cut falls
// between characters and not inside a UTF-8 sequence. With out_size 3, the two bytes 82h 41h give
// the two-byte e-acute and the zero, and the A is dropped. With out_size 0 nothing is written, not
// even the zero.
char *dos_text_utf8(const uint8_t *bytes, size_t length, char *out, size_t out_size) {
    if (out_size == 0) return out;
    size_t o = 0;
    for (size_t i = 0; i < length; i++) {
        char c[3];
        size_t n = utf8_of(bytes[i], c);
        if (o + n + 1 > out_size) break;
        memcpy(out + o, c, n);
        o += n;
    }
    out[o] = 0;
    return out;
}

void console_write(FILE *stream, const uint8_t *bytes, size_t length) {
    for (size_t i = 0; i < length; i++) {
        char c[3];
        fwrite(c, 1, utf8_of(bytes[i], c), stream);
    }
    // Guest output may be a prompt without a newline, which a line-buffered stream would otherwise
    // hold back.
    fflush(stream);
}

int errno_to_dos(int host_error) {
    switch (host_error) {
    case ENOENT: return DOSERR_NO_FILE;
    case ENOTDIR: return DOSERR_NO_PATH;
    case ENFILE:
    case EMFILE: return DOSERR_TOO_MANY;
    case EBADF: return DOSERR_HANDLE;
    case ENOMEM: return DOSERR_MEMORY;
    // Everything without a closer DOS code, permission errors and existing targets among them,
    // becomes access denied.
    default: return DOSERR_ACCESS;
    }
}

// Packs local time into the two DOS words. 13:45:30 gives 13*2048 + 45*32 + 15 = 6DAFh, with
// seconds stored in steps of two. 15 August 1996 gives 16*512 + 8*32 + 15 = 210Fh.
void dos_time(time_t t, uint16_t *time_word, uint16_t *date_word) {
    struct tm tm;
    localtime_r(&t, &tm);
    // DOS years count from 1980; an earlier host date is stored as year 0 because the field has no
    // sign.
    int year = tm.tm_year + 1900 - 1980;
    *time_word = (uint16_t)(tm.tm_sec / 2 + tm.tm_min * 32 + tm.tm_hour * 2048);
    *date_word = (uint16_t)(tm.tm_mday + (tm.tm_mon + 1) * 32 + (year > 0 ? year : 0) * 512);
}

// ---- start-up -----------------------------------------------------------

void dos_init(int argc, char **argv) {
    // Handles 0 to 2 stand for the host's standard streams and the rest start free. Free is -1 and
    // not 0, since 0 is a real descriptor.
    for (int i = 0; i < DOS_HANDLES; i++) handles[i] = i < 3 ? i : -1;
    memset(handle_ro, 0, sizeof handle_ro);
    dos_last_error = 0;
    dta_addr = DOS_DTA_DEFAULT;
    dos_search_reset();

    uint8_t *psp = guest_ptr(DOS_PSP);
    memset(psp, 0, 0x100);
    // CDh 20h is the INT 20h instruction that DOS places at the start of a PSP.
    psp[0] = 0xCD;
    psp[1] = 0x20;
    // The word at offset 2 becomes A000h, the segment where conventional memory ends (640 KB).
    psp[2] = 0x00;
    psp[3] = 0xA0;
    // Low byte of the environment word, here selector 20h; the memset above left the high byte
    // zero.
    psp[0x2C] = 0x20;
    size_t n = 0;
    for (int i = 0; i < argc; i++) {
        size_t len = strlen(argv[i]);
        // The tail area runs from 81h to FFh. With at most 125 characters the carriage return
        // lands at FEh or lower. The first argument that does not fit ends the list, so no
        // argument is cut in half.
        if (n + 1 + len > 125) break;
        psp[0x81 + n] = ' ';
        memcpy(psp + 0x82 + n, argv[i], len);
        n += 1 + len;
    }
    // The length counts the leading spaces but not the carriage return: arguments A and BC are
    // stored as " A BC" with length 5, and 0Dh follows at 86h.
    psp[0x80] = (uint8_t)n;
    psp[0x81 + n] = 0x0D;

    memcpy(guest_ptr(DOS_ENV), ENVIRONMENT, sizeof ENVIRONMENT);
    rt_log(LOG_INFO, "game directory: %s", game_dir);
}

// ---- helpers shared by the functions ------------------------------------

void dos_fail(HleRegs *r, int code) {
    // Common exit for failing calls. It returns nothing, so handlers can write "return
    // dos_fail(...)" and leave in one step.
    dos_last_error = (uint16_t)code;
    r->cf = 1;
    hle_set16(&r->eax, (uint32_t)code);
}

static void set_ax(HleRegs *r, uint32_t v) { hle_set16(&r->eax, v); }
static void set_al(HleRegs *r, uint32_t v) { hle_set8(&r->eax, v); }
static void set_bx(HleRegs *r, uint32_t v) { hle_set16(&r->ebx, v); }
static void set_cx(HleRegs *r, uint32_t v) { hle_set16(&r->ecx, v); }
static void set_dx(HleRegs *r, uint32_t v) { hle_set16(&r->edx, v); }
static uint8_t ah_of(const HleRegs *r) { return (uint8_t)(r->eax >> 8); }
static uint8_t al_of(const HleRegs *r) { return (uint8_t)r->eax; }
// Real-mode callers pass a 16-bit count and the upper half of ECX may hold leftovers. ECX
// 00020010h means 16 bytes there, but 131088 bytes for a protected-mode caller.
static uint32_t count_of(const HleRegs *r) { return r->real_mode ? (r->ecx & 0xFFFF) : r->ecx; }
static uint32_t ds_edx(HleRegs *r) { return regs_lin(r, r->ds, r->edx); }

// out needs room for 256 bytes and is terminated even on failure. A false result means the error
// is already in the registers, so the caller just returns.
bool dos_read_path(HleRegs *r, uint32_t seg, uint32_t off, char *out) {
    const uint8_t *p = guest_ptr(regs_lin(r, seg, off));
    size_t n = 0;
    while (n < 255 && p[n]) {
        out[n] = (char)p[n];
        n++;
    }
    out[n] = 0;
    // A cut name could name another file: longer names are not found at all.
    if (p[n]) {
        // Reached when 255 characters were copied and the next byte is still not zero.
        dos_fail(r, DOSERR_NO_PATH);
        return false;
    }
    return true;
}

// The range test comes first so that a guest number up to FFFFh cannot index past the table.
static int valid_handle(uint32_t h) { return h < DOS_HANDLES && handles[h] != -1; }

// Lowest free handle from 5 up, or -1.
static int take_handle(int fd, int read_only) {
    // DOS reserves the first five numbers for standard devices, so files start at 5 even though 3
    // and 4 are unused here. When the table is full the descriptor stays open and the caller has
    // to close it.
    for (int h = 5; h < DOS_HANDLES; h++) {
        if (handles[h] == -1) {
            handles[h] = fd;
            handle_ro[h] = (uint8_t)read_only;
            return h;
        }
    }
    return -1;
}

// Maps the path at DS:EDX; on failure reports `code` and returns 0.
static int map_path(HleRegs *r, char *dos, char *host, int must_exist, int code) {
    // dos_read_path has reported its own error by now, so `code` covers just the mapping step. The
    // buffers must hold 256 and 1024 bytes.
    if (!dos_read_path(r, r->ds, r->edx, dos)) return 0;
    if (dos_to_host(dos, host, 1024, must_exist)) return 1;
    dos_fail(r, code);
    return 0;
}

static int is_dir(const char *host) {
    struct stat st;
    return stat(host, &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- console ------------------------------------------------------------

static void print_string(HleRegs *r) {
    // The '$' ends the text and is not printed. The 4096-byte limit stops the scan when the guest
    // string has no terminator.
    const uint8_t *p = guest_ptr(ds_edx(r));
    size_t n = 0;
    while (n < 4096 && p[n] != '$') n++;
    console_write(stdout, p, n);
}

static void char_input(HleRegs *r) {
    // Works on a copy with AH = 0, the keyboard service's read-key function, so that the scan code
    // and other changes do not reach the caller; the character alone is taken back into AL.
    HleRegs k = *r;
    k.eax = 0;
    input_int16(&k);
    set_al(r, k.eax);
}

// ---- files --------------------------------------------------------------

static void open_file(HleRegs *r) {
    char dos[256], host[1024];
    if (!dos_read_path(r, r->ds, r->edx, dos)) return;
    if (!dos_to_host(dos, host, sizeof host, 1)) {
        if (log_level >= LOG_DEBUG) rt_log(LOG_DEBUG, "open %s: not found", dos);
        dos_fail(r, DOSERR_NO_FILE);
        return;
    }
    // A folder cannot be opened as a file.
    if (is_dir(host)) {
        dos_fail(r, DOSERR_ACCESS);
        return;
    }
    // The low two bits of AL hold the access mode; the higher ones are sharing flags and are
    // dropped. Modes 0 and 3 both open for reading.
    int access = al_of(r) & 3;
    int flags = access == 1 ? O_WRONLY : access == 2 ? O_RDWR : O_RDONLY;
    int fd = open(host, flags | O_CLOEXEC);
    int read_only = flags == O_RDONLY;
    // A file the host protects against writing can still be opened by a game that asks for read
    // and write but just reads. Mode 2 on such a file fails with O_RDWR, succeeds on the second
    // try and is marked read-only, so write_handle refuses later writes.
    if (fd < 0 && flags != O_RDONLY) {
        fd = open(host, O_RDONLY | O_CLOEXEC);
        read_only = 1;
    }
    if (fd < 0) {
        // errno belongs to the last attempt, which is the read-only one if there was a retry.
        dos_fail(r, errno_to_dos(errno));
        return;
    }
    int h = take_handle(fd, read_only);
    if (h < 0) {
        // The table is full and nothing else knows this descriptor, so it would leak without the
        // close.
        close(fd);
        dos_fail(r, DOSERR_TOO_MANY);
        return;
    }
    if (log_level >= LOG_DEBUG) rt_log(LOG_DEBUG, "open %s -> %d", dos, h);
    set_ax(r, (uint32_t)h);
}

// Serves 3Ch, which empties an existing file, and 5Bh, which fails if the file exists. The name
// itself may be missing on the host, but its folder has to resolve.
static void create_file(HleRegs *r, int exclusive) {
    char dos[256], host[1024];
    if (!map_path(r, dos, host, 0, DOSERR_NO_PATH)) return;
    // O_EXCL lets the host test and create in one step, so no separate existence check is needed.
    // The file is opened for reading too, because DOS gives a created file both kinds of access.
    int fd = open(host, O_RDWR | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), 0644);
    if (fd < 0) {
        dos_fail(r, errno == EEXIST ? DOSERR_ACCESS : errno_to_dos(errno));
        return;
    }
    int h = take_handle(fd, 0);
    if (h < 0) {
        close(fd);
        dos_fail(r, DOSERR_TOO_MANY);
        return;
    }
    rt_log(LOG_DEBUG, "create %s -> %d", dos, h);
    set_ax(r, (uint32_t)h);
}

static void close_handle(HleRegs *r) {
    uint32_t h = r->ebx & 0xFFFF;
    if (!valid_handle(h)) return dos_fail(r, DOSERR_HANDLE);
    // The standard streams belong to the whole host process, which still uses them for its own
    // output; for these the guest handle alone is given up. Its number is not reused, as
    // take_handle starts at 5.
    if (h >= 3) close(handles[h]);
    handles[h] = -1;
}

static void read_handle(HleRegs *r) {
    uint32_t h = r->ebx & 0xFFFF;
    if (!valid_handle(h)) return dos_fail(r, DOSERR_HANDLE);
    // Standard input reads as end of file, so the call does not block on the host terminal; keys
    // arrive through char_input instead.
    if (h == 0) {
        r->eax = 0;
        return;
    }
    // Fewer bytes than asked for, or zero at the end of the file, is a success; the guest compares
    // the count itself.
    ssize_t n = read(handles[h], guest_ptr(ds_edx(r)), count_of(r));
    if (n < 0) return dos_fail(r, errno_to_dos(errno));
    // The whole register is set, since a protected-mode read can return more than FFFFh bytes.
    r->eax = (uint32_t)n;
}

static void truncate_here(HleRegs *r, uint32_t h) {
    // A DOS write of zero bytes sets the file's length to the current position: after a seek to
    // 100 it cuts or extends the file to 100 bytes. Standard streams are left out.
    off_t pos = lseek(handles[h], 0, SEEK_CUR);
    if (pos >= 0 && h >= 3 && ftruncate(handles[h], pos) != 0) rt_log(LOG_WARN, "truncate failed");
    r->eax = 0;
}

static void write_handle(HleRegs *r) {
    uint32_t h = r->ebx & 0xFFFF;
    if (!valid_handle(h)) return dos_fail(r, DOSERR_HANDLE);
    uint32_t count = count_of(r);
    // Must come before the console branch and the write, because a host write of zero bytes would
    // leave the length as it is.
    if (count == 0) return truncate_here(r, h);
    if (h == 1 || h == 2) {
        console_write(h == 1 ? stdout : stderr, guest_ptr(ds_edx(r)), count);
        r->eax = count;
        return;
    }
    // Answered here because the descriptor may have been opened without the write access the guest
    // asked for.
    if (handle_ro[h]) return dos_fail(r, DOSERR_ACCESS);
    ssize_t n = write(handles[h], guest_ptr(ds_edx(r)), count);
    if (n < 0) return dos_fail(r, errno_to_dos(errno));
    r->eax = (uint32_t)n;
}

static void seek_handle(HleRegs *r) {
    uint32_t h = r->ebx & 0xFFFF;
    if (!valid_handle(h)) return dos_fail(r, DOSERR_HANDLE);
    // CX:DX form one signed 32-bit distance: FFFFh:FFF0h is -16, which with method 2 lands 16
    // bytes before the end.
    int32_t offset = (int32_t)((r->ecx & 0xFFFF) << 16 | (r->edx & 0xFFFF));
    int whence = al_of(r) == 0 ? SEEK_SET : al_of(r) == 1 ? SEEK_CUR : SEEK_END;
    off_t pos = lseek(handles[h], offset, whence);
    if (pos < 0) return dos_fail(r, DOSERR_SEEK);
    // The new position goes back split over DX:AX, so 00012345h returns DX = 1 and AX = 2345h.
    set_ax(r, (uint32_t)pos);
    set_dx(r, (uint32_t)pos >> 16);
}

static void dup_handle(HleRegs *r) {
    uint32_t h = r->ebx & 0xFFFF;
    if (!valid_handle(h)) return dos_fail(r, DOSERR_HANDLE);
    // dup shares one file position between both descriptors, which is what DOS programs expect of
    // a duplicated handle. The read-only mark has to be copied along with it.
    int fd = dup(handles[h]);
    if (fd < 0) return dos_fail(r, DOSERR_TOO_MANY);
    int nh = take_handle(fd, handle_ro[h]);
    if (nh < 0) {
        close(fd);
        return dos_fail(r, DOSERR_TOO_MANY);
    }
    set_ax(r, (uint32_t)nh);
}

static void file_time(HleRegs *r) {
    uint32_t h = r->ebx & 0xFFFF;
    if (!valid_handle(h)) return dos_fail(r, DOSERR_HANDLE);
    // Requests other than reading the stamp report success and leave the host file's time alone.
    if (al_of(r) != 0) return;
    struct stat st;
    if (fstat(handles[h], &st) != 0) return dos_fail(r, errno_to_dos(errno));
    uint16_t t, d;
    dos_time(st.st_mtime, &t, &d);
    set_cx(r, t);
    set_dx(r, d);
}

static void ioctl(HleRegs *r) {
    uint8_t al = al_of(r);
    switch (al) {
    case 0x00: {
        uint32_t h = r->ebx & 0xFFFF;
        if (!valid_handle(h)) return dos_fail(r, DOSERR_HANDLE);
        // Bit 7 marks a character device, as for the three standard handles. For a file it is
        // clear and the low bits give the drive, 2 being C:.
        set_dx(r, h <= 2 ? 0x80D3 : 0x0002);
        return;
    }
    case 0x01: return;
    // AX = 1 says that the drive is not removable. The next two answers make it a local drive with
    // a single letter.
    case 0x08: set_ax(r, 1); return;
    case 0x09: set_dx(r, 0); return;
    case 0x0E: set_al(r, 0); return;
    default:
        if (log_level >= LOG_DEBUG) rt_log(LOG_DEBUG, "ioctl %02x ignored", al);
        return;
    }
}

// ---- folders and names --------------------------------------------------

static void make_dir(HleRegs *r) {
    char dos[256], host[1024];
    // The last component may be missing because it is about to be made; its parent must exist.
    if (!map_path(r, dos, host, 0, DOSERR_NO_PATH)) return;
    if (mkdir(host, 0755) != 0) dos_fail(r, errno_to_dos(errno));
}

static void remove_dir(HleRegs *r) {
    char dos[256], host[1024];
    if (!map_path(r, dos, host, 1, DOSERR_NO_PATH)) return;
    if (rmdir(host) != 0) dos_fail(r, errno_to_dos(errno));
}

// The reported current directory must fit the 64-byte buffer of function 47h.
enum { DOS_CWD_MAX = 63 };

// The new directory is built in a local buffer and copied to dos_cwd after the checks have passed,
// so a failed call leaves the old one in force. The text is kept without drive, leading or
// trailing backslash: "C:\DATA\" becomes "DATA", and "\" becomes the empty string, which is the
// root.
static void change_dir(HleRegs *r) {
    char dos[256], host[1024];
    if (!map_path(r, dos, host, 1, DOSERR_NO_PATH)) return;
    if (!is_dir(host)) return dos_fail(r, DOSERR_NO_PATH);
    const char *rest = dos;
    if (rest[0] && rest[1] == ':') rest += 2;
    char next[512];
    if (rest[0] == '\\') snprintf(next, sizeof next, "%s", rest + 1);
    else if (dos_cwd[0]) snprintf(next, sizeof next, "%s\\%s", dos_cwd, rest);
    else snprintf(next, sizeof next, "%s", rest);
    size_t n = strlen(next);
    while (n && next[n - 1] == '\\') next[--n] = 0;
    // Refused here because current_dir would otherwise have to cut the path, and the guest would
    // later return to a wrong folder.
    if (n > DOS_CWD_MAX) return dos_fail(r, DOSERR_NO_PATH);
    memcpy(dos_cwd, next, n + 1);
}

static void current_dir(HleRegs *r) {
    uint8_t *out = guest_ptr(regs_lin(r, r->ds, r->esi));
    size_t i = 0;
    // Letters are raised to capitals, as DOS reports them, while dos_cwd keeps the guest's
    // spelling. At most 63 characters and the zero are written to DS:ESI.
    for (; dos_cwd[i] && i < DOS_CWD_MAX; i++) {
        char c = dos_cwd[i];
        out[i] = (uint8_t)(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    out[i] = 0;
}

static void delete_file(HleRegs *r) {
    char dos[256], host[1024];
    if (!map_path(r, dos, host, 1, DOSERR_NO_FILE)) return;
    if (unlink(host) != 0) dos_fail(r, errno_to_dos(errno));
}

static void attributes(HleRegs *r) {
    char dos[256], host[1024];
    if (!map_path(r, dos, host, 1, DOSERR_NO_FILE)) return;
    struct stat st;
    if (stat(host, &st) != 0) return dos_fail(r, DOSERR_NO_FILE);
    // Folders report the directory bit 10h and files the archive bit 20h. Other subfunctions
    // change nothing once the name has been found.
    if (al_of(r) == 0) set_cx(r, S_ISDIR(st.st_mode) ? 0x10 : 0x20);
}

static void rename_file(HleRegs *r) {
    char old_dos[256], new_dos[256], old_host[1024], new_host[1024];
    if (!dos_read_path(r, r->ds, r->edx, old_dos) || !dos_read_path(r, r->es, r->edi, new_dos)) return;
    // The old name must exist, while the last part of the new one may be missing. Both are mapped
    // before the host is touched.
    if (!dos_to_host(old_dos, old_host, sizeof old_host, 1) ||
        !dos_to_host(new_dos, new_host, sizeof new_host, 0))
        return dos_fail(r, DOSERR_NO_FILE);
    // DOS never replaces an existing target; POSIX rename would.
    if (renameat2(AT_FDCWD, old_host, AT_FDCWD, new_host, RENAME_NOREPLACE) != 0)
        dos_fail(r, errno == EEXIST ? DOSERR_ACCESS : errno_to_dos(errno));
}

// ---- date, time, memory -------------------------------------------------

static void get_date(HleRegs *r) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    set_cx(r, (uint32_t)(tm.tm_year + 1900));
    // Month in DH and day in DL; the +1 is there because tm_mon counts from 0.
    set_dx(r, (uint32_t)((tm.tm_mon + 1) << 8 | tm.tm_mday));
    set_al(r, (uint32_t)tm.tm_wday);
}

static void get_time(HleRegs *r) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    set_cx(r, (uint32_t)(tm.tm_hour << 8 | tm.tm_min));
    // DL takes hundredths of a second: 370000000 ns divided by 10000000 is 37, and the result
    // stays within 0 to 99.
    set_dx(r, (uint32_t)(tm.tm_sec << 8 | (ts.tv_nsec / 10000000)));
}

static void country_info(HleRegs *r) {
    if (al_of(r) != 0) return;
    uint8_t *p = guest_ptr(ds_edx(r));
    // Clearing the 34-byte block also supplies the zeros that end each short string written below.
    memset(p, 0, 34);
    // Date order 1 is day, month, year. It goes with the German separators below and with country
    // code 49 in BX.
    p[0] = 1;
    memcpy(p + 2, "DM", 2);
    p[7] = '.';
    p[9] = ',';
    p[0x0B] = '.';
    p[0x0D] = ':';
    set_bx(r, 49);
}

static void alloc_memory(HleRegs *r) {
    uint16_t seg, sel;
    if (!dosmem_alloc(r->ebx & 0xFFFF, &seg, &sel)) {
        // DOS returns the largest free block along with the error, so that a program can ask again
        // for a size that fits.
        set_bx(r, dosmem_largest());
        return dos_fail(r, DOSERR_MEMORY);
    }
    // A real-mode caller can use a segment, a protected-mode caller needs a selector; free_memory
    // looks the block up by the same kind of value.
    set_ax(r, r->real_mode ? seg : sel);
}

static void free_memory(HleRegs *r) {
    int i = dosmem_find(r->es, r->real_mode);
    if (i < 0) return dos_fail(r, DOSERR_BLOCK);
    dosmem_free(i);
}

static void set_vector(HleRegs *r) {
    if (r->real_mode) {
        rt_log(LOG_WARN, "real-mode int 21h/25h ignored");
        return;
    }
    pm_vector_set(al_of(r), r->ds, r->edx);
}

static void get_vector(HleRegs *r) {
    uint16_t sel = 0;
    // The offset fills all of EBX, since protected-mode handlers have 32-bit offsets.
    r->ebx = pm_vector_get(al_of(r), &sel);
    r->es = sel;
}

static void dos4gw_check(HleRegs *r) {
    // The extender's presence check passes this exact AX and DX pair. Other values fail like an
    // unknown function.
    if ((r->eax & 0xFFFF) == 0xFF00 && (r->edx & 0xFFFF) == 0x0078) r->eax = 0x4734FFFF;
    else dos_fail(r, DOSERR_FUNCTION);
}

// ---- the service --------------------------------------------------------

void dos_int21(HleRegs *r) {
    if (log_level >= LOG_TRACE)
        rt_log(LOG_TRACE, "int21 ah=%02x al=%02x bx=%04x cx=%04x edx=%08x", ah_of(r), al_of(r),
               r->ebx & 0xFFFF, r->ecx & 0xFFFF, r->edx);
    // Handlers touch carry on failure alone, so it must be clear beforehand; a value left by the
    // guest would look like an error.
    r->cf = 0;
    uint8_t dl = (uint8_t)r->edx;
    switch (ah_of(r)) {
    case 0x02: console_write(stdout, &dl, 1); set_al(r, dl); break;       // character output
    case 0x06:                                                            // direct console I/O
        if (dl != 0xFF) fwrite(&dl, 1, 1, stdout);
        else { r->zf = 1; set_al(r, 0); }
        break;
    case 0x07: case 0x08: char_input(r); break;                          // input without echo
    case 0x09: print_string(r); break;                                   // print string
    case 0x0B: set_al(r, 0); break;                                      // input status
    case 0x0D: break;                                                    // disk reset
    // Reports 26 drive letters, 1Ah. The choice is not stored, and function 19h keeps answering 2,
    // which is C:.
    case 0x0E: set_al(r, 0x1A); break;                                   // select disk
    case 0x19: set_al(r, 2); break;                                      // current disk
    case 0x1A: dta_addr = ds_edx(r); break;                              // set DTA
    case 0x25: set_vector(r); break;                                     // set vector
    case 0x2A: get_date(r); break;                                       // get date
    case 0x2B: set_al(r, 0); break;                                      // set date
    case 0x2C: get_time(r); break;                                       // get time
    case 0x2D: set_al(r, 0); break;                                      // set time
    case 0x2F: r->es = 0x10; r->ebx = dta_addr; break;                   // get DTA
    // The major version is in AL and the minor in AH: 6 and 16h, which is 22, make DOS 6.22.
    case 0x30: set_ax(r, 0x1606); set_bx(r, 0xFF00); set_cx(r, 0); break; // DOS version
    case 0x33: if (al_of(r) == 0) r->edx &= 0xFFFFFF00u; break;          // Ctrl-Break state
    case 0x35: get_vector(r); break;                                     // get vector
    case 0x36:                                                           // disk free space
        // 64 sectors of 512 bytes make 32 KB clusters, so 7FFFh free ones come to just under 1 GB
        // and FFFFh in total to just under 2 GB. Both stay below 2^31, where a signed 32-bit byte
        // count would turn negative.
        set_ax(r, 0x40); set_bx(r, 0x7FFF); set_cx(r, 0x200); set_dx(r, 0xFFFF);
        break;
    case 0x38: country_info(r); break;                                   // country information
    case 0x39: make_dir(r); break;                                       // make directory
    case 0x3A: remove_dir(r); break;                                     // remove directory
    case 0x3B: change_dir(r); break;                                     // change directory
    case 0x3C: create_file(r, 0); break;                                 // create file
    case 0x3D: open_file(r); break;                                      // open file
    case 0x3E: close_handle(r); break;                                   // close
    case 0x3F: read_handle(r); break;                                    // read
    case 0x40: write_handle(r); break;                                   // write
    case 0x41: delete_file(r); break;                                    // delete file
    case 0x42: seek_handle(r); break;                                    // move file pointer
    case 0x43: attributes(r); break;                                     // file attributes
    case 0x44: ioctl(r); break;                                          // IOCTL
    case 0x45: dup_handle(r); break;                                     // duplicate handle
    case 0x47: current_dir(r); break;                                    // current directory
    case 0x48: alloc_memory(r); break;                                   // allocate memory
    case 0x49: free_memory(r); break;                                    // free memory
    case 0x4A: break;                                                    // resize memory
    case 0x4C: rt_exit(al_of(r)); break;                                 // terminate
    case 0x4E: dos_find_first(r); break;                                 // find first
    case 0x4F: dos_find_next(r); break;                                  // find next
    case 0x56: rename_file(r); break;                                    // rename
    case 0x57: file_time(r); break;                                      // file date and time
    case 0x59: set_ax(r, dos_last_error); set_bx(r, 0x0101); set_cx(r, 0); break; // extended error
    case 0x5B: create_file(r, 1); break;                                 // create new file
    // Both values name the PSP filled by dos_init: segment 1000h is linear 10000h, and
    // protected-mode callers get a selector instead.
    case 0x62: set_bx(r, r->real_mode ? 0x1000 : 0x18); break;           // get PSP
    case 0xFF: dos4gw_check(r); break;                                   // DOS/4GW presence
    default:
        rt_log(LOG_WARN, "unhandled int 21h function %02xh (al=%02x)", ah_of(r), al_of(r));
        dos_fail(r, DOSERR_FUNCTION);
        break;
    }
}

void dos_int2f(HleRegs *r) {
    // These checks are told apart by what comes back. For 1687h AX stays as it was, and a value
    // other than zero means that no DPMI host is there.
    switch (r->eax & 0xFFFF) {
    case 0x1687: break;                      // DPMI check: none for real-mode callers
    case 0x1600: set_al(r, 0); break;        // no Windows enhanced mode
    case 0x1500: set_bx(r, 0); break;        // no CD-ROM drives
    default:
        if (log_level >= LOG_DEBUG) rt_log(LOG_DEBUG, "int 2Fh ax=%04x ignored", r->eax & 0xFFFF);
        break;
    }
}
