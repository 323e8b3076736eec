// Timer delivery at 100 Hz end to end: the translated timer game (its INT 8
// handler hooked through DPMI 0205h, waiting in a backward-jump loop with
// HLT) runs on its guest thread; its tick count is sampled over 2 s of wall
// time. Then the game is let go on: it masks IRQ0 through port 21h and waits
// again, and its count must stand still. Exit status 1 when the rate is off
// by more than 10 % or the masked count moved.
#include <stdio.h>

#include "runtime/startup.h"
#include "tests/irq_game.h"

int main(void) {
    std::string root = test_tmpdir("irqrate");
    std::string err = irq_game_translate(root);
    if (!err.empty()) {
        fprintf(stderr, "cannot translate the timer game: %s\n", err.c_str());
        return 1;
    }
    opt_headless = true;
    const GameModule *gm = irq_game_build(root + "/gen");
    irq_game_start(gm, 1000000);  // it waits while we measure
    host_sleep_us(200000);               // settled on the new rate
    uint32_t start = irq_game_word("ticks");
    uint64_t t0 = host_time_us();
    host_sleep_us(2000000);
    uint32_t end = irq_game_word("ticks");
    double seconds = (host_time_us() - t0) / 1e6;
    double rate = (end - start) / seconds;

    irq_game_set_word("tick_goal", 0);
    uint64_t limit = host_time_us() + 5000000;
    while (!irq_game_word("done") && host_time_us() < limit) host_sleep_us(1000);
    uint32_t at_mask = irq_game_word("at_mask"), after = irq_game_word("after_mask");
    printf("%u ticks in %.3f s: %.1f per second; IRQ0 masked: %u -> %u\n", end - start, seconds, rate, at_mask,
           after);
    fflush(stdout);
    bool ok = rate > 90.0 && rate < 110.0 && irq_game_word("done") && after == at_mask;
    run_command("rm -rf '" + root + "'");
    _exit(ok ? 0 : 1);  // the guest and timer threads run until the process ends
}
