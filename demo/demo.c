/* The built-in demo: a small DOS protected-mode program that exercises what
 * the game needs of the runtime and counts its own failed checks, which
 * become its exit code (unless the game argument "exit=N" chooses one).
 * Built freestanding for a 486 with x87 math. */
#include <stdint.h>

typedef unsigned int size_t;

void *memcpy(void *d, const void *s, size_t n);
void *memset(void *d, int c, size_t n);
int demo_setjmp(uint32_t *buf);
void demo_longjmp(uint32_t *buf, int value) __attribute__((noreturn));
void timer_isr(void);
void kbd_isr(void);
void mouse_handler(void);

volatile uint32_t timer_ticks;
uint32_t old_timer_off, old_timer_sel;

/* Filled by the keyboard interrupt and the mouse handler (start.asm). */
volatile uint8_t key_codes[64];
volatile uint32_t key_count;
volatile uint32_t mouse_events, mouse_buttons, mouse_x, mouse_y, mouse_calls;
static int checks, failed;

/* ---- registers and interrupts ------------------------------------------ */

typedef struct {
    uint32_t eax, ebx, ecx, edx, esi, edi;
    uint32_t cf;
} Regs;

/* Load the registers from the record, raise the interrupt, store them back
 * with the carry flag (start.asm). */
void int21(Regs *r);
void int31(Regs *r);
void int10(Regs *r);
void int16(Regs *r);
void int33(Regs *r);

static void outb(uint16_t port, uint8_t v) { __asm__ volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
static uint8_t inb(uint16_t port) {
    uint8_t v;
    __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

/* ---- text output --------------------------------------------------------- */

static size_t str_len(const char *s) {
    size_t n;
    /* repne scasb over the text, the way DOS-era string code does it. */
    __asm__ volatile("repne scasb" : "=c"(n), "+D"(s) : "a"(0), "0"(0xFFFFFFFFu) : "memory", "cc");
    return ~n - 1;
}

static void print(const char *s) {
    Regs r = {0x4000, 1, str_len(s), (uint32_t)s, 0, 0, 0};
    int21(&r);
}

static void print_num(uint32_t v) {
    char buf[12];
    int i = 11;
    buf[i] = 0;
    do {
        buf[--i] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    print(buf + i);
}

static void check(int ok, const char *what) {
    checks++;
    if (!ok) {
        failed++;
        print("demo: check failed: ");
        print(what);
        print("\r\n");
    }
}

/* ---- library pieces the compiler may call -------------------------------- */

void *memcpy(void *d, const void *s, size_t n) {
    void *ret = d;
    __asm__ volatile("mov %2, %%edx\n\tshr $2, %2\n\trep movsl\n\tmov %%edx, %2\n\tand $3, %2\n\trep movsb"
                     : "+D"(d), "+S"(s), "+c"(n) : : "edx", "memory", "cc");
    return ret;
}

void *memset(void *d, int c, size_t n) {
    void *ret = d;
    __asm__ volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
    return ret;
}

static int mem_cmp(const void *a, const void *b, size_t n) {
    if (!n) return 0;
    uint8_t diff;
    __asm__ volatile("repe cmpsb\n\tsetne %0" : "=q"(diff), "+S"(a), "+D"(b), "+c"(n) : : "memory", "cc");
    return diff;
}

/* ---- the checks ------------------------------------------------------------ */

static void test_dpmi(void) {
    Regs r = {0x0400, 0, 0, 0, 0, 0, 0};
    int31(&r);
    check(!r.cf && (r.eax & 0xFFFF) == 0x005A, "DPMI version 0.9");

    r = (Regs){0x0000, 0, 1, 0, 0, 0, 0};
    int31(&r);
    uint32_t sel = r.eax & 0xFFFF;
    check(!r.cf && sel >= 0x48, "allocate a descriptor");
    r = (Regs){0x0007, sel, 0x0012, 0x3456, 0, 0, 0};
    int31(&r);
    r = (Regs){0x0006, sel, 0, 0, 0, 0, 0};
    int31(&r);
    check(!r.cf && (r.ecx & 0xFFFF) == 0x0012 && (r.edx & 0xFFFF) == 0x3456, "descriptor base");
    r = (Regs){0x0001, sel, 0, 0, 0, 0, 0};
    int31(&r);
    check(!r.cf, "free the descriptor");

    r = (Regs){0x0501, 0x0001, 0x0000, 0, 0, 0, 0};
    int31(&r);
    uint32_t block = (r.ebx & 0xFFFF) << 16 | (r.ecx & 0xFFFF);
    check(!r.cf && block >= 0x1000000, "allocate 64 KiB of extended memory");
    if (!r.cf) {
        uint32_t *p = (uint32_t *)block;
        for (int i = 0; i < 16384; i++) p[i] = (uint32_t)i * 2654435761u;
        uint32_t sum = 0;
        for (int i = 0; i < 16384; i++) sum += p[i] ^ (uint32_t)i;
        check(sum == 0x98c90000u, "extended memory keeps what was written");
        r = (Regs){0x0502, 0, 0, 0, block >> 16, block & 0xFFFF, 0};
        int31(&r);
        check(!r.cf, "free extended memory");
    }

    r = (Regs){0x0100, 0x100, 0, 0, 0, 0, 0};
    int31(&r);
    uint32_t seg = r.eax & 0xFFFF;
    check(!r.cf && seg >= 0x2000 && seg < 0xA000, "allocate conventional memory");
    if (!r.cf) {
        memset((void *)(seg * 16), 0x5A, 0x1000);
        check(((volatile uint8_t *)(seg * 16))[0xFFF] == 0x5A, "conventional memory is flat");
        r = (Regs){0x0101, 0, 0, r.edx, 0, 0, 0};
        int31(&r);
        check(!r.cf, "free conventional memory");
    }
}

static void test_timer(void) {
    Regs r = {0x0204, 8, 0, 0, 0, 0, 0};
    int31(&r);
    old_timer_sel = r.ecx & 0xFFFF;
    old_timer_off = r.edx;
    uint16_t cs;
    __asm__ volatile("mov %%cs, %0" : "=r"(cs));
    r = (Regs){0x0205, 8, cs, (uint32_t)timer_isr, 0, 0, 0};
    int31(&r);
    check(!r.cf, "hook the timer interrupt");

    /* 100 Hz: divisor 11932 in mode 2. */
    outb(0x43, 0x34);
    outb(0x40, 11932 & 0xFF);
    outb(0x40, 11932 >> 8);
    outb(0x21, inb(0x21) & ~1);
    __asm__ volatile("sti");
    uint32_t start = timer_ticks;
    for (uint32_t spins = 0; timer_ticks - start < 10 && spins < 2000; spins++) __asm__ volatile("hlt");
    check(timer_ticks - start >= 10, "the hooked timer ticks");

    outb(0x43, 0x34);
    outb(0x40, 0);
    outb(0x40, 0);
    r = (Regs){0x0205, 8, old_timer_sel, old_timer_off, 0, 0, 0};
    int31(&r);
}

static uint32_t open_file(const char *name, uint32_t mode) {
    Regs r = {0x3D00 | mode, 0, 0, (uint32_t)name, 0, 0, 0};
    int21(&r);
    return r.cf ? 0xFFFFFFFFu : (r.eax & 0xFFFF);
}

static void test_files(void) {
    static const char text[] = "The Hollmars are waiting.";
    Regs r = {0x3C00, 0, 0, (uint32_t)"SAVE\\DEMO.SAV", 0, 0, 0};
    int21(&r);
    uint32_t h = r.eax & 0xFFFF;
    check(!r.cf, "create the save file");
    r = (Regs){0x4000, h, sizeof text, (uint32_t)text, 0, 0, 0};
    int21(&r);
    check(!r.cf && r.eax == sizeof text, "write the save file");
    r = (Regs){0x3E00, h, 0, 0, 0, 0, 0};
    int21(&r);

    h = open_file("save\\demo.sav", 0);
    check(h != 0xFFFFFFFFu, "open the save file in another letter case");
    char back[64];
    r = (Regs){0x4200, h, 0, 4, 0, 0, 0};
    int21(&r);
    check(!r.cf && (r.eax & 0xFFFF) == 4, "seek");
    r = (Regs){0x3F00, h, sizeof back, (uint32_t)back, 0, 0, 0};
    int21(&r);
    check(!r.cf && r.eax == sizeof text - 4 && !mem_cmp(back, text + 4, sizeof text - 4), "read back");
    r = (Regs){0x3E00, h, 0, 0, 0, 0, 0};
    int21(&r);

    check(open_file("NOSUCH.DAT", 0) == 0xFFFFFFFFu, "a missing file is not found");

    static uint8_t dta[64];
    r = (Regs){0x1A00, 0, 0, (uint32_t)dta, 0, 0, 0};
    int21(&r);
    int found = 0;
    r = (Regs){0x4E00, 0, 0, (uint32_t)"SAVE\\*.SAV", 0, 0, 0};
    for (int21(&r); !r.cf; int21(&r)) {
        if (!mem_cmp(dta + 0x1E, "DEMO.SAV", 9)) found++;
        r = (Regs){0x4F00, 0, 0, 0, 0, 0, 0};
    }
    check(found == 1, "find the save file");
}

/* Dense cases that each do something else: the compiler makes a jump table. */
static uint32_t __attribute__((noinline)) pick(uint32_t i, uint32_t v) {
    switch (i) {
    case 0: return v + 11;
    case 1: return v * 23;
    case 2: return v ^ 0x5A5A;
    case 3: return v << 3;
    case 4: return v - 59;
    case 5: return v >> 2;
    case 6: return ~v;
    case 7: return v | 0x100;
    case 8: return v & 0xF0F;
    default: return 0;
    }
}

static uint32_t twice(uint32_t v) { return v * 2; }
static uint32_t square(uint32_t v) { return v * v; }
static uint32_t negate(uint32_t v) { return 0 - v; }
static uint32_t (*volatile ops[])(uint32_t) = {twice, square, negate};

static void test_control(void) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 12; i++) sum += pick(i, 1000 + i);
    check(sum == 1011 + 23023 + (1002 ^ 0x5A5A) + (1003 << 3) + 945 + 251 + (uint32_t)~1006u + (1007 | 0x100) +
                     (1008 & 0xF0F),
          "switch through a jump table");

    uint32_t v = 7;
    for (int k = 0; k < 3; k++) v = ops[k](v);
    check(v == (uint32_t)-196, "calls through function pointers");
}

static uint32_t jump_buf[6];

static volatile int depth;

static void deep(void);
static void (*volatile again)(void) = deep;

static void deep(void) {
    if (depth-- > 0) again();
    demo_longjmp(jump_buf, 42);
}

static void test_setjmp(void) {
    volatile int rounds = 0;
    int got = demo_setjmp(jump_buf);
    rounds++;
    if (got == 0) {
        depth = 5;
        deep();
    }
    check(got == 42 && rounds == 2, "longjmp out of nested calls");
}

static void test_strings(void) {
    static uint8_t a[300], b[300];
    for (int i = 0; i < 300; i++) a[i] = (uint8_t)(i * 7);
    memcpy(b, a, 299);
    check(!mem_cmp(a, b, 299) && b[299] == 0, "rep movs copies exactly");
    memset(b + 10, 0xEE, 5);
    check(mem_cmp(a, b, 299) && b[14] == 0xEE && b[15] == a[15], "rep stos fills exactly");
    check(str_len("Hollmar") == 7, "repne scas finds the end");
}

static double poly(double x) { return ((0.5 * x - 1.25) * x + 3.0) * x - 0.75; }

static void test_x87(void) {
    volatile double x = 2.0;
    double r = __builtin_sqrt(x);
    check(r * r > 1.9999999 && r * r < 2.0000001, "square root");
    check(poly(x) == 4.25, "polynomial");
    volatile double big = 1234567.75;
    int i = (int)big;
    check(i == 1234567, "conversion to integer truncates");
    float f = (float)x / 3.0f;
    check(f > 0.6666f && f < 0.6667f, "single precision");
    double acc = 0;
    for (int k = 1; k <= 1000; k++) acc += 1.0 / ((double)k * k);
    check(acc > 1.6439 && acc < 1.6450, "series");
}


/* ---- pictures ----------------------------------------------------------------- */

static void set_palette(uint32_t shift) {
    outb(0x3C8, 0);
    for (uint32_t i = 0; i < 256; i++) {
        outb(0x3C9, (uint8_t)((i + shift) & 63));
        outb(0x3C9, (uint8_t)((i * 2 + shift) & 63));
        outb(0x3C9, (uint8_t)((255 - i) >> 2));
    }
}

/* One 640 x 480 frame through the 64 KiB bank window: banks 0..4, the last
 * one partly. */
static void draw_banked_frame(uint32_t t) {
    uint32_t offset = 0;
    for (uint32_t bank = 0; offset < 640 * 480; bank++) {
        Regs r = {0x4F05, 0, 0, bank, 0, 0, 0};
        int10(&r);
        uint8_t *window = (uint8_t *)0xA0000;
        uint32_t n = 640 * 480 - offset < 0x10000 ? 640 * 480 - offset : 0x10000;
        for (uint32_t i = 0; i < n; i++) {
            uint32_t p = offset + i, x = p % 640, y = p / 640;
            window[i] = (uint8_t)(((x + t * 4) ^ y) >> 2);
        }
        offset += n;
    }
    /* Back to bank 0 completes the frame while its own palette still holds. */
    Regs r = {0x4F05, 0, 0, 0, 0, 0, 0};
    int10(&r);
}

static void draw_pointer(uint32_t x, uint32_t y) {
    uint8_t *screen = (uint8_t *)0xA0000;
    for (uint32_t dy = 0; dy < 8 && y + dy < 200; dy++)
        for (uint32_t dx = 0; dx <= dy && x + dx < 320; dx++) screen[(y + dy) * 320 + x + dx] = 15;
}

static void test_video(void) {
    Regs r = {0x4F00, 0, 0, 0, 0, 0x2000, 0};
    int10(&r);
    check((r.eax & 0xFFFF) == 0x004F, "VBE information");
    r = (Regs){0x4F02, 0x101, 0, 0, 0, 0, 0};
    int10(&r);
    check((r.eax & 0xFFFF) == 0x004F, "set the banked mode 640 x 480");
    for (uint32_t t = 0; t < 24; t++) {
        set_palette(t);
        draw_banked_frame(t);
    }
    r = (Regs){0x0013, 0, 0, 0, 0, 0, 0};
    int10(&r);
    uint8_t *screen = (uint8_t *)0xA0000;
    for (uint32_t i = 0; i < 320 * 200; i++) screen[i] = (uint8_t)(i / 320);
    draw_pointer(160, 100);
    r = (Regs){0x0F00, 0, 0, 0, 0, 0, 0};
    int10(&r);
    check((r.eax & 0xFF) == 0x13, "mode 13h is reported");
}

/* ---- sound ------------------------------------------------------------------------ */

static uint32_t bios_ticks(void) { return *(volatile uint32_t *)0x46C; }

/* The real-mode register record of DPMI function 0300h. */
typedef struct __attribute__((packed)) {
    uint32_t edi, esi, ebp, reserved, ebx, edx, ecx, eax;
    uint16_t flags, es, ds, fs, gs, ip, cs, sp, ss;
} RmRegs;

/* INT 66h in real mode, as the game's sound library calls its drivers. */
static RmRegs int66(uint32_t ax, uint32_t bx, uint32_t cx, uint32_t dx) {
    static RmRegs rm;
    memset(&rm, 0, sizeof rm);
    rm.eax = ax;
    rm.ebx = bx;
    rm.ecx = cx;
    rm.edx = dx;
    Regs r = {0x0300, 0x66, 0, 0, 0, (uint32_t)&rm, 0};
    int31(&r);
    return rm;
}

/* Loads a driver file into conventional memory and chains it into the
 * real-mode INT 66h vector; its segment, or 0. */
static uint32_t load_driver(const char *path) {
    uint32_t h = open_file(path, 0);
    if (h == 0xFFFFFFFFu) return 0;
    Regs r = {0x4202, h, 0, 0, 0, 0, 0};
    int21(&r);
    uint32_t size = (r.edx & 0xFFFF) << 16 | (r.eax & 0xFFFF);
    r = (Regs){0x4200, h, 0, 0, 0, 0, 0};
    int21(&r);
    r = (Regs){0x0100, (size + 15) / 16, 0, 0, 0, 0, 0};
    int31(&r);
    uint32_t seg = r.cf ? 0 : r.eax & 0xFFFF;
    if (seg) {
        r = (Regs){0x3F00, h, size, seg * 16, 0, 0, 0};
        int21(&r);
        if (r.cf || r.eax != size) seg = 0;
    }
    r = (Regs){0x3E00, h, 0, 0, 0, 0, 0};
    int21(&r);
    if (!seg) return 0;
    uint8_t *header = (uint8_t *)(seg * 16);
    r = (Regs){0x0200, 0x66, 0, 0, 0, 0, 0};
    int31(&r);
    *(volatile uint32_t *)(header + 0x36) = (r.ecx & 0xFFFF) << 16 | (r.edx & 0xFFFF);
    r = (Regs){0x0201, 0x66, seg, *(uint16_t *)(header + 0x34), 0, 0, 0};
    int31(&r);
    return seg;
}

enum { DIG_DRIVER = 1, FM_DRIVER = 2, HALF_FRAMES = 2048, SOUND_HALVES = 8 };

/* Frame k of the digital sound: a triangle wave on each channel (344 Hz on
 * the left, 459 Hz on the right), faded in and out. tests/test_demo.cpp
 * computes the same frames. */
static int32_t triangle(uint32_t k, uint32_t period, int32_t amplitude) {
    uint32_t phase = k % period;
    int32_t rise = (int32_t)(4 * (uint32_t)amplitude * phase / period);
    return phase < period / 2 ? rise - amplitude : 3 * amplitude - rise;
}

static void sound_frame(uint32_t k, int16_t *out) {
    const uint32_t total = SOUND_HALVES * HALF_FRAMES;
    if (k >= total) {
        out[0] = out[1] = 0;
        return;
    }
    int32_t env = (int32_t)(k < total - k ? k : total - k);
    if (env > 2048) env = 2048;
    out[0] = (int16_t)(triangle(k, 64, 6000) * env / 2048);
    out[1] = (int16_t)(triangle(k, 48, 4000) * env / 2048);
}

static void fill_half(int16_t *half, uint32_t first) {
    for (uint32_t i = 0; i < HALF_FRAMES; i++) sound_frame(first + i, half + 2 * i);
}

static void midi(uint8_t *buffer, uint8_t status, uint8_t key, uint8_t velocity) {
    buffer[0] = status;
    buffer[1] = key;
    buffer[2] = velocity;
    int66(0x0502, FM_DRIVER, 1, 0);
}

/* The digital driver plays a 16-bit stereo double buffer at 22050 Hz: the
 * driver flips the active-half word at C800:0108, and the half that has just
 * finished is refilled. An FM note sounds meanwhile through the recompiled
 * FM driver. */
static void test_sound(void) {
    uint32_t dig = load_driver("DRIVERS\\DEMO.DIG");
    uint32_t fm = load_driver("DRIVERS\\DEMOFM.MDI");
    check(dig && fm, "load the sound drivers");
    if (!dig || !fm) return;

    RmRegs r = int66(0x0300, FM_DRIVER, 0, 0);
    check((r.eax & 0xFFFF) == 1, "the FM driver finds the chip through its timers");
    r = int66(0x0301, FM_DRIVER, 0, 0);
    uint8_t *messages = (uint8_t *)((r.ecx & 0xFFFF) * 16 + (r.ebx & 0xFFFF) + 0x100);
    midi(messages, 0x90, 69, 100); /* A4 */

    r = int66(0x0300, DIG_DRIVER, 0, 0);
    check((r.eax & 0xFFFF) == 1, "initialise the digital driver");
    r = int66(0x0301, DIG_DRIVER, 0, 0);
    volatile uint8_t *description = (uint8_t *)((r.edx & 0xFFFF) * 16 + (r.eax & 0xFFFF));
    volatile uint16_t *state = (uint16_t *)((r.ecx & 0xFFFF) * 16 + (r.ebx & 0xFFFF));
    if (description[3] != 1) {
        print("demo: no sound device\r\n");
    } else {
        Regs a = {0x0100, 2 * HALF_FRAMES * 4 / 16, 0, 0, 0, 0, 0};
        int31(&a);
        uint32_t seg = a.eax & 0xFFFF;
        int16_t *halves = (int16_t *)(seg * 16);
        fill_half(halves, 0);
        fill_half(halves + 2 * HALF_FRAMES, HALF_FRAMES);
        state[0] = 0;
        state[1] = (uint16_t)seg;
        state[2] = HALF_FRAMES * 4;
        state[3] = (uint16_t)seg;
        r = int66(0x0401, DIG_DRIVER, 22050, 3);
        check((r.eax & 0xFFFF) == 1, "start the digital sound");
        uint32_t next = 2 * HALF_FRAMES, flips = 0, start = bios_ticks();
        uint16_t seen = 0;
        __asm__ volatile("sti");
        while (flips < SOUND_HALVES && bios_ticks() - start < 55) {
            uint16_t active = state[4];
            if (active == seen) {
                __asm__ volatile("hlt");
                continue;
            }
            fill_half(halves + seen * 2 * HALF_FRAMES, next);
            next += HALF_FRAMES;
            seen = active;
            flips++;
        }
        check(flips == SOUND_HALVES, "the active half flips as the sound plays");
        int66(0x0402, DIG_DRIVER, 0, 0);
        check(state[4] == 0xFFFF, "the stopped sound reads FFFFh");
    }

    midi(messages, 0x80, 69, 0);
    static const uint8_t tune[] = {72, 76, 79, 84};
    for (uint32_t i = 0; i < sizeof tune; i++) {
        midi(messages, 0x90, tune[i], 90);
        uint32_t t = bios_ticks();
        while (bios_ticks() - t < 2) __asm__ volatile("hlt");
        midi(messages, 0x80, tune[i], 0);
    }
    int66(0x0306, FM_DRIVER, 0, 0);
}

/* ---- input ---------------------------------------------------------------------- */

/* Whether the command tail in the program segment prefix holds the word. */
static int has_arg(const char *word) {
    uint32_t psp = 0x10000;
    uint8_t n = *(volatile uint8_t *)(psp + 0x80);
    const volatile char *tail = (const volatile char *)(psp + 0x81);
    uint32_t len = str_len(word);
    for (uint32_t i = 0; i + len <= n; i++) {
        uint32_t k = 0;
        while (k < len && tail[i + k] == word[k]) k++;
        if (k == len) return 1;
    }
    return 0;
}

/* The number after the word "exit=" in the command tail, or -1. */
static int exit_arg(void) {
    uint32_t psp = 0x10000;
    uint8_t n = *(volatile uint8_t *)(psp + 0x80);
    const volatile char *tail = (const volatile char *)(psp + 0x81);
    for (uint32_t i = 0; i + 5 < n; i++) {
        if (tail[i] != 'e' || tail[i + 1] != 'x' || tail[i + 2] != 'i' || tail[i + 3] != 't' || tail[i + 4] != '=')
            continue;
        int v = -1;
        for (uint32_t k = i + 5; k < n && tail[k] >= '0' && tail[k] <= '9' && v < 1000; k++)
            v = (v < 0 ? 0 : v * 10) + (tail[k] - '0');
        return v > 255 ? -1 : v;
    }
    return -1;
}

/* Waits at most ten seconds for the BIOS key with this scan code and ASCII. */
static int wait_bios_key(uint32_t want) {
    uint32_t start = bios_ticks(), key = 0;
    while (bios_ticks() - start < 182 && key != want) {
        Regs k = {0x0100, 0, 0, 0, 0, 0, 0};
        int16(&k);
        if (!k.cf) { /* carry holds ZF here: set while the buffer is empty */
            k = (Regs){0x0000, 0, 0, 0, 0, 0, 0};
            int16(&k);
            key = k.eax & 0xFFFF;
        } else {
            __asm__ volatile("hlt");
        }
    }
    return key == want;
}

/* With the game argument "input": waits (at most ten seconds) for the keys
 * K, L through the own keyboard interrupt, a left click through the mouse
 * handler, then B through the BIOS keyboard. */
static void test_input(void) {
    Regs r = {0x0000, 0, 0, 0, 0, 0, 0};
    int33(&r);
    check((r.eax & 0xFFFF) == 0xFFFF, "a mouse driver is there");
    uint16_t cs;
    __asm__ volatile("mov %%cs, %0" : "=r"(cs));
    r = (Regs){0x000C, 0, 0x02, (uint32_t)mouse_handler, 0, 0, 0};
    int33(&r);

    r = (Regs){0x0204, 9, 0, 0, 0, 0, 0};
    int31(&r);
    uint32_t old_sel = r.ecx & 0xFFFF, old_off = r.edx;
    r = (Regs){0x0205, 9, cs, (uint32_t)kbd_isr, 0, 0, 0};
    int31(&r);
    __asm__ volatile("sti");
    uint32_t start = bios_ticks();
    int have_k = 0, have_l = 0;
    while (bios_ticks() - start < 182 && !(have_k && have_l && mouse_calls)) {
        __asm__ volatile("hlt");
        for (uint32_t i = 0; i < key_count; i++) {
            if (key_codes[i] == 0x25) have_k = 1;
            if (key_codes[i] == 0x26 && have_k) have_l = 1;
        }
    }
    check(have_k && have_l, "keys K and L through the own keyboard interrupt");
    check(mouse_calls && (mouse_events & 2) && (mouse_buttons & 1), "a left click through the mouse handler");
    r = (Regs){0x0205, 9, old_sel, old_off, 0, 0, 0};
    int31(&r);

    check(wait_bios_key(0x3062), "B through the BIOS keyboard");
}

/* Whether Alt (BIOS flags) and the left button (mouse driver) are held. */
static int alt_held(void) {
    Regs r = {0x0200, 0, 0, 0, 0, 0, 0};
    int16(&r);
    return (r.eax & 0x08) != 0;
}

static int left_held(void) {
    Regs r = {0x0003, 0, 0, 0, 0, 0, 0};
    int33(&r);
    return (r.ebx & 1) != 0;
}

/* With the game argument "overlay": a checkerboard of 20-pixel squares in
 * mode 13h while a script opens and closes the options overlay. Alt and the
 * left button are held when it opens and never released by the script; the
 * overlay releases them for the game. B ends the wait. */
static void test_overlay(void) {
    Regs r = {0x0013, 0, 0, 0, 0, 0, 0};
    int10(&r);
    outb(0x3C8, 1);
    static const uint8_t colours[6] = {63, 12, 8, 10, 38, 54}; /* 1 red, 2 blue */
    for (int i = 0; i < 6; i++) outb(0x3C9, colours[i]);
    uint8_t *screen = (uint8_t *)0xA0000;
    for (uint32_t i = 0; i < 320 * 200; i++) screen[i] = (uint8_t)(((i % 320 / 20 + i / 320 / 20) & 1) + 1);
    __asm__ volatile("sti");
    uint32_t start = bios_ticks();
    while (bios_ticks() - start < 182 && !(alt_held() && left_held())) __asm__ volatile("hlt");
    check(alt_held() && left_held(), "Alt and the left button held before the options open");
    start = bios_ticks();
    while (bios_ticks() - start < 182 && (alt_held() || left_held())) __asm__ volatile("hlt");
    check(!alt_held() && !left_held(), "Alt and the left button released when the options open");
    check(wait_bios_key(0x3062), "B after the options closed");
    check(!alt_held() && !left_held(), "nothing held after the options closed");
}

/* With the game argument "show": the banked picture keeps moving for twenty
 * seconds or until a key is pressed. */
static void show(void) {
    Regs r = {0x4F02, 0x101, 0, 0, 0, 0, 0};
    int10(&r);
    uint32_t start = bios_ticks();
    for (uint32_t t = 0; bios_ticks() - start < 364; t++) {
        set_palette(t);
        draw_banked_frame(t);
        Regs k = {0x0100, 0, 0, 0, 0, 0, 0};
        int16(&k);
        if (!k.cf) break;
    }
}

int demo_main(void) {
    print("demo: Kilnbrook II built-in demo program\r\n");
    test_dpmi();
    test_timer();
    test_files();
    test_control();
    test_setjmp();
    test_strings();
    test_x87();
    test_video();
    test_sound();
    if (has_arg("input")) test_input();
    if (has_arg("overlay")) test_overlay();
    if (has_arg("show")) show();
    Regs text = {0x0003, 0, 0, 0, 0, 0, 0};
    int10(&text);
    print("demo: ");
    print_num((uint32_t)checks);
    print(" checks, ");
    print_num((uint32_t)failed);
    print(" failed\r\n");
    /* "exit=N": the status the caller asked for, whatever the checks gave. */
    int chosen = exit_arg();
    return chosen >= 0 ? chosen : failed;
}
