#include <gtest/gtest.h>

#include <thread>

#include "runtime/irq.h"
#include "runtime/log.h"
#include "runtime/ports.h"
#include "tests/rtest.h"

static uint64_t fake_now;
static uint64_t fake_clock(void) { return fake_now; }

struct Irq : testing::Test {
    void SetUp() override {
        test_guest_memory();
        irq_clock = fake_clock;
        fake_now = 1000000;
        pit_epoch_us = 1000000;
        memset(&cpu, 0, sizeof cpu);
        cpu.iflag = 1;
        in_isr = 0;
        pit_pending.store(0);
        pic_port_out(0x21, 0);
        log_level = LOG_WARN;
        pit_port_out(0x43, 0x36);
        pit_port_out(0x40, 0);
        pit_port_out(0x40, 0);
        log_level = LOG_INFO;
    }
};

static uint32_t bios_ticks(void) { return RD(0x46C); }

TEST_F(Irq, ChannelZeroProgrammingSequences) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;  // pairs of (port low byte, value)
        uint32_t divisor;
        const char *log;
    } cases[] = {
        {"mode 3, low then high", {0x43, 0x36, 0x40, 0x9C, 0x40, 0x2E}, 11932, "PIT channel 0 set to 100.0 Hz"},
        {"low byte only", {0x43, 0x16, 0x40, 0x20}, 0x20, "37286.9 Hz"},
        {"high byte only", {0x43, 0x26, 0x40, 0x01}, 0x100, "4660.9 Hz"},
        {"zero means 65536", {0x43, 0x36, 0x40, 0x00, 0x40, 0x00}, 65536, "18.2 Hz"},
        {"half a pair changes nothing", {0x43, 0x36, 0x40, 0x9C}, 65536, nullptr},
        // Commands for channels 1 and 2 leave channel 0's byte order alone.
        {"other channel between the bytes", {0x43, 0x36, 0x40, 0x9C, 0x43, 0xB6, 0x40, 0x2E}, 11932, "100.0 Hz"},
        // A new access command restarts the pair.
        {"restart of the pair", {0x43, 0x36, 0x40, 0x11, 0x43, 0x36, 0x40, 0x9C, 0x40, 0x2E}, 11932, "100.0 Hz"},
        {"channel 2 port ignored", {0x42, 0x10, 0x41, 0x10}, 65536, nullptr},
    };
    for (const Case &c : cases) {
        SetUp();
        std::string log = stderr_of([&] {
            for (size_t i = 0; i < c.bytes.size(); i += 2) pit_port_out(c.bytes[i], c.bytes[i + 1]);
        });
        EXPECT_EQ(pit_divisor.load(), c.divisor) << c.what;
        if (c.log) EXPECT_NE(log.find(c.log), std::string::npos) << c.what << ": " << log;
        else EXPECT_EQ(log, "") << c.what;
    }
}

TEST_F(Irq, LatchedCountIsReadLowThenHighThenRunningCountAgain) {
    pit_port_out(0x43, 0x36);
    pit_port_out(0x40, 0x9C);
    pit_port_out(0x40, 0x2E);  // 11932
    // 1000 us after the epoch: 1193 input clocks elapsed.
    fake_now = pit_epoch_us + 1000;
    pit_port_out(0x43, 0x00);  // latch
    fake_now += 3000;          // the latched value must not move
    EXPECT_EQ(pit_port_in(0x40), (11932 - 1193) & 0xFF);
    EXPECT_EQ(pit_port_in(0x40), (11932 - 1193) >> 8);
    // Latch released: the running count at 4000 us (4772 clocks).
    EXPECT_EQ(pit_port_in(0x40), (11932 - 4772) & 0xFF);
    EXPECT_EQ(pit_port_in(0x40), (11932 - 4772) >> 8);
    // The count runs down from the divisor and wraps every period.
    fake_now = pit_epoch_us + 11000;  // 13125 clocks: one period and 1193
    EXPECT_EQ(pit_port_in(0x40), (11932 - 1193) & 0xFF);
    EXPECT_EQ(pit_port_in(0x43), 0xFF);
    EXPECT_EQ(pit_port_in(0x41), 0xFF);
}

TEST_F(Irq, SingleByteReadModesReleaseTheLatch) {
    pit_port_out(0x43, 0x36);
    pit_port_out(0x40, 0x00);
    pit_port_out(0x40, 0x10);  // 4096
    fake_now = pit_epoch_us + 1000;  // count 4096 - 1193 = 2903 = 0B57h
    pit_port_out(0x43, 0x00);
    pit_port_out(0x43, 0x10);  // low byte only: the latch stays until read
    fake_now += 1000;          // running count 4096 - 2386 = 1710 = 06AEh
    EXPECT_EQ(pit_port_in(0x40), 0x57);
    EXPECT_EQ(pit_port_in(0x40), 0xAE);
    pit_port_out(0x43, 0x00);
    pit_port_out(0x43, 0x20);  // high byte only
    fake_now += 1000;
    EXPECT_EQ(pit_port_in(0x40), 0x06);
    EXPECT_EQ(pit_port_in(0x40), (4096 - 3579) >> 8);
}

// The timer thread's schedule, driven with a simulated clock whose sleeps overshoot.
static uint32_t simulate_ticks(uint64_t span_us, uint64_t overshoot_us) {
    uint64_t now = 0, deadline = 0;
    uint32_t ticks = 0;
    for (;;) {
        deadline = pit_next_deadline(deadline, now);
        if (deadline > now) now = deadline + overshoot_us;
        if (deadline >= span_us) return ticks;
        ticks++;
    }
}

TEST_F(Irq, AbsoluteDeadlinesKeepTheRateDespiteSleepOvershoot) {
    pit_divisor.store(11932);  // 10000 us
    EXPECT_EQ(simulate_ticks(2000000, 0), 199u);
    EXPECT_EQ(simulate_ticks(2000000, 3000), 199u);
    pit_divisor.store(1);  // 0 us, raised to 500
    EXPECT_EQ(pit_next_deadline(1000, 1000), 1500u);
    pit_divisor.store(65536);  // 54925 us
    EXPECT_EQ(pit_next_deadline(0, 0), 54925u);
}

TEST_F(Irq, FarBehindTheScheduleResynchronisesInsteadOfBursting) {
    pit_divisor.store(11932);
    // 99 ms late: the schedule is kept and the missed ticks follow.
    EXPECT_EQ(pit_next_deadline(1000000, 1000000 + 10000 + 99000), 1010000u);
    // More than 100 ms late: the next tick is now.
    EXPECT_EQ(pit_next_deadline(1000000, 1000000 + 10000 + 100001), 1110001u);
}

TEST_F(Irq, AtMostEightTicksPerDeliveryTheRestDropped) {
    for (int i = 0; i < 20; i++) irq_timer_tick();
    EXPECT_EQ((uint32_t)rt_irq_pending, 1u);
    rt_service_irq();
    EXPECT_EQ(bios_ticks(), 8u);
    EXPECT_EQ((uint32_t)rt_irq_pending, 0u);
    EXPECT_EQ(pit_pending.load(), 0u);
    irq_timer_tick();
    rt_service_irq();
    EXPECT_EQ(bios_ticks(), 9u);
}

TEST_F(Irq, MaskedTimerConsumesTicksWithoutBiosTicks) {
    rt_out8(0x21, 0x01);
    EXPECT_EQ(rt_in8(0x21), 0x01);
    for (int i = 0; i < 5; i++) irq_timer_tick();
    rt_service_irq();
    EXPECT_EQ(bios_ticks(), 0u);
    EXPECT_EQ(pit_pending.load(), 0u);
    // Other mask bits do not stop the timer; the slave mask is separate.
    rt_out8(0x21, 0xFE);
    rt_out8(0xA1, 0xFF);
    EXPECT_EQ(rt_in8(0xA1), 0xFF);
    EXPECT_EQ(rt_in8(0x20), 0x00);
    irq_timer_tick();
    rt_service_irq();
    EXPECT_EQ(bios_ticks(), 1u);
}

TEST_F(Irq, NothingIsDeliveredWithInterruptsOffOrInsideAHandler) {
    cpu.iflag = 0;
    irq_timer_tick();
    rt_service_irq();
    EXPECT_EQ(bios_ticks(), 0u);
    EXPECT_EQ((uint32_t)rt_irq_pending, 1u);  // kept for the next chance
    rt_sti();                       // delivers at once
    EXPECT_EQ(bios_ticks(), 1u);
    EXPECT_EQ((uint32_t)rt_irq_pending, 0u);

    in_isr = 1;
    irq_timer_tick();
    rt_service_irq();
    EXPECT_EQ(bios_ticks(), 1u);
    EXPECT_EQ((uint32_t)rt_irq_pending, 1u);
    in_isr = 0;
}

TEST_F(Irq, BiosTickWrapsAtMidnight) {
    WD(0x46C, 1573038);
    bios_tick();
    EXPECT_EQ(RD(0x46C), 1573039u);
    EXPECT_EQ(RB(0x470), 0u);
    bios_tick();
    EXPECT_EQ(RD(0x46C), 0u);
    EXPECT_EQ(RB(0x470), 1u);
}

TEST_F(Irq, PauseHoldsDeliveryUntilTheAppReturns) {
    std::atomic<bool> done{false};
    std::string log = stderr_of([&] {
        rt_pause(true);
        irq_timer_tick();
        std::thread guest([&] {
            rt_service_irq();
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(done.load());
        rt_pause(false);
        guest.join();
    });
    EXPECT_EQ(bios_ticks(), 1u);
    EXPECT_NE(log.find("[info] paused: the app went to the background\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[info] running again\n"), std::string::npos) << log;
}

// The frame thread comes back when the video fallback can present, in ticks
// of 4 ms at the least and 100 ms at the most.
TEST_F(Irq, FrameThreadSleepsUntilTheFallbackIsDue) {
    struct Case {
        uint64_t due, wake;
    } cases[] = {{0, 1004000}, {1002000, 1004000}, {1016000, 1016000}, {1100000, 1100000}, {5000000, 1100000}};
    for (const Case &c : cases) EXPECT_EQ(frame_thread_wake(1000000, c.due), c.wake) << c.due;
}

TEST_F(Irq, HaltWaitsForAnInterruptAndWithInterruptsOffOnlyEnds) {
    rt_service_irq();  // nothing pending from earlier tests
    std::atomic<bool> done{false};
    std::thread guest([&] {
        rt_hlt();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load()) << "the halt ended with nothing raised";
    irq_timer_tick();
    guest.join();
    EXPECT_EQ(bios_ticks(), 1u);

    cpu.iflag = 0;
    irq_timer_tick();
    rt_hlt();  // returns at once, delivering nothing
    EXPECT_EQ(bios_ticks(), 1u);
    EXPECT_EQ(pit_pending.load(), 1u);
}
