// The DPMI host. Limits and rights are kept for the game's queries but never
// enforced: translated code is flat and only segment bases matter.
#include "runtime/dpmi.h"

#include <string.h>

#include "cpu.h"
#include "runtime/dispatch.h"
#include "runtime/dpmimem.h"
#include "runtime/hle.h"
#include "runtime/log.h"

// Keeps the descriptor table and both interrupt vector tables, and answers INT 31h from them.
// dpmi_init has to run first, since it creates the fixed selectors and the default vectors.
// Loading a segment copies the descriptor's base into cpu.sbase, so a later base change in ldt
// reaches a loaded register only through refresh_loaded. INT 31h takes its arguments from the cpu
// registers and reports through carry, with an error code in AX on failure. A simulated real-mode
// interrupt travels as a HleRegs frame to hle_service and back into the game's register structure.
DescriptorEntry ldt[LDT_ROWS];
PmVector pmvec[256];
uint32_t rmvec[256];

// The shift drops the three low selector bits, so 48h and 4Bh name the same row 9. There is no
// range check here; callers pass a row they have already bounded.
static void desc_set(uint32_t selector, uint32_t base, uint32_t limit, uint16_t access) {
    DescriptorEntry *d = &ldt[selector >> 3];
    d->base = base;
    d->limit = limit;
    d->access = access;
    d->used = 1;
}

void dpmi_init(void) {
    memset(ldt, 0, sizeof ldt);
    desc_set(0x08, 0, 0xFFFFFFFF, 0x9A);
    desc_set(0x10, 0, 0xFFFFFFFF, 0x92);
    desc_set(0x18, 0x10000, 0xFF, 0x92);
    desc_set(0x20, 0x10100, 0x7FF, 0x92);
    desc_set(0x40, 0x400, 0xFF, 0x92);
    // Each default vector gets its own 16-byte slot, so the address alone tells the interrupt
    // number: INT 21h points to MAGIC_VECTOR_BASE + 210h.
    for (int v = 0; v < 256; v++) pmvec[v] = {0x08, MAGIC_VECTOR_BASE + 16 * (uint32_t)v, false};
    memset(rmvec, 0, sizeof rmvec);
}

// Tests the range only: 1024 rows of 8 make 1FFFh the highest selector accepted. Whether the row
// is in use is a separate question for the caller.
static bool sel_valid(uint32_t selector) { return selector < LDT_ROWS * 8; }

void rt_load_seg(int seg, uint32_t selector) {
    cpu.sreg[seg] = (uint16_t)selector;
    uint32_t base = 0;
    // Selectors 0 to 3 are null selectors and load quietly with base 0. An invalid one also ends
    // with base 0, but leaves a warning; the register keeps the selector value in both cases.
    if (selector > 3) {
        if (!sel_valid(selector) || !ldt[selector >> 3].used) {
            rt_log(LOG_WARN, "load of invalid selector %#x into segment %d", selector, seg);
        } else {
            base = ldt[selector >> 3].base;
            if ((seg == SEG_CS || seg == SEG_SS) && base)
                rt_log(LOG_WARN, "segment %d loaded with selector %#x, base %#x: not supported", seg, selector, base);
        }
    }
    cpu.sbase[seg] = base;
}

uint32_t sel_base(uint32_t selector) {
    if (!sel_valid(selector) || !ldt[selector >> 3].used) return 0;
    return ldt[selector >> 3].base;
}

static int sel_find_free(void) {
    for (int i = SEL_FIRST_FREE; i < LDT_ROWS; i++)
        if (!ldt[i].used) return i;
    return -1;
}

uint16_t sel_new(uint32_t base, uint32_t limit, uint16_t access) {
    int i = sel_find_free();
    // Running out is fatal here. The INT 31h functions that can report an error call sel_find_free
    // themselves and return 8011h instead.
    if (i < 0) fatal("out of selectors");
    desc_set((uint32_t)i * 8, base, limit, access);
    return (uint16_t)(i * 8);
}

uint16_t sel_alloc(uint32_t base, uint32_t limit) { return sel_new(base, limit, 0x92); }

void sel_free(uint32_t selector) {
    // Fixed rows below SEL_FIRST_FREE are silently kept. Only the used flag is cleared, so a
    // segment register still holding the selector goes on with its cached base.
    if (sel_valid(selector) && (selector >> 3) >= SEL_FIRST_FREE) ldt[selector >> 3].used = 0;
}

void sel_set_limit(uint32_t selector, uint32_t limit) {
    if (sel_valid(selector)) ldt[selector >> 3].limit = limit;
}

uint32_t pm_vector_get(int v, uint16_t *selector) {
    if (selector) *selector = pmvec[v & 0xFF].selector;
    return pmvec[v & 0xFF].offset;
}

bool pm_vector_hooked(int v) { return pmvec[v & 0xFF].hooked; }

void pm_vector_set(int v, uint16_t selector, uint32_t offset) {
    PmVector *p = &pmvec[v & 0xFF];
    p->selector = selector;
    p->offset = offset;
    // Writing a default address back counts as unhooking, so a game that saves a vector and later
    // restores it returns to the built-in service.
    p->hooked = !is_magic(offset);
    rt_log(LOG_DEBUG, "int %#x vector -> %04x:%08x", v & 0xFF, selector, offset);
}

uint32_t rm_vector_get(int v) { return rmvec[v & 0xFF]; }

void desc_encode(const DescriptorEntry *d, uint8_t out[8]) {
    // A limit from 100000h up does not fit 20 bits and is stored in 4 KiB units, which loses its
    // low 12 bits: 123456h is stored as 123h and decodes to 123FFFh. FFFFFFFFh survives the round
    // trip.
    bool gran = d->limit >= 0x100000;
    uint32_t lf = gran ? d->limit >> 12 : d->limit;
    out[0] = (uint8_t)lf;
    out[1] = (uint8_t)(lf >> 8);
    out[2] = (uint8_t)d->base;
    out[3] = (uint8_t)(d->base >> 8);
    out[4] = (uint8_t)(d->base >> 16);
    // Privilege level 3 is forced into the encoded byte while the row stays as it was, so a row
    // with 92h reads back as F2h.
    out[5] = (uint8_t)(d->access | 0x60);
    out[6] = (uint8_t)(((lf >> 16) & 0x0F) | 0x40 | (gran ? 0x80 : 0));
    out[7] = (uint8_t)(d->base >> 24);
}

void desc_decode(const uint8_t in[8], DescriptorEntry *d) {
    d->base = in[2] | in[3] << 8 | in[4] << 16 | (uint32_t)in[7] << 24;
    d->limit = (uint32_t)(in[6] & 0x0F) << 16 | in[0] | in[1] << 8;
    // The low 12 bits are filled with ones because a page-granular limit includes the whole last
    // page.
    if (in[6] & 0x80) d->limit = d->limit << 12 | 0xFFF;
    d->access = in[5];
    d->used = 1;
}

// A changed descriptor takes effect at once in the segment registers holding it.
static void refresh_loaded(uint32_t selector) {
    // Null selectors have no descriptor behind them, so registers holding one must keep base 0.
    if (selector <= 3) return;
    static const int order[6] = {SEG_ES, SEG_CS, SEG_SS, SEG_DS, SEG_FS, SEG_GS};
    for (int s : order)
        if (cpu.sreg[s] == selector) cpu.sbase[s] = ldt[selector >> 3].base;
}

static void dpmi_ok(void) { cpu.cf = 0; }

static void dpmi_err(uint16_t code) {
    cpu.cf = 1;
    AX = code;
}

static uint32_t bx_cx(void) { return (uint32_t)BX << 16 | CX; }
static uint32_t cx_dx(void) { return (uint32_t)CX << 16 | DX; }

static void alloc_descriptors(void) {
    uint32_t n = CX;
    if (n == 0) return dpmi_err(0x8021);
    // Only 1015 rows exist from SEL_FIRST_FREE up, so larger requests fail without a search.
    if (n < 1016)
        for (uint32_t first = SEL_FIRST_FREE; first + n <= LDT_ROWS; first++) {
            // Counts the free rows from first. If a used row ends the run, the search skips past
            // it: with n = 3, row 9 free and row 10 used, k is 1, first becomes 10 and the loop
            // step goes on at 11.
            uint32_t k = 0;
            while (k < n && !ldt[first + k].used) k++;
            if (k == n) {
                for (k = 0; k < n; k++) desc_set((first + k) * 8, 0, 0, 0x92);
                // Only the first selector is returned; the game reaches the others by adding the
                // step of 8 that function 0003h reports.
                AX = (uint16_t)(first * 8);
                return dpmi_ok();
            }
            first += k;  // the run broke at first + k
        }
    dpmi_err(0x8011);
}

static void seg_to_desc(void) {
    uint32_t base = (uint32_t)BX << 4;
    // The same segment gets the same selector again as long as its row is unchanged. Access 93h
    // keeps these rows apart from data descriptors made with 92h. Segment B800h, for example,
    // looks for base B8000h with limit FFFFh.
    for (int i = 5; i < LDT_ROWS; i++)
        if (ldt[i].used && ldt[i].base == base && ldt[i].limit == 0xFFFF && ldt[i].access == 0x93) {
            AX = (uint16_t)(i * 8);
            return dpmi_ok();
        }
    int i = sel_find_free();
    if (i < 0) return dpmi_err(0x8011);
    desc_set((uint32_t)i * 8, base, 0xFFFF, 0x93);
    AX = (uint16_t)(i * 8);
    dpmi_ok();
}

static void create_alias(void) {
    if (!sel_valid(BX) || !ldt[BX >> 3].used) return dpmi_err(0x8022);
    int i = sel_find_free();
    if (i < 0) return dpmi_err(0x8011);
    // The alias is a copy taken now: later changes to the source descriptor do not reach it. It is
    // writable data even when the source is code.
    desc_set((uint32_t)i * 8, ldt[BX >> 3].base, ldt[BX >> 3].limit, 0x92);
    AX = (uint16_t)(i * 8);
    dpmi_ok();
}

static void rm_call_refused(void) {
    uint32_t s = cpu.sbase[SEG_ES] + EDI;
    rt_log(LOG_WARN, "DPMI %04x: real-mode call to %04x:%04x refused (no real-mode code runs here)", AX, RW(s + 0x2C),
           RW(s + 0x2A));
    dpmi_err(0x8001);
}

static void map_physical(void) {
    uint32_t phys = bx_cx();
    // Success leaves BX:CX as it came in, so the linear address equals the physical one. BX up to
    // 10h covers every address below 110000h.
    if (phys == 0xE0000000u || BX <= 0x10) return dpmi_ok();
    rt_log(LOG_WARN, "DPMI 0800h: cannot map physical %#x", phys);
    dpmi_err(0x8021);
}

void dpmi_int31(void) {
    // Saved because handlers overwrite AX, while functions 0900h to 0902h still need the number
    // after setting AL.
    uint16_t fn = AX;
    rt_log(LOG_TRACE, "dpmi %04x bx=%04x cx=%04x dx=%04x", fn, BX, CX, DX);
    uint32_t bx = BX;
    switch (fn) {
    case 0x0000: return alloc_descriptors();
    case 0x0001:
        // The fixed descriptors below 48h belong to the host.
        if (!sel_valid(bx) || (bx >> 3) < SEL_FIRST_FREE || !ldt[bx >> 3].used) return dpmi_err(0x8022);
        ldt[bx >> 3].used = 0;
        return dpmi_ok();
    case 0x0002: return seg_to_desc();
    case 0x0003: AX = 8; return dpmi_ok();
    case 0x0006: {
        uint32_t base = sel_base(bx);
        CX = (uint16_t)(base >> 16);
        DX = (uint16_t)base;
        return dpmi_ok();
    }
    case 0x0007:
        if (sel_valid(bx)) {
            ldt[bx >> 3].base = cx_dx();
            // Needed because cpu.sbase holds a copy of the base. Limit and access are not copied
            // there, so functions 0008h and 0009h do without it.
            refresh_loaded(bx);
        }
        return dpmi_ok();
    case 0x0008:
        if (sel_valid(bx)) ldt[bx >> 3].limit = cx_dx();
        return dpmi_ok();
    case 0x0009:
        if (sel_valid(bx)) ldt[bx >> 3].access = CX;
        return dpmi_ok();
    case 0x000A: return create_alias();
    case 0x000B: {
        uint8_t raw[8];
        // A selector out of range reads row 0 instead of indexing past the table.
        desc_encode(&ldt[sel_valid(bx) ? bx >> 3 : 0], raw);
        uint32_t a = cpu.sbase[SEG_ES] + EDI;
        for (int i = 0; i < 8; i++) WB(a + i, raw[i]);
        return dpmi_ok();
    }
    case 0x000C:
        if (sel_valid(bx)) {
            uint8_t raw[8];
            uint32_t a = cpu.sbase[SEG_ES] + EDI;
            for (int i = 0; i < 8; i++) raw[i] = RB(a + i);
            desc_decode(raw, &ldt[bx >> 3]);
            refresh_loaded(bx);
        }
        return dpmi_ok();
    case 0x0100: return dpmi_dos_alloc();
    case 0x0101: return dpmi_dos_free();
    case 0x0102: return dpmi_dos_resize();
    case 0x0200: {
        uint32_t v = rmvec[BL];
        CX = (uint16_t)(v >> 16);
        DX = (uint16_t)v;
        return dpmi_ok();
    }
    case 0x0201:
        rmvec[BL] = cx_dx();
        rt_log(LOG_DEBUG, "real-mode int %#x vector set to %04x:%04x", BL, CX, DX);
        return dpmi_ok();
    case 0x0202:
        CX = 0x08;
        // Answers with the default address whatever was set before, since function 0203h stores
        // nothing.
        EDX = MAGIC_VECTOR_BASE + 16u * BL;
        return dpmi_ok();
    case 0x0203:
        rt_log(LOG_DEBUG, "exception %d handler %04x:%08x (ignored)", BL, CX, EDX);
        return dpmi_ok();
    case 0x0204: {
        uint16_t sel;
        EDX = pm_vector_get(BL, &sel);
        CX = sel;
        return dpmi_ok();
    }
    case 0x0205: pm_vector_set(BL, CX, EDX); return dpmi_ok();
    // The call itself always reports success; the interrupt's own carry goes into the flags word
    // of the structure.
    case 0x0300: dpmi_call_rm_int(BL, cpu.sbase[SEG_ES] + EDI); return dpmi_ok();
    case 0x0301:
    case 0x0302: return rm_call_refused();
    case 0x0303:
        rt_log(LOG_WARN, "DPMI 0303h real-mode callback for %04x:%08x not supported", cpu.sreg[SEG_DS], ESI);
        return dpmi_err(0x8015);
    case 0x0304: return dpmi_ok();
    case 0x0400:
        // 5Ah is 90 decimal, which makes this version 0.90.
        AX = 0x005A;
        BX = 5;
        CL = 4;
        DX = 0x0870;
        return dpmi_ok();
    case 0x0500: return dpmi_mem_info();
    case 0x0501: return dpmi_mem_alloc();
    case 0x0502: return dpmi_mem_free();
    case 0x0503: return dpmi_mem_resize();
    case 0x0600:
    case 0x0601:
    case 0x0602:
    case 0x0603: return dpmi_ok();
    case 0x0604:
        BX = 0;
        CX = 0x1000;
        return dpmi_ok();
    case 0x0800: return map_physical();
    case 0x0801: return dpmi_ok();
    case 0x0900:
    case 0x0901:
    case 0x0902:
        // The previous interrupt state has to reach AL before iflag changes, so the game can
        // restore it later. Function 0902h only reads it.
        AL = (uint8_t)cpu.iflag;
        if (fn != 0x0902) cpu.iflag = fn == 0x0901;
        return dpmi_ok();
    case 0x0A00: return dpmi_err(0x8001);
    case 0x0E00: AX = 0x0045; return dpmi_ok();
    case 0x0E01: return dpmi_ok();
    default:
        rt_log(LOG_WARN, "unhandled DPMI function %04x", fn);
        return dpmi_err(0x8001);
    }
}

// Runs interrupt v on the register structure at linear address s. The game's registers in cpu are
// not loaded from it; everything passes through the local frame.
void dpmi_call_rm_int(int v, uint32_t s) {
    HleRegs r;
    memset(&r, 0, sizeof r);
    r.edi = RD(s + 0x00);
    r.esi = RD(s + 0x04);
    r.ebp = RD(s + 0x08);
    r.ebx = RD(s + 0x10);
    r.edx = RD(s + 0x14);
    r.ecx = RD(s + 0x18);
    r.eax = RD(s + 0x1C);
    uint16_t flags = RW(s + 0x20);
    r.es = RW(s + 0x22);
    r.ds = RW(s + 0x24);
    r.fs = RW(s + 0x26);
    r.gs = RW(s + 0x28);
    r.cf = flags & 1;
    r.zf = (flags >> 6) & 1;
    // Makes regs_lin treat the frame's segments as paragraphs, segment * 16 + offset, rather than
    // as selectors.
    r.real_mode = 1;
    hle_service(v, &r);
    WD(s + 0x00, r.edi);
    WD(s + 0x04, r.esi);
    WD(s + 0x08, r.ebp);
    WD(s + 0x10, r.ebx);
    WD(s + 0x14, r.edx);
    WD(s + 0x18, r.ecx);
    WD(s + 0x1C, r.eax);
    WW(s + 0x22, r.es);
    WW(s + 0x24, r.ds);
    // FFBEh clears bits 0 and 6, so only carry and zero come from the service: flags 0202h with
    // carry set become 0203h. FS and GS are not written back.
    WW(s + 0x20, (flags & 0xFFBE) | (r.cf & 1) | (r.zf & 1) << 6);
}
