// The UI's TrueType faces, embedded at build time from the pinned npm
// packages (SIL Open Font License; the licence texts ship beside the
// executable).
#ifndef KLB_BUILD_FONTS_H
#define KLB_BUILD_FONTS_H

extern const unsigned char font_alegreya_regular[], font_alegreya_bold[], font_unifraktur[],
    font_cinzel[];
extern const unsigned font_alegreya_regular_size, font_alegreya_bold_size, font_unifraktur_size,
    font_cinzel_size;

#endif
