// The input paths that run game code: a hooked keyboard interrupt, the mouse
// event handler and the BIOS key wait fed from another thread.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "devices/input.h"
#include "runtime/dos.h"
#include "runtime/irq.h"
#include "tests/guestfix.h"

// The game's INT 9 handler in generated style: reads the byte from port 60h,
// then returns from the interrupt frame (EIP, CS, EFLAGS).
static const char *const KBD_ISR = R"(
#include "cpu.h"
extern uint8_t isr_seen[8];
extern uint32_t isr_count;
void f_00005000(void) { isr_seen[isr_count++ & 7] = rt_in8(0x60); cpu.last_ret = RD(ESP); ESP += 12; return; }
)";
extern "C" {
uint8_t isr_seen[8];
uint32_t isr_count;
}

struct HandlerCall {
    uint32_t eax, ebx, ecx, edx, esi, edi;
    uint32_t ret, cs;
};
static std::vector<HandlerCall> handler_calls;

// Stands for the game's mouse handler: records what it got, clobbers
// registers, returns far.
static void mouse_handler(void) {
    handler_calls.push_back({EAX, EBX, ECX, EDX, ESI, EDI, RD(ESP), RD(ESP + 4)});
    EAX = EBX = ESI = 0xDEAD;
    cpu.zf = 1;
    cpu.last_ret = RD(ESP);
    ESP += 8;
}

class InputGuest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        guest_test_init();
        dpmi_init();
        static TCCState *s = tcc_build(KBD_ISR, {{"isr_seen", isr_seen}, {"isr_count", &isr_count},
                                                 {"rt_in8", (const void *)rt_in8}});
        static GuestFunc rows[] = {{0x5000, tcc_fn(s, "f_00005000")}};
        dispatch_init(rows, 1, nullptr, 0);
    }
    void SetUp() override {
        cpu_fresh();
        input_reset();
        isr_count = 0;
        handler_calls.clear();
        pm_vector_set(9, 0x08, MAGIC_VECTOR_BASE + 9 * 16);
    }
};

TEST_F(InputGuest, HookedKeyboardInterruptSeesThePrefixThenTheCode) {
    pm_vector_set(9, 0x08, 0x5000);
    input_push_key(0x148, 1);
    input_push_key(0x1E, 0);
    input_service();
    ASSERT_EQ(isr_count, 3u);
    EXPECT_EQ(std::vector<uint8_t>(isr_seen, isr_seen + 3), (std::vector<uint8_t>{0xE0, 0x48, 0x9E}));
    EXPECT_EQ(ESP, 0x90000u);
    HleRegs r = {};
    r.eax = 0x0100;
    input_int16(&r);
    EXPECT_EQ(r.zf, 1u);  // nothing reached the BIOS buffer
}

TEST_F(InputGuest, MouseHandlerGetsTheEventAndLeavesTheGuestAsItWas) {
    HleRegs r = {};
    r.eax = 0x000C;
    r.ecx = 0x02;  // left press only
    r.es = 0x08;
    r.edx = rt_register_cb(mouse_handler);
    input_int33(&r);
    EAX = 0x1111;
    cpu.zf = 0;
    CpuState before = cpu;
    mouse_update(10, 20, 0, 0, 0);  // motion alone: not in the mask
    EXPECT_TRUE(handler_calls.empty());
    mouse_update(12, 20, 1, -3, 0);
    ASSERT_EQ(handler_calls.size(), 1u);
    const HandlerCall &c = handler_calls[0];
    EXPECT_EQ(c.eax, 0x03u);  // press with motion
    EXPECT_EQ(c.ebx, 1u);
    EXPECT_EQ(c.ecx, 12u);
    EXPECT_EQ(c.edx, 20u);
    EXPECT_EQ(c.esi, 0xFFFFFFFDu);  // mickeys sign-extended
    EXPECT_EQ(c.ret, MOUSE_RETURN_MARKER);
    EXPECT_EQ(c.cs, 0x08u);
    EXPECT_EQ(memcmp(&cpu, &before, sizeof cpu), 0) << "the handler's registers leaked";
    EXPECT_EQ(in_isr, 0u);
}

TEST_F(InputGuest, BiosKeyWaitSleepsUntilAProducerDelivers) {
    std::thread producer([] {
        host_sleep_us(30000);
        input_push_key(0x1E, 1);
    });
    HleRegs r = {};
    r.eax = 0x0000;
    input_int16(&r);
    producer.join();
    EXPECT_EQ(r.eax & 0xFFFF, 0x1E61u);
}

// A caller with interrupts off still gets its key and the timer keeps
// ticking while it waits, as with a real BIOS; its flag comes back off. The
// key is queued before the call or pushed while the wait sleeps, and the
// wait is reached through INT 16h or DOS's character input.
TEST_F(InputGuest, KeyWaitWithInterruptsOffTakesKeysAndTicksAndKeepsTheFlag) {
    struct Case {
        const char *what;
        bool early;
        void (*service)(HleRegs *);
        uint32_t eax, want;
    } cases[] = {
        {"queued, INT 16h 00h", true, input_int16, 0x0000, 0x1E61},
        {"pushed while waiting, INT 16h 10h", false, input_int16, 0x1000, 0x1E61},
        {"pushed while waiting, INT 21h 08h", false, dos_int21, 0x0800, 0x0861},
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(
            {
                alarm(5);  // a wait that never takes the key spins until this
                static const Case *cur;
                cur = &c;
                WD(0x46C, 0);
                cpu.iflag = 0;
                irq_timer_tick();
                if (c.early) input_push_key(0x1E, 1);
                std::thread producer([] {
                    if (cur->early) return;
                    host_sleep_us(20000);
                    input_push_key(0x1E, 1);
                });
                HleRegs r = {};
                r.eax = c.eax;
                c.service(&r);
                producer.join();
                fprintf(stderr, "key %x iflag %u ticks %u\n", r.eax & 0xFFFF, cpu.iflag, RD(0x46C));
                _exit(0);
            },
            testing::ExitedWithCode(0), "key " + (std::stringstream() << std::hex << c.want).str() + " iflag 0 ticks 1\n")
            << c.what;
    }
}

TEST_F(InputGuest, GamePointerReadsTheModuleCursor) {
    int x, y;
    EXPECT_FALSE(input_game_pointer(&x, &y));  // no module names a cursor
}
