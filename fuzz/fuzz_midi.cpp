// The MIDI buffer of an emulated MIDI driver, as the game fills it: every
// message handed on holds at most 256 bytes, no more messages go out than
// the count asks for, and transmission ends within the buffer whatever the
// lengths declare. A read beyond the bytes a message may reach (its status
// before C800:0600, four length bytes, 256 data bytes) lands on a guard page.
//
// Input: a u16 message count, then the buffer from C800:0400 on.
#include <string.h>
#include <sys/mman.h>

#include "devices/music.h"
#include "devices/sound.h"
#include "fuzz/fuzz.h"
#include "runtime/hle.h"

static const uint32_t PAGE = 4096, REACH = SOUND_MDI_END + 5 + 256;

static long sent;
static uint16_t asked;

static int count_message(const uint8_t *bytes, int length) {
    (void)bytes;
    FUZZ_CHECK(length >= 0 && length <= 256, "a message of %d bytes", length);
    sent++;
    return length;
}

static void map_tables(void) {
    // C8000h up to the reach, then a page nothing may touch.
    uint8_t *at = guest_ptr(SOUND_TABLES);
    size_t bytes = (REACH - SOUND_TABLES + PAGE - 1) / PAGE * PAGE;
    if (mmap(at, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != at) abort();
    if (mmap(at + bytes, PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != at + bytes) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool mapped;
    if (!mapped) map_tables();
    sound_music.message = count_message;
    mapped = true;
    if (size < 2) return 0;
    asked = (uint16_t)le_get16(data);
    size_t n = size - 2 < REACH - SOUND_MDI_BUFFER ? size - 2 : REACH - SOUND_MDI_BUFFER;
    memset(guest_ptr(SOUND_MDI_BUFFER), 0, REACH - SOUND_MDI_BUFFER);
    memcpy(guest_ptr(SOUND_MDI_BUFFER), data + 2, n);
    sent = 0;
    mdi_xmit(asked);
    FUZZ_CHECK(sent <= asked, "%ld messages for a count of %u", sent, asked);
    // Each message takes at least two bytes of the 512.
    FUZZ_CHECK(sent <= 256, "%ld messages from one buffer", sent);
    return 0;
}
