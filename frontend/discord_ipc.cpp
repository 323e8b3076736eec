// The client's socket sits in a temporary or runtime folder that other users
// may share, so a socket is used only when its file belongs to this user and
// the process behind it runs as this user. The socket is non-blocking: every
// wait is a poll with a deadline, so a stalled peer costs a bounded time.
#include "frontend/discord_ipc.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "runtime/host_posix.h"
#include "runtime/log.h"

enum { DRAIN_PIECE = 256, SOCKET_SLOTS = 10 };

// The folder itself, the Flatpak and Snap packages of the client, and the
// runtime folder of the Vesktop client's Flatpak.
static const char *const sandboxes[] = {
    "",
    "app/com.discordapp.Discord/",
    "snap.discord/",
    "snap.discord-canary/",
    ".flatpak/dev.vencord.Vesktop/xdg-run/",
};

static int connect_ours(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
    uid_t me = geteuid();
    if (st.st_uid != me) {
        rt_log(LOG_DEBUG, "discord: %s belongs to user %u, not used", path, (unsigned)st.st_uid);
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path, strlen(path) + 1);
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    struct ucred peer;
    socklen_t len = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != me) {
        rt_log(LOG_DEBUG, "discord: the process behind %s is not this user's, not used", path);
        close(fd);
        return -1;
    }
    return fd;
}

const char *discord_ipc_env(const char *name) {
    const char *v = getenv(name);
    return v && *v ? v : nullptr;
}

int discord_ipc_find(void) {
    const char *dirs[3];
    int ndirs = 0;
    if (const char *only = discord_ipc_env("KLB_DISCORD_DIR")) {
        dirs[ndirs++] = only;
    } else {
        static const char *const vars[] = {"XDG_RUNTIME_DIR", "TMPDIR"};
        for (const char *name : vars)
            if (const char *v = discord_ipc_env(name)) dirs[ndirs++] = v;
        dirs[ndirs++] = "/tmp";
    }
    for (int d = 0; d < ndirs; d++)
        for (const char *sandbox : sandboxes)
            for (int k = 0; k < SOCKET_SLOTS; k++) {
                char path[IPC_PATH_MAX + 1];
                int n = snprintf(path, sizeof path, "%s/%sdiscord-ipc-%d", dirs[d], sandbox, k);
                if (n < 0 || n > IPC_PATH_MAX) continue;  // no socket address holds it
                int fd = connect_ours(path);
                if (fd >= 0) return fd;
            }
    return -1;
}

static int64_t now_ms(void) { return (int64_t)(host_time_us() / 1000); }

// Waits for the socket to become ready; 1 ready, 0 timed out, -1 failed.
static int wait_ready(int fd, short events, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left < 0) left = 0;
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, (int)left);
        if (r > 0) return 1;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// Reads exactly n bytes by the deadline; a timeout, an error or the end of
// the stream fails.
static bool conn_read(int fd, void *bytes, size_t n, int64_t deadline) {
    char *p = (char *)bytes;
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r > 0) {
            p += r;
            n -= (size_t)r;
            continue;
        }
        if (r == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (wait_ready(fd, POLLIN, deadline) != 1) return false;
    }
    return true;
}

static uint32_t get_u32(const unsigned char *b) {
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

static void put_u32(unsigned char *b, uint32_t v) {
    for (int i = 0; i < 4; i++) b[i] = (unsigned char)(v >> (8 * i));
}

int discord_ipc_read(int fd, int wait_ms, int answer_ms, uint32_t *opcode, char *payload,
                     size_t size) {
    int ready = wait_ready(fd, POLLIN, now_ms() + wait_ms);
    if (ready <= 0) return ready == 0 ? IPC_NONE : IPC_ERROR;
    int64_t deadline = now_ms() + answer_ms;
    unsigned char head[IPC_HEADER];
    if (!conn_read(fd, head, sizeof head, deadline)) return IPC_ERROR;
    uint32_t length = get_u32(head + 4);
    if (length > IPC_PAYLOAD_MAX) return IPC_ERROR;
    size_t keep = length < size - 1 ? length : size - 1;
    if (!conn_read(fd, payload, keep, deadline)) return IPC_ERROR;
    payload[keep] = 0;
    for (size_t rest = length - keep; rest > 0;) {
        char drop[DRAIN_PIECE];
        size_t n = rest < sizeof drop ? rest : sizeof drop;
        if (!conn_read(fd, drop, n, deadline)) return IPC_ERROR;
        rest -= n;
    }
    *opcode = get_u32(head);
    return IPC_GOT;
}

static bool conn_write(int fd, const void *bytes, size_t n, int64_t deadline) {
    const char *p = (const char *)bytes;
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w > 0) {
            p += w;
            n -= (size_t)w;
            continue;
        }
        if (w == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (wait_ready(fd, POLLOUT, deadline) != 1) return false;
    }
    return true;
}

bool discord_ipc_send(int fd, uint32_t opcode, const char *payload, size_t length, int answer_ms) {
    unsigned char head[IPC_HEADER];
    put_u32(head, opcode);
    put_u32(head + 4, (uint32_t)length);
    int64_t deadline = now_ms() + answer_ms;
    return conn_write(fd, head, sizeof head, deadline) && conn_write(fd, payload, length, deadline);
}
