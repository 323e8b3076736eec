#!/usr/bin/env python3
"""Writes a freestanding 32-bit C program of about a given code size: many
functions with switches (jump tables), loops, calls, divisions and global data,
every one reachable from _start through direct calls. The code size is found
by compiling a sample first; the same seed gives the same program.

    genprog.py --size BYTES --out PROGRAM.o [--cc gcc] [--jobs N] -- CFLAGS...
"""
import argparse
import concurrent.futures
import os
import random
import subprocess
import sys
import tempfile

CHUNK = 100  # functions per translation unit, compiled in parallel


def function(rng, i, count):
    """The C text of function f<i>; it calls only later functions."""
    def callee():
        return "f%d" % min(count - 1, i + 1 + rng.randrange(40)) if i + 1 < count else None

    k = [rng.randrange(1, 1 << 31) | 1 for _ in range(6)]
    out = ["__attribute__((noinline)) u32 f%d(u32 a, u32 b)\n{" % i,
           "    u32 acc = a ^ 0x%xu, i;" % k[0],
           "    for (i = 0; i < (b & %du); i++) {" % rng.choice((7, 15, 31)),
           "        acc = acc * 0x%xu + g_state[(acc + i) & 255];" % k[1],
           "        if (acc & 0x%xu) acc ^= i << %d;" % (k[2], rng.randrange(1, 9)),
           "    }"]
    cases = []
    for c in range(rng.randrange(8, 15)):
        kind = rng.randrange(9)
        target = callee()
        if kind == 0 and target:
            body = "acc += %s(acc, b + %d);" % (target, c)
        elif kind == 1 and target:
            body = "acc = %s(b, acc >> %d) - a;" % (target, c + 1)
        elif kind == 2:
            body = "g_state[a & 255] = acc ^ (g_state[b & 255] >> %d);" % (c % 31 + 1)
        elif kind == 3:
            body = "while (acc > 0x%xu) acc = (acc >> 1) + (acc & %du);" % (k[3] >> 4, c + 3)
        elif kind == 4:
            body = "acc = acc / (b | 1u) + acc %% %du;" % (c + 7)
        elif kind == 5:
            body = "{ int s = (int)acc; acc = (u32)(s / %d - (s >> 3)); }" % (c + 3)
        elif kind == 6:
            body = "g_bytes[acc & 4095] = (unsigned char)(a + %d); acc += g_bytes[b & 4095];" % c
        elif kind == 7:
            body = "acc = (acc << %d) | (acc >> %d);" % (c % 31 + 1, 31 - c % 31)
        else:
            body = "if ((int)acc < (int)b) acc = b - acc; else acc -= %du;" % k[4]
        cases.append("    case %d: %s break;" % (c, body))
    out.append("    switch ((a >> %d) & 15) {" % rng.randrange(0, 8))
    out += cases
    out.append("    default: acc = acc * 3u + 1u;")
    out.append("    }")
    # The chain through f<i+1> keeps every function reachable from _start.
    if i + 1 < count:
        out.append("    if (b & 0x%xu) acc ^= f%d(acc, b >> 1);" % (k[5], i + 1))
    out.append("    return acc + g_tab[a & 63];\n}\n")
    return "\n".join(out)


PRELUDE = "typedef unsigned int u32;\n"


def unit(seed, count, first, last):
    rng = random.Random("%d:%d" % (seed, first))
    text = [PRELUDE]
    text += ["extern u32 g_state[256], g_tab[64];", "extern unsigned char g_bytes[4096];"]
    text += ["u32 f%d(u32 a, u32 b);" % n for n in range(count)]
    text += [function(rng, n, count) for n in range(first, last)]
    return "\n".join(text) + "\n"


def main_unit(count):
    return PRELUDE + """u32 f0(u32 a, u32 b);
u32 g_state[256], g_tab[64] = {1, 2, 3, 5, 8, 13, 21, 34};
unsigned char g_bytes[4096];
u32 g_result;
void _start(void)
{
    g_result = f0(1, 2);
    for (;;) {
    }
}
"""


def compile_units(args, texts, folder):
    def one(n):
        c = os.path.join(folder, "u%03d.c" % n)
        o = os.path.join(folder, "u%03d.o" % n)
        with open(c, "w") as f:
            f.write(texts[n])
        subprocess.run([args.cc] + args.cflags + ["-c", c, "-o", o], check=True)
        return o
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        return list(pool.map(one, range(len(texts))))


def text_size(objects):
    total = 0
    out = subprocess.run(["size", "-A"] + objects, check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].startswith(".text"):
            total += int(parts[1])
    return total


def program(args, count, folder):
    texts = [main_unit(count)]
    for first in range(0, count, CHUNK):
        texts.append(unit(args.seed, count, first, min(count, first + CHUNK)))
    return compile_units(args, texts, folder)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--size", type=int, required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--cc", default="gcc")
    p.add_argument("--seed", type=int, default=17)
    p.add_argument("--jobs", type=int, default=os.cpu_count() or 4)
    p.add_argument("cflags", nargs="*")
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        sample = 3 * CHUNK
        per_fn = text_size(program(args, sample, tmp)) / sample
        count = max(2, round(args.size / per_fn))
        objects = program(args, count, tmp)
        subprocess.run(["ld", "-m", "elf_i386", "-r", "-o", args.out] + objects, check=True)
        print("%s: %d functions, %d bytes of code" % (args.out, count, text_size([args.out])))


if __name__ == "__main__":
    sys.exit(main())
