// A translated game against the real runtime: the timer reaches the game's
// own INT 8 handler at its HLT loop until IRQ0 is masked, and a hooked INT 21h
// that chains to the previous vector returns the DOS service's carry.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "runtime/startup.h"
#include "tests/irq_game.h"
#include "tests/rtest.h"

namespace {

struct Outcome {
    uint32_t ticks, at_mask, after_mask, hook_calls, dos_cf, dos_ax, bios_ticks, esp_at_end;
    bool pit_logged;
};

// Runs the game on its guest thread in a child process, where the reservation
// and the threads stay, until it says it is done.
Outcome run_game(const GameModule *gm) {
    int fds[2];
    if (pipe(fds) != 0) abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        alarm(30);  // a game that never sees a tick waits forever
        Outcome o = {};
        opt_headless = true;
        log_level = LOG_INFO;
        std::string log = stderr_of([&] {
            irq_game_start(gm, 20);
            while (!irq_game_word("done")) host_sleep_us(1000);
        });
        o.ticks = RD(irq_game_sym("ticks"));
        o.at_mask = RD(irq_game_sym("at_mask"));
        o.after_mask = RD(irq_game_sym("after_mask"));
        o.hook_calls = RD(irq_game_sym("hook_calls"));
        o.dos_cf = RB(irq_game_sym("dos_cf"));
        o.dos_ax = RW(irq_game_sym("dos_ax"));
        o.bios_ticks = RD(0x46C);
        o.esp_at_end = RD(irq_game_sym("esp_at_end"));
        o.pit_logged = log.find("[info] PIT channel 0 set to 100.0 Hz\n") != std::string::npos;
        if (write(fds[1], &o, sizeof o) != (ssize_t)sizeof o) _exit(2);
        fputs(log.c_str(), stderr);
        _exit(0);  // the timer threads live until the process ends
    }
    close(fds[1]);
    Outcome o = {};
    ssize_t got = read(fds[0], &o, sizeof o);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(got, (ssize_t)sizeof o);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return o;
}

}  // namespace

TEST(IrqGame, TimerTicksReachTheGameUntilMaskedAndAChainedDosCallKeepsItsCarry) {
    ASSERT_NE(irq_game_sym("done"), 0u);
    std::string root = test_tmpdir("irqgame");
    std::string err = irq_game_translate(root);
    ASSERT_EQ(err, "");
    opt_headless = true;  // a failing build ends the test with its message
    const GameModule *gm = irq_game_build(root + "/gen");
    Outcome o = run_game(gm);
    EXPECT_TRUE(o.pit_logged);
    EXPECT_GE(o.ticks, 20u);
    EXPECT_EQ(o.after_mask, o.at_mask) << "masked IRQ0 still counted";
    EXPECT_EQ(o.ticks, o.after_mask);
    EXPECT_EQ(o.bios_ticks, 0u) << "the game's handler replaces the BIOS tick";
    EXPECT_EQ(o.hook_calls, 1u);
    EXPECT_EQ(o.dos_cf, 1u);
    EXPECT_EQ(o.dos_ax, 6u);  // invalid handle
    EXPECT_EQ(o.esp_at_end, gm->esp - 4) << "every interrupt frame was popped";
}
