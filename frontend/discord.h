// Chat presence: patch code reports what the player is doing, and a
// background thread shows it as the user's activity in the Discord desktop
// client through the client's local socket. Patch code only writes the wanted
// values; nothing here ever makes the game wait for the client.
#ifndef KLB_DISCORD_H
#define KLB_DISCORD_H

#include <stdint.h>

enum { DISCORD_TEXT_MAX = 127 };

// What patch code wants shown. changes counts every change; the thread sends
// an update when it differs from the value it sent last.
struct PresenceState {
    bool active;
    char details[DISCORD_TEXT_MAX + 1];
    char state[DISCORD_TEXT_MAX + 1];
    char logo_text[DISCORD_TEXT_MAX + 1];  // empty: the program's name
    int64_t start;                         // Unix seconds the shown game began; 0: none
    int32_t changes;
};

// Start-up: starts the presence thread, except headless without
// KLB_DISCORD_DIR. When the thread cannot start, presence is off for the run.
void discord_init(void);

extern "C" {
// Exported to patch code. Without details the presence is off. Texts are cut
// to 127 bytes, never inside a UTF-8 character.
void discord_show(const char *details, const char *state, int64_t start);
// Hover text of the large image; a null text is ignored.
void discord_logo_text(const char *text);
}

// The thread's waits, replaceable before discord_init so that tests run the
// passes at their own pace and on their own clock.
struct DiscordWaits {
    void (*sleep_ms)(int ms);  // between passes (250 ms)
    int64_t (*now_ms)(void);   // paces connection attempts and updates
    int answer_ms;             // the handshake's answer, and a frame or send once begun (3000)
};
void discord_set_waits(const DiscordWaits *waits);
// A copy of the wanted values, as the thread takes it.
PresenceState discord_wanted(void);

#endif
