// The Discord client's local socket: finding one that belongs to this user,
// and the frames both sides speak (u32 opcode, u32 length, JSON payload;
// little-endian).
#ifndef KLB_DISCORD_IPC_H
#define KLB_DISCORD_IPC_H

#include <stddef.h>
#include <stdint.h>

enum { IPC_HANDSHAKE = 0, IPC_FRAME = 1, IPC_CLOSE = 2, IPC_PING = 3, IPC_PONG = 4 };
enum { IPC_HEADER = 8, IPC_PAYLOAD_MAX = 65536, IPC_PATH_MAX = 103 };
// Results of discord_ipc_read.
enum { IPC_ERROR = -1, IPC_NONE = 0, IPC_GOT = 1 };

// An environment variable's value; null when unset or empty.
const char *discord_ipc_env(const char *name);
// Searches KLB_DISCORD_DIR alone, else XDG_RUNTIME_DIR, TMPDIR and /tmp, each
// with the client's sandbox folders, for discord-ipc-0 to 9. Returns the
// first connected socket whose file and peer are this user's, or -1.
int discord_ipc_find(void);
// One frame: waits up to wait_ms for it to begin (0: not at all), then the
// whole frame must arrive within answer_ms. The payload keeps size - 1 bytes
// and a terminating zero; the rest is read and dropped.
int discord_ipc_read(int fd, int wait_ms, int answer_ms, uint32_t *opcode, char *payload,
                     size_t size);
// Writes the whole frame within answer_ms; false when the peer is gone or stalls.
bool discord_ipc_send(int fd, uint32_t opcode, const char *payload, size_t length, int answer_ms);

#endif
