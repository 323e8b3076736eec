// Small SoundFont 2 files for tests: each preset plays one looped sine, so
// the pitch that sounds tells which preset a channel plays.
#ifndef KLB_TEST_SF2_H
#define KLB_TEST_SF2_H

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

// The loop lasts 0.1 s, so hz / 10 must be a whole number of cycles for its end to meet its start:
// 440 Hz gives 44 cycles, while 445 would jump at the seam.
struct Sf2Preset {
    int bank, program;
    int hz;  // the sine that key 60 plays; a multiple of 10
};

namespace sf2 {

// Keeps the low 16 bits, low byte first; negative samples pass through as two's complement.
static inline void u16(std::string &s, uint32_t v) {
    s += (char)(v & 0xFF);
    s += (char)(v >> 8 & 0xFF);
}
static inline void u32(std::string &s, uint32_t v) {
    u16(s, v & 0xFFFF);
    u16(s, v >> 16);
}
// Cuts the name to 19 characters, so the fixed 20-byte field ends in a zero.
static inline void name20(std::string &s, const std::string &n) {
    std::string b = n.substr(0, 19);
    b.resize(20, '\0');
    s += b;
}
// The size leaves out the pad byte that keeps chunks at even offsets: a 3-byte body is stored with
// size 3 but takes 12 bytes in all.
static inline std::string chunk(const char *id, const std::string &body) {
    std::string s(id, 4);
    u32(s, (uint32_t)body.size());
    s += body;
    if (body.size() & 1) s += '\0';
    return s;
}
// The four type letters count towards the list's size.
static inline std::string list(const char *type, const std::string &body) {
    return chunk("LIST", std::string(type, 4) + body);
}

}  // namespace sf2

// A 0.1 s sine per preset at 44100 Hz, looped whole, root key 60.
static inline std::string sf2_build(const std::vector<Sf2Preset> &presets) {
    using namespace sf2;
    const uint32_t len = 4410, pad = 46;
    std::string smpl, phdr, pbag, pgen, inst, ibag, igen, shdr;
    uint32_t at = 0;
    for (size_t i = 0; i < presets.size(); i++) {
        const Sf2Preset &p = presets[i];
        for (uint32_t k = 0; k < len; k++)
            u16(smpl, (uint32_t)(int16_t)lround(12000 * sin(2 * M_PI * p.hz * k / 44100.0)));
        // Silence after the sine keeps a player that interpolates past the end from reading the
        // next sample.
        for (uint32_t k = 0; k < pad; k++) u16(smpl, 0);
        std::string n = "p" + std::to_string(p.bank) + "_" + std::to_string(p.program);
        name20(phdr, n);
        u16(phdr, (uint32_t)p.program);
        u16(phdr, (uint32_t)p.bank);
        // A record stores just where its zones begin; they end where the next record's begin.
        u16(phdr, (uint32_t)i);  // one zone per preset
        u32(phdr, 0), u32(phdr, 0), u32(phdr, 0);
        u16(pbag, (uint32_t)i), u16(pbag, 0);
        u16(pgen, 41), u16(pgen, (uint32_t)i);  // instrument
        name20(inst, n);
        u16(inst, (uint32_t)i);
        // Two generators per instrument, so zone i starts at generator 2 * i. The sample generator
        // has to come last in its zone.
        u16(ibag, (uint32_t)(2 * i)), u16(ibag, 0);
        u16(igen, 54), u16(igen, 1);            // loop continuously
        u16(igen, 53), u16(igen, (uint32_t)i);  // sample
        name20(shdr, n);
        // Start, end, loop start, loop end and rate, counted in samples: the second preset runs
        // from 4456 to 8866.
        u32(shdr, at), u32(shdr, at + len), u32(shdr, at), u32(shdr, at + len), u32(shdr, 44100);
        shdr += (char)60;
        shdr += (char)0;
        u16(shdr, 0), u16(shdr, 1);  // mono
        at += len + pad;
    }
    size_t n = presets.size();
    // The closing records carry the total counts, which gives the last real preset, instrument and
    // zone their end.
    name20(phdr, "EOP");
    u16(phdr, 0), u16(phdr, 0), u16(phdr, (uint32_t)n), u32(phdr, 0), u32(phdr, 0), u32(phdr, 0);
    u16(pbag, (uint32_t)n), u16(pbag, 0);
    u16(pgen, 0), u16(pgen, 0);
    name20(inst, "EOI");
    u16(inst, (uint32_t)n);
    u16(ibag, (uint32_t)(2 * n)), u16(ibag, 0);
    u16(igen, 0), u16(igen, 0);
    name20(shdr, "EOS");
    shdr += std::string(26, '\0');
    // One blank 10-byte record serves as the closing entry of both modulator lists.
    std::string mod(10, '\0'), ifil;
    u16(ifil, 2), u16(ifil, 1);
    std::string info = chunk("ifil", ifil) + chunk("isng", std::string("EMU8000\0", 8)) +
                       chunk("INAM", std::string("fixture\0", 8));
    std::string pdta = chunk("phdr", phdr) + chunk("pbag", pbag) + chunk("pmod", mod) + chunk("pgen", pgen) +
                       chunk("inst", inst) + chunk("ibag", ibag) + chunk("imod", mod) + chunk("igen", igen) +
                       chunk("shdr", shdr);
    std::string body = "sfbk" + list("INFO", info) + list("sdta", chunk("smpl", smpl)) + list("pdta", pdta);
    return chunk("RIFF", body);
}

#endif
