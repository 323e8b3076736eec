// Chat presence against a fake client on a Unix socket in a temporary folder.
// Each scenario runs in a child process (the presence thread never ends); the
// test takes the thread's place between passes through its sleep, sets the
// clock, plays the client's side and prints what it sees, one line each.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <semaphore.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "frontend/discord.h"
#include "frontend/discord_ipc.h"
#include "runtime/log.h"
#include "runtime/startup.h"
#include "tests/testutil.h"

static const char READY[] = "{\"cmd\":\"DISPATCH\",\"data\":{\"v\":1},\"evt\":\"READY\",\"nonce\":null}";
static const char HANDSHAKE[] = "0 {\"v\":1,\"client_id\":\"0\"}";

// --- the client's side of the socket ---

static int listen_at(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof sa.sun_path) abort();
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 8) != 0) abort();
    return fd;
}

static bool readable(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

static int accept_from(int listener, int ms) {
    return readable(listener, ms) ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
}

static bool read_all(int fd, void *bytes, size_t n) {
    char *p = (char *)bytes;
    while (n > 0) {
        if (!readable(fd, 5000)) return false;
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

static std::string frame_bytes(uint32_t op, const std::string &payload, uint32_t length) {
    unsigned char head[8];
    for (int i = 0; i < 4; i++) {
        head[i] = (unsigned char)(op >> (8 * i));
        head[4 + i] = (unsigned char)(length >> (8 * i));
    }
    return std::string((const char *)head, 8) + payload;
}

static std::string frame(uint32_t op, const std::string &payload) {
    return frame_bytes(op, payload, (uint32_t)payload.size());
}

// What the program no longer reads once it has given up is lost.
static void send_raw(int fd, const std::string &bytes) {
    for (size_t at = 0; at < bytes.size();) {
        ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += (size_t)n;
    }
}

// A frame whose payload, with "pad" filled in, is exactly length bytes long.
static std::string padded(uint32_t op, const std::string &head, size_t length) {
    std::string p = head + "\"pad\":\"\"}";
    p.insert(p.size() - 2, length - p.size(), 'x');
    return frame(op, p);
}

static void send_frame(int fd, uint32_t op, const std::string &payload) {
    send_raw(fd, frame(op, payload));
}

// The next frame the program sent, as "OPCODE PAYLOAD" with its process id
// written PID; "eof" when it closed, "nothing" when nothing waits. Whatever
// the program wrote in a pass is there once the pass is over.
static std::string next_frame(int fd, int wait_ms = 0) {
    if (!readable(fd, wait_ms)) return "nothing";
    unsigned char head[8];
    if (recv(fd, head, 1, MSG_PEEK) <= 0) return "eof";  // closed, or reset over unread bytes
    if (!read_all(fd, head, 8)) return "cut header";
    uint32_t op = head[0] | head[1] << 8 | head[2] << 16 | (uint32_t)head[3] << 24;
    uint32_t len = head[4] | head[5] << 8 | head[6] << 16 | (uint32_t)head[7] << 24;
    std::string payload(len, '\0');
    if (len > 1 << 20 || !read_all(fd, &payload[0], len)) return "cut payload";
    std::string pid = "\"pid\":" + std::to_string(getpid()) + ",";
    size_t at = payload.find(pid);
    if (at != std::string::npos) payload.replace(at, pid.size(), "\"pid\":PID,");
    return std::to_string(op) + " " + payload;
}

// --- the presence thread, one pass at a time ---

static sem_t go, idle;
static std::atomic<int64_t> clock_ms;

static void step_sleep(int) {
    sem_post(&idle);
    while (sem_wait(&go) != 0) {
    }
}

static int64_t step_now(void) { return clock_ms.load(); }

static void say(const std::string &line) { printf("%s\n", line.c_str()); }

static void wait_idle(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += 10;
    if (sem_timedwait(&idle, &ts) != 0) {
        say("the pass does not end");
        _exit(3);
    }
}

static void begin_pass(int64_t now) {
    clock_ms.store(now);
    sem_post(&go);
}

static void pass(int64_t now) {
    begin_pass(now);
    wait_idle();
}

// Log lines and the test's lines share one stream in the order they happen.
static void start_presence(const std::string &dir, int answer_ms) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    log_level = LOG_INFO;
    setenv("KLB_DISCORD_DIR", dir.c_str(), 1);
    sem_init(&go, 0, 0);
    sem_init(&idle, 0, 0);
    DiscordWaits w = {step_sleep, step_now, answer_ms};
    discord_set_waits(&w);
    discord_init();
    wait_idle();
}

// The scenario's folder (arg) with a client listening in it; the thread started.
static int start_with_client(void *arg, int answer_ms) {
    const std::string &dir = *(const std::string *)arg;
    int listener = listen_at(dir + "/discord-ipc-0");
    start_presence(dir, answer_ms);
    return listener;
}

// A pass that connects: the client takes the connection, prints the
// handshake and answers it with the given bytes. Returns its end of it.
static int connecting_pass(int listener, int64_t now, const std::string &answer) {
    begin_pass(now);
    int fd = accept_from(listener, 5000);
    std::string hello = fd < 0 ? "no connection" : next_frame(fd, 5000);
    if (fd >= 0 && !answer.empty()) send_raw(fd, answer);
    wait_idle();
    say(hello);
    return fd;
}

static std::string ready_frame(void) { return frame(IPC_FRAME, READY); }

static std::string scenario(void (*fn)(void *)) {
    static std::string dir;
    dir = test_tmpdir("discord");
    std::string out;
    int status = run_forked(fn, &dir, &out);
    if (status != 0) out += "exit status " + std::to_string(status) + "\n";
    return out;
}

static std::string lines(const std::vector<std::string> &v) {
    std::string s;
    for (const std::string &l : v) s += l + "\n";
    return s;
}

// The expected SET_ACTIVITY frame around one activity object.
static std::string activity(const std::string &inner, unsigned nonce) {
    return "1 {\"cmd\":\"SET_ACTIVITY\",\"args\":{\"pid\":PID,\"activity\":" + inner +
           "},\"nonce\":\"" + std::to_string(nonce) + "\"}";
}

static std::string assets(const std::string &large_text) {
    return "\"assets\":{\"large_image\":\"logo\",\"large_text\":\"" + large_text + "\"}}";
}

// An activity of details alone, with the default logo text.
static std::string details_only(const std::string &details, unsigned nonce) {
    return activity("{\"details\":\"" + details + "\"," + assets("Kilnbrook II"), nonce);
}

// --- presence changes and the payloads they give ---

struct Change {
    std::string details, state;
    int64_t start;
    const char *logo;       // null: no discord_logo_text call
    std::string activity;   // the activity object sent, or "nothing"
};

static const std::string X127(127, 'x');
static const std::string U0001_42 = [] {
    std::string s;
    for (int i = 0; i < 42; i++) s += "\\u0001";
    return s;
}();

static const Change changes[] = {
    {"Chapter 1", "Ruling Pannonia", 0, nullptr,
     "{\"details\":\"Chapter 1\",\"state\":\"Ruling Pannonia\"," + assets("Kilnbrook II")},
    // A state of one byte is left out; quotation marks and tabs are escaped.
    {"Say \"hi\"\tnow", "A", 1700000000, nullptr,
     "{\"details\":\"Say \\\"hi\\\"\\u0009now\",\"timestamps\":{\"start\":1700000000}," +
         assets("Kilnbrook II")},
    {"Bell\x07 \x1f end", "Ab", 0, "Gold \\ Edition",
     "{\"details\":\"Bell\\u0007 \\u001f end\",\"state\":\"Ab\"," + assets("Gold \\\\ Edition")},
    // The same logo text again is no change.
    {"", "", 0, "Gold \\ Edition", "nothing"},
    {std::string(200, 'x'), std::string(130, 'y'), 0, nullptr,
     "{\"details\":\"" + X127 + "\",\"state\":\"" + std::string(127, 'y') + "\"," +
         assets("Gold \\\\ Edition")},
    // The sharp s would end at byte 128: it goes whole.
    {std::string(126, 'x') + "\xc3\x9f", "Schlo\xc3\x9f", 0, nullptr,
     "{\"details\":\"" + std::string(126, 'x') + "\",\"state\":\"Schlo\xc3\x9f\"," +
         assets("Gold \\\\ Edition")},
    // Escapes fill the JSON string; the last character that starts goes
    // whole. An empty logo text stands for the program's name.
    {std::string(42, '\x01') + "abc\xc3\xa9zz", "", 0, "",
     "{\"details\":\"" + U0001_42 + "abc\xc3\xa9\"," + assets("Kilnbrook II")},
};

static void change_table(void *arg) {
    int listener = start_with_client(arg, 3000);
    int64_t now = 1000;
    int fd = -1;
    for (const Change &c : changes) {
        if (c.logo) discord_logo_text(c.logo);
        if (!c.details.empty()) discord_show(c.details.c_str(), c.state.c_str(), c.start);
        if (fd < 0) fd = connecting_pass(listener, now, ready_frame());
        else pass(now);
        say(next_frame(fd));
        now += 16000;  // beyond the client's spacing of updates
    }
}

TEST(Discord, PresenceChangesGiveTheseFrames) {
    std::vector<std::string> want = {"[info] discord: connected", HANDSHAKE};
    unsigned nonce = 0;
    for (const Change &c : changes)
        want.push_back(c.activity == "nothing" ? "nothing" : activity(c.activity, ++nonce));
    EXPECT_EQ(scenario(change_table), lines(want));
}

// --- pings, errors, closes and reconnecting ---

static const std::string PING100 = "{\"n\":\"" + std::string(92, '7') + "\"}";
static const std::string ERROR_EVENT =
    "{\"cmd\":\"SET_ACTIVITY\",\"data\":{\"code\":4000,\"message\":\"line\n[error] forged\x1b[2K\"},"
    "\"evt\":\"ERROR\",\"pad\":\"" + std::string(300, 'x') + "\"}";

static void ping_close_reconnect(void *arg) {
    int listener = start_with_client(arg, 3000);
    discord_show("Exploring", "Island 3", 0);
    int fd = connecting_pass(listener, 1000, ready_frame());
    say(next_frame(fd));
    send_frame(fd, IPC_PING, PING100);
    pass(2000);
    say(next_frame(fd));
    send_frame(fd, IPC_FRAME, ERROR_EVENT);
    pass(3000);
    say(next_frame(fd));
    send_frame(fd, IPC_CLOSE, "{\"code\":1000,\"message\":\"bye\"}");
    pass(4000);
    say(next_frame(fd));
    pass(20999);  // 20 s after the attempt that connected, not before
    say(readable(listener, 0) ? "an attempt" : "no attempt");
    fd = connecting_pass(listener, 21000, ready_frame());
    say(next_frame(fd));
}

TEST(Discord, AnswersPingsLogsErrorsAndReconnectsAfterAClose) {
    const std::string logged =
        "{\"cmd\":\"SET_ACTIVITY\",\"data\":{\"code\":4000,\"message\":\"line\\x0a[error] "
        "forged\\x1b[2K\"},\"evt\":\"ERROR\",\"pad\":\"";
    const std::string act = activity("{\"details\":\"Exploring\",\"state\":\"Island 3\"," +
                                         assets("Kilnbrook II"), 1);
    EXPECT_EQ(scenario(ping_close_reconnect),
              lines({"[info] discord: connected", HANDSHAKE, act, "4 " + PING100,
                     "[warn] discord: " + logged + std::string(256 - logged.size(), 'x') + "...",
                     "nothing", "[info] discord: connection lost", "eof", "no attempt",
                     "[info] discord: connected", HANDSHAKE,
                     // The same activity again, with the next nonce.
                     activity("{\"details\":\"Exploring\",\"state\":\"Island 3\"," +
                                  assets("Kilnbrook II"), 2)}));
}

// --- the client's spacing of updates ---

static void spacing(void *arg) {
    int listener = start_with_client(arg, 3000);
    discord_show("A", "", 0);
    int fd = connecting_pass(listener, 100000, ready_frame());
    say(next_frame(fd));
    discord_show("B", "", 0);
    pass(101000);
    say(next_frame(fd));
    discord_show("C", "", 0);
    pass(102000);
    say(next_frame(fd));
    pass(114999);
    say(next_frame(fd));
    pass(115000);
    say(next_frame(fd));
    pass(116000);
    say(next_frame(fd));
}

TEST(Discord, UpdatesComeFifteenSecondsApartAndTheNewestWins) {
    EXPECT_EQ(scenario(spacing),
              lines({"[info] discord: connected", HANDSHAKE, details_only("A", 1), "nothing", "nothing",
                     "nothing", details_only("C", 2), "nothing"}));
}

// --- turning the presence off and on ---

static void off_and_on(void *arg) {
    int listener = start_with_client(arg, 3000);
    discord_show(nullptr, "ignored", 0);
    pass(1000);
    say(readable(listener, 0) ? "an attempt" : "no attempt");
    discord_show("On", "", 0);
    int fd = connecting_pass(listener, 2000, ready_frame());
    say(next_frame(fd));
    discord_show(nullptr, nullptr, 0);
    pass(3000);
    say(next_frame(fd));
    pass(4000);
    discord_show("Again", "", 0);
    fd = connecting_pass(listener, 5000, ready_frame());  // at once, not 20 s later
    say(next_frame(fd));
    pass(17000);
    say(next_frame(fd));
}

TEST(Discord, OffClosesTheConnectionAndOnConnectsAtOnce) {
    EXPECT_EQ(scenario(off_and_on),
              lines({"no attempt", "[info] discord: connected", HANDSHAKE,
                     details_only("On", 1),
                     "[info] discord: disconnected", "eof", "[info] discord: connected", HANDSHAKE,
                     "nothing",
                     details_only("Again", 2)}));
}

// --- clients that misbehave ---

static void misbehaving(void *arg) {
    int listener = start_with_client(arg, 100);
    discord_show("Trading", "", 0);
    const std::string answers[] = {
        frame(IPC_FRAME, "{\"evt\":\"ERROR\",\"data\":{\"code\":4000}}"),
        "",  // says nothing
        padded(IPC_FRAME, "{\"evt\":\"READY\",", 65537),
        frame_bytes(IPC_FRAME, "{\"evt\":", 60),  // and stalls
    };
    int64_t now = 1000;
    for (const std::string &a : answers) {
        int fd = connecting_pass(listener, now, a);
        say(next_frame(fd));
        close(fd);
        now += 20000;
    }
    const std::string after_ready[] = {
        padded(IPC_FRAME, "{\"evt\":\"GUILD_STATUS\",", 65537),
        frame_bytes(IPC_PING, "{\"n\":", 40),  // and stalls
        padded(IPC_PING, "{", 2041),  // its pong would pass 2048 bytes
        padded(IPC_FRAME, "{\"evt\":\"GUILD_STATUS\",", 65536),  // the longest there may be
    };
    for (const std::string &bytes : after_ready) {
        int fd = connecting_pass(listener, now, ready_frame());
        next_frame(fd);
        send_raw(fd, bytes);
        pass(now + 1000);
        say(next_frame(fd));
        close(fd);
        now += 20000;
    }
}

TEST(Discord, RefusesBadAnswersOverlongFramesAndStalls) {
    EXPECT_EQ(scenario(misbehaving),
              lines({"[info] discord: no handshake", HANDSHAKE, "eof",
                     "[info] discord: no handshake", HANDSHAKE, "eof",
                     "[info] discord: no handshake", HANDSHAKE, "eof",
                     "[info] discord: no handshake", HANDSHAKE, "eof",
                     "[info] discord: connected", HANDSHAKE, "[info] discord: connection lost", "eof",
                     "[info] discord: connected", HANDSHAKE, "[info] discord: connection lost",
                     "eof", "[info] discord: connected", HANDSHAKE, "[info] discord: connection lost",
                     "eof", "[info] discord: connected", HANDSHAKE, "nothing"}));
}

// A client that keeps pinging cannot hold back an update.
static void ping_flood(void *arg) {
    int listener = start_with_client(arg, 3000);
    discord_show("Before", "", 0);
    int fd = connecting_pass(listener, 1000, ready_frame());
    say(next_frame(fd));
    for (int i = 0; i < 40; i++) send_frame(fd, IPC_PING, "p" + std::to_string(i));
    discord_show("After", "", 0);
    for (int64_t now = 17000; now <= 20000; now += 1000) {
        pass(now);
        int pongs = 0;
        std::string f;
        while ((f = next_frame(fd)).rfind("4 p", 0) == 0) pongs++;
        say(std::to_string(pongs) + " pongs, then " + f);
    }
}

TEST(Discord, AFloodOfPingsLeavesRoomForTheUpdate) {
    EXPECT_EQ(scenario(ping_flood),
              lines({"[info] discord: connected", HANDSHAKE,
                     details_only("Before", 1),
                     "16 pongs, then " +
                         details_only("After", 2),
                     "16 pongs, then nothing", "8 pongs, then nothing", "0 pongs, then nothing"}));
}

// Patch code runs on while the thread waits for a client that takes its time.
static void never_waits(void *arg) {
    int listener = start_with_client(arg, 30000);
    discord_show("Before", "", 0);
    begin_pass(1000);
    int fd = accept_from(listener, 5000);
    std::string hello = next_frame(fd, 5000);
    for (int i = 0; i < 100; i++) discord_show("During", "the handshake", 0);
    discord_logo_text("Waiting");
    std::string shown = "shown while the thread waits";
    send_raw(fd, ready_frame());
    wait_idle();
    say(shown);
    say(hello);
    say(next_frame(fd));
    pass(17000);
    say(next_frame(fd));
}

TEST(Discord, TheGameNeverWaitsForTheClient) {
    EXPECT_EQ(scenario(never_waits),
              lines({"[info] discord: connected", "shown while the thread waits", HANDSHAKE,
                     details_only("Before", 1),
                     activity("{\"details\":\"During\",\"state\":\"the handshake\"," +
                                  assets("Waiting"), 2)}));
}

// --- start-up ---

static void headless(void *) {
    opt_headless = true;
    unsetenv("KLB_DISCORD_DIR");
    discord_init();
    discord_show("Hidden", "xx", 5);
    discord_logo_text("Hidden");
    PresenceState s = discord_wanted();
    printf("active %d changes %d details \"%s\"\n", s.active, s.changes, s.details);
}

static void headless_with_folder(void *arg) {
    opt_headless = true;
    start_presence(*(const std::string *)arg, 3000);  // returns once the thread sleeps
    discord_show("Shown", "xx", 5);
    PresenceState s = discord_wanted();
    printf("active %d changes %d details \"%s\"\n", s.active, s.changes, s.details);
}

// The thread's stack cannot be mapped under a tight address-space limit.
static void no_thread(void *) {
    struct rlimit old;
    getrlimit(RLIMIT_AS, &old);
    long pages = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f || fscanf(f, "%ld", &pages) != 1) abort();
    fclose(f);
    struct rlimit tight = {(rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (64 << 10), old.rlim_max};
    setrlimit(RLIMIT_AS, &tight);
    discord_init();
    setrlimit(RLIMIT_AS, &old);
    discord_show("Lost", "xx", 5);
    discord_logo_text("Lost");
    PresenceState s = discord_wanted();
    printf("active %d changes %d details \"%s\"\n", s.active, s.changes, s.details);
}

TEST(Discord, StartsOnlyWhenItCanShowSomething) {
    static const struct {
        const char *name;
        void (*fn)(void *);
        const char *out;
    } cases[] = {
        {"headless", headless, "active 0 changes 0 details \"\"\n"},
        {"headless with KLB_DISCORD_DIR", headless_with_folder,
         "active 1 changes 1 details \"Shown\"\n"},
        {"no thread", no_thread,
         "[warn] discord: no thread: Resource temporarily unavailable\n"
         "active 0 changes 0 details \"\"\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(scenario(c.fn), c.out) << c.name;
}

// --- finding the client's socket ---

struct Listener {
    std::string path;
    int fd;
};

static std::string mkdirs(const std::string &base, const std::string &rel) {
    std::string path = base;
    size_t from = 0;
    while (from < rel.size()) {
        size_t slash = rel.find('/', from);
        if (slash == std::string::npos) slash = rel.size();
        path += "/" + rel.substr(from, slash - from);
        mkdir(path.c_str(), 0700);
        from = slash + 1;
    }
    return path;
}

static Listener socket_at(const std::string &dir, const std::string &sub, int k) {
    std::string folder = sub.empty() ? dir : mkdirs(dir, sub);
    std::string path = folder + "/discord-ipc-" + std::to_string(k);
    return {path, listen_at(path)};
}

// Which listener the search connected to, relative to base; "none" without.
static std::string found(const std::vector<Listener> &ls, const std::string &base) {
    int fd = discord_ipc_find();
    std::string which = "none";
    for (const Listener &l : ls) {
        int c = accept_from(l.fd, 0);
        if (c < 0) continue;
        which = which == "none" ? l.path.substr(base.size() + 1) : which + " and " + l.path;
        close(c);
    }
    if ((fd >= 0) != (which != "none")) which += fd >= 0 ? " (a socket nobody took)" : " (no socket)";
    if (fd >= 0) close(fd);
    return which;
}

struct Env {
    const char *klb, *xdg, *tmp;
};

static void set_env(const char *name, const std::string &value, bool set) {
    if (set) setenv(name, value.c_str(), 1);
    else unsetenv(name);
}

TEST(Discord, SearchesTheFoldersAndSandboxesInOrder) {
    std::string base = test_tmpdir("discord-find");
    std::string a = mkdirs(base, "a"), b = mkdirs(base, "b"), c = mkdirs(base, "c");
    // A folder whose socket names run one byte past what a socket address takes.
    std::string long_dir = base + "/" + std::string(104 - 14 - base.size() - 1, 'L');
    mkdir(long_dir.c_str(), 0700);
    ASSERT_EQ((long_dir + "/discord-ipc-0").size(), 104u);

    static const struct {
        const char *name;
        bool klb, xdg, tmp;
        const char *xdg_dir;  // "a" or "long"
        std::vector<std::pair<std::string, int>> a, b, c;  // sandbox and slot of each socket
        const char *want;
    } cases[] = {
        {"the runtime folder comes first", false, true, true, "a",
         {{"snap.discord", 4}}, {{"", 0}}, {}, "a/snap.discord/discord-ipc-4"},
        {"sandboxes before slots", false, true, true, "a",
         {{"snap.discord", 0}, {"app/com.discordapp.Discord", 9}}, {}, {},
         "a/app/com.discordapp.Discord/discord-ipc-9"},
        {"canary and Vesktop", false, true, false, "a",
         {{".flatpak/dev.vencord.Vesktop/xdg-run", 0}, {"snap.discord-canary", 7}}, {}, {},
         "a/snap.discord-canary/discord-ipc-7"},
        {"TMPDIR when the runtime folder has none", false, true, true, "a",
         {}, {{".flatpak/dev.vencord.Vesktop/xdg-run", 2}}, {},
         "b/.flatpak/dev.vencord.Vesktop/xdg-run/discord-ipc-2"},
        {"a name too long for a socket address is skipped", false, true, true, "long",
         {}, {{"", 5}}, {}, "b/discord-ipc-5"},
        {"KLB_DISCORD_DIR alone", true, true, true, "a",
         {{"", 0}}, {{"", 0}}, {{"snap.discord", 1}}, "c/snap.discord/discord-ipc-1"},
        {"KLB_DISCORD_DIR without a socket", true, true, true, "a",
         {{"", 0}}, {}, {}, "none"},
    };
    for (const auto &t : cases) {
        run_command("rm -rf '" + a + "'/* '" + a + "'/.flatpak '" + b + "'/* '" + b +
                    "'/.flatpak '" + c + "'/* '" + c + "'/.flatpak '" + long_dir + "'/*");
        std::vector<Listener> ls;
        for (auto &s : t.a) ls.push_back(socket_at(a, s.first, s.second));
        for (auto &s : t.b) ls.push_back(socket_at(b, s.first, s.second));
        for (auto &s : t.c) ls.push_back(socket_at(c, s.first, s.second));
        if (std::string(t.xdg_dir) == "long") ls.push_back({long_dir + "/discord-ipc-0",
                                                           listen_at(long_dir + "/discord-ipc-0")});
        set_env("KLB_DISCORD_DIR", c, t.klb);
        set_env("XDG_RUNTIME_DIR", std::string(t.xdg_dir) == "long" ? long_dir : a, t.xdg);
        set_env("TMPDIR", b, t.tmp);
        EXPECT_EQ(found(ls, base), t.want) << t.name;
        for (const Listener &l : ls) close(l.fd);
    }
    unsetenv("KLB_DISCORD_DIR");
}

// Sockets of another user in a shared folder: one whose file is theirs, one
// whose file is ours but whose listener runs as them. Only root can make them.
TEST(Discord, UsesOnlyThisUsersSockets) {
    if (geteuid() != 0) GTEST_SKIP() << "making sockets of another user needs root";
    struct passwd *nobody = getpwnam("nobody");
    uid_t other = nobody ? nobody->pw_uid : 65534;
    gid_t other_group = nobody ? nobody->pw_gid : 65534;
    std::string dir = test_tmpdir("discord-decoy");

    // Their file, our listener: refused before connecting.
    Listener theirs = socket_at(dir, "", 0);
    ASSERT_EQ(chown(theirs.path.c_str(), other, other_group), 0);
    // Our file, their listener: the peer's credentials are taken at listen().
    std::string path = dir + "/discord-ipc-1";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, (struct sockaddr *)&sa, sizeof sa), 0);
    pid_t child = fork();
    if (child == 0) _exit(setresgid(other_group, other_group, other_group) == 0 &&
                                  setresuid(other, other, other) == 0 && listen(fd, 8) == 0
                              ? 0
                              : 1);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        GTEST_SKIP() << "this root cannot become user " << other << " (no CAP_SETUID here)";
    Listener ours_by_them = {path, fd};
    Listener real = socket_at(dir, "", 2);

    setenv("KLB_DISCORD_DIR", dir.c_str(), 1);
    int got = discord_ipc_find();
    unsetenv("KLB_DISCORD_DIR");
    ASSERT_GE(got, 0);
    close(got);
    EXPECT_LT(accept_from(theirs.fd, 0), 0) << "their socket file was connected to";
    int c = accept_from(ours_by_them.fd, 0);
    ASSERT_GE(c, 0) << "the listener's credentials are only seen once connected";
    char byte;
    EXPECT_EQ(recv(c, &byte, 1, 0), 0) << "something was sent to another user's process";
    int r = accept_from(real.fd, 0);
    EXPECT_GE(r, 0) << "this user's socket was not used";
    close(c);
    close(r);
    close(theirs.fd);
    close(ours_by_them.fd);
    close(real.fd);
}
