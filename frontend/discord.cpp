// The presence thread wakes every 250 ms, copies what patch code wants under
// the lock and works on the copy without it: connecting (at most one series
// of attempts every 20 s), answering pings, and sending the activity when it
// changed. The client drops a presence that changes more than once in 15 s,
// so updates are spaced by that much; between them only the newest counts.
#include "frontend/discord.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "frontend/discord_ipc.h"
#include "runtime/host_posix.h"
#include "runtime/log.h"
#include "runtime/startup.h"

// The program's application at the chat service. The client refuses the
// handshake for an id it does not know; 0 stands until ours is registered.
static const char CLIENT_ID[] = "0";
static const char DEFAULT_LOGO_TEXT[] = "Kilnbrook II";

enum {
    POLL_MS = 250,
    RETRY_MS = 20000,
    ANSWER_MS = 3000,
    UPDATE_SPACING_MS = 15000,
    THREAD_STACK = 256 * 1024,
    READY_SIZE = 1024,
    FRAME_SIZE = 2048,
    PONG_MAX = 2048,      // with its header
    ACTIVITY_MAX = 1536,  // the payload must stay below
    JSON_STRING_SIZE = 264,
    JSON_STRING_ROOM = 8,  // no character starts with fewer bytes left
    FRAMES_PER_PASS = 16,  // a chatty peer cannot keep the thread from its updates
    LOGGED_MAX = 256,
};

static void sleep_real(int ms) { host_sleep_us((uint64_t)ms * 1000u); }
static int64_t now_real(void) { return (int64_t)(host_time_us() / 1000); }

static DiscordWaits waits = {sleep_real, now_real, ANSWER_MS};

// Written by patch code, copied by the thread; both under lock. The mutex is
// static and never destroyed: on tells whether anyone will ever read it.
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static std::atomic<bool> on;
static PresenceState wanted;

// The presence thread's own.
static int sock = -1;
static int64_t next_attempt;
static int32_t last_sent;
static bool sent_once;
static int64_t sent_at;
static uint32_t nonce;

void discord_set_waits(const DiscordWaits *w) { waits = *w; }

PresenceState discord_wanted(void) {
    pthread_mutex_lock(&lock);
    PresenceState copy = wanted;
    pthread_mutex_unlock(&lock);
    return copy;
}

// Bytes of the UTF-8 character that starts at s (1 for a stray byte).
static size_t char_length(const unsigned char *s) {
    size_t want = *s >= 0xF0 ? 4 : *s >= 0xE0 ? 3 : *s >= 0xC0 ? 2 : 1;
    size_t n = 1;
    while (n < want && (s[n] & 0xC0) == 0x80) n++;
    return n;
}

// Copies text into a DISCORD_TEXT_MAX + 1 field, cut before the character
// that would not fit whole.
static void copy_text(char *out, const char *text) {
    size_t n = 0;
    if (text) {
        const unsigned char *s = (const unsigned char *)text;
        while (s[n]) {
            size_t c = char_length(s + n);
            if (n + c > DISCORD_TEXT_MAX) break;
            n += c;
        }
        memcpy(out, text, n);
    }
    out[n] = 0;
}

static void bump_changes(void) { wanted.changes = (int32_t)((uint32_t)wanted.changes + 1); }

void discord_show(const char *details, const char *state, int64_t start) {
    if (!on.load(std::memory_order_acquire)) return;
    pthread_mutex_lock(&lock);
    wanted.active = details != nullptr;
    copy_text(wanted.details, details);
    copy_text(wanted.state, state);
    wanted.start = start;
    bump_changes();
    pthread_mutex_unlock(&lock);
}

void discord_logo_text(const char *text) {
    if (!text || !on.load(std::memory_order_acquire)) return;
    char cut[DISCORD_TEXT_MAX + 1];
    copy_text(cut, text);
    pthread_mutex_lock(&lock);
    // Compared as stored, so a long text given again is no change.
    if (strcmp(cut, wanted.logo_text) != 0) {
        memcpy(wanted.logo_text, cut, sizeof cut);
        bump_changes();
    }
    pthread_mutex_unlock(&lock);
}

// A JSON string in JSON_STRING_SIZE bytes. Characters stop once fewer than
// JSON_STRING_ROOM bytes are left, and never halfway.
static void json_string(char *out, const char *text) {
    const unsigned char *s = (const unsigned char *)text;
    size_t o = 0;
    out[o++] = '"';
    while (*s && JSON_STRING_SIZE - o >= JSON_STRING_ROOM) {
        if (*s == '"' || *s == '\\') {
            out[o++] = '\\';
            out[o++] = (char)*s++;
        } else if (*s < 0x20) {
            o += (size_t)snprintf(out + o, JSON_STRING_SIZE - o, "\\u%04x", *s++);
        } else {
            size_t c = char_length(s);
            memcpy(out + o, s, c);
            o += c;
            s += c;
        }
    }
    out[o++] = '"';
    out[o] = 0;
}

// The SET_ACTIVITY command; its length, or 0 when it does not fit.
static size_t activity(const PresenceState *w, char *out, size_t size) {
    char details[JSON_STRING_SIZE], state[JSON_STRING_SIZE], large[JSON_STRING_SIZE];
    json_string(details, w->details);
    json_string(state, w->state);
    json_string(large, w->logo_text[0] ? w->logo_text : DEFAULT_LOGO_TEXT);
    // The client refuses a state shorter than two bytes.
    bool with_state = strlen(w->state) >= 2;
    char times[48] = "";
    if (w->start) snprintf(times, sizeof times, ",\"timestamps\":{\"start\":%lld}", (long long)w->start);
    nonce++;
    int n = snprintf(out, size,
                     "{\"cmd\":\"SET_ACTIVITY\",\"args\":{\"pid\":%d,\"activity\":{\"details\":%s%s%s%s,"
                     "\"assets\":{\"large_image\":\"logo\",\"large_text\":%s}}},\"nonce\":\"%u\"}",
                     (int)getpid(), details, with_state ? ",\"state\":" : "", with_state ? state : "",
                     times, large, nonce);
    return n > 0 && (size_t)n < size ? (size_t)n : 0;
}

// The peer's text made safe for one log line: control bytes escaped, cut.
static void loggable(char *out, size_t size, const char *text) {
    const unsigned char *s = (const unsigned char *)text;
    size_t o = 0;
    while (*s && o < LOGGED_MAX) {
        if (*s < 0x20 || *s == 0x7F) {
            o += (size_t)snprintf(out + o, size - o, "\\x%02x", *s++);
        } else {
            size_t c = char_length(s);
            memcpy(out + o, s, c);
            o += c;
            s += c;
        }
    }
    snprintf(out + o, size - o, "%s", *s ? "..." : "");
}

static void drop_connection(const char *why) {
    close(sock);
    sock = -1;
    rt_log(LOG_INFO, "discord: %s", why);
}

static bool handshake(int fd) {
    char hello[64];
    int n = snprintf(hello, sizeof hello, "{\"v\":1,\"client_id\":\"%s\"}", CLIENT_ID);
    if (!discord_ipc_send(fd, IPC_HANDSHAKE, hello, (size_t)n, waits.answer_ms)) return false;
    uint32_t op = 0;
    char answer[READY_SIZE];
    if (discord_ipc_read(fd, waits.answer_ms, waits.answer_ms, &op, answer, sizeof answer) != IPC_GOT)
        return false;
    return op == IPC_FRAME && strstr(answer, "\"READY\"");
}

static void try_connect(int64_t now, int32_t changes) {
    if (now < next_attempt) return;
    next_attempt = now + RETRY_MS;
    int fd = discord_ipc_find();
    if (fd < 0) return;
    if (!handshake(fd)) {
        close(fd);
        rt_log(LOG_INFO, "discord: no handshake");
        return;
    }
    sock = fd;
    rt_log(LOG_INFO, "discord: connected");
    last_sent = (int32_t)((uint32_t)changes - 1);  // the activity goes out in this pass
}

// Frames that wait; false when the connection is lost.
static bool serve(void) {
    for (int i = 0; i < FRAMES_PER_PASS; i++) {
        uint32_t op = 0;
        char payload[FRAME_SIZE];
        int r = discord_ipc_read(sock, 0, waits.answer_ms, &op, payload, sizeof payload);
        if (r == IPC_NONE) return true;
        if (r == IPC_ERROR || op == IPC_CLOSE) return false;
        if (op == IPC_PING) {
            size_t n = strlen(payload);
            if (IPC_HEADER + n > PONG_MAX) return false;
            if (!discord_ipc_send(sock, IPC_PONG, payload, n, waits.answer_ms)) return false;
        } else if (op == IPC_FRAME && strstr(payload, "\"evt\":\"ERROR\"")) {
            char text[LOGGED_MAX + 8];
            loggable(text, sizeof text, payload);
            rt_log(LOG_WARN, "discord: %s", text);
        }
    }
    return true;
}

// Sends the activity when it changed and the client will take it.
static bool update(const PresenceState *w, int64_t now) {
    if (w->changes == last_sent) return true;
    if (sent_once && now - sent_at < UPDATE_SPACING_MS) return true;  // the newest waits
    last_sent = w->changes;
    sent_once = true;
    sent_at = now;
    char message[ACTIVITY_MAX];
    size_t n = activity(w, message, sizeof message);
    return n > 0 && discord_ipc_send(sock, IPC_FRAME, message, n, waits.answer_ms);
}

static void pass(int64_t now) {
    PresenceState w = discord_wanted();
    if (!w.active) {
        if (sock >= 0) drop_connection("disconnected");
        next_attempt = 0;  // a later wish connects at once
        return;
    }
    if (sock < 0) try_connect(now, w.changes);
    if (sock < 0) return;
    if (!serve() || !update(&w, now)) drop_connection("connection lost");
}

static void run(void) {
    pthread_setname_np(pthread_self(), "discord");
    for (;;) {
        waits.sleep_ms(POLL_MS);
        pass(waits.now_ms());
    }
}

void discord_init(void) {
    if (opt_headless && !discord_ipc_env("KLB_DISCORD_DIR")) return;
    on.store(true, std::memory_order_release);
    if (!host_thread(run, THREAD_STACK)) {
        on.store(false, std::memory_order_release);
        rt_log(LOG_WARN, "discord: no thread: %s", strerror(errno));
    }
}
