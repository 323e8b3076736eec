/* Compute kernels of the guest speed benchmark. The same source is built
 * freestanding for a 486 with x87 math (packed as an LE executable and
 * translated) and natively for x86-64, so every engine runs the same work.
 * The kernels keep their data in globals: a guest address in the guest, a
 * host one natively. */
typedef unsigned int u32;

#define KERNEL __attribute__((noipa))

static u32 k_seed;
u32 k_bytes[16384];  /* 64 KiB */
u32 k_keys[65536];
u32 k_counts[1024];

static u32 next_random(void) {
    k_seed = k_seed * 1103515245u + 12345u;
    return k_seed >> 8 ^ k_seed << 13;
}

/* Bitwise CRC-32 over the 64 KiB buffer, rounds times: shifts, branches and
 * byte loads in a tight loop. */
KERNEL u32 k_crc32(u32 seed, u32 rounds) {
    k_seed = seed;
    for (u32 i = 0; i < 16384; i++) k_bytes[i] = next_random();
    const unsigned char *p = (const unsigned char *)k_bytes;
    u32 crc = 0xFFFFFFFFu;
    for (u32 r = 0; r < rounds; r++)
        for (u32 i = 0; i < sizeof k_bytes; i++) {
            crc ^= p[i];
            for (int b = 0; b < 8; b++) crc = crc & 1 ? crc >> 1 ^ 0xEDB88320u : crc >> 1;
        }
    return ~crc;
}

static void quick_sort(u32 *a, int lo, int hi) {
    while (hi - lo > 16) {
        u32 pivot = a[lo + (hi - lo) / 2];
        int i = lo, j = hi;
        while (i <= j) {
            while (a[i] < pivot) i++;
            while (a[j] > pivot) j--;
            if (i <= j) {
                u32 t = a[i];
                a[i++] = a[j];
                a[j--] = t;
            }
        }
        /* The smaller half recursively, the larger one in the loop. */
        if (j - lo < hi - i) {
            quick_sort(a, lo, j);
            lo = i;
        } else {
            quick_sort(a, i, hi);
            hi = j;
        }
    }
    for (int i = lo + 1; i <= hi; i++) {
        u32 v = a[i];
        int j = i - 1;
        while (j >= lo && a[j] > v) {
            a[j + 1] = a[j];
            j--;
        }
        a[j + 1] = v;
    }
}

/* Sorts 64 Ki random keys, rounds times (fresh keys each time): calls,
 * compares and memory traffic. The sum weighs each key by its place, so
 * only a sorted array gives the expected value. */
KERNEL u32 k_sort(u32 seed, u32 rounds) {
    u32 sum = 0;
    k_seed = seed;
    for (u32 r = 0; r < rounds; r++) {
        for (u32 i = 0; i < 65536; i++) k_keys[i] = next_random();
        quick_sort(k_keys, 0, 65535);
        for (u32 i = 0; i < 65536; i++) sum += k_keys[i] * (i | 1);
    }
    return sum;
}

/* x87: a Mandelbrot set of size x size points in doubles, the escape counts
 * summed into a histogram; float to integer conversions and compares. */
KERNEL u32 k_mandel(u32 size, u32 limit) {
    for (u32 i = 0; i < 1024; i++) k_counts[i] = 0;
    double step = 3.0 / (double)(int)size;
    for (u32 y = 0; y < size; y++) {
        double ci = -1.5 + (double)(int)y * step;
        for (u32 x = 0; x < size; x++) {
            double cr = -2.25 + (double)(int)x * step, zr = 0, zi = 0;
            u32 n = 0;
            while (n < limit && zr * zr + zi * zi < 4.0) {
                double t = zr * zr - zi * zi + cr;
                zi = 2.0 * zr * zi + ci;
                zr = t;
                n++;
            }
            k_counts[n & 1023] += (u32)(int)(zr * 16.0) & 15;
        }
    }
    u32 sum = 0;
    for (u32 i = 0; i < 1024; i++) sum = sum * 31u + k_counts[i];
    return sum;
}

#ifdef __i386__
u32 k_result;

/* Never run: it only makes every kernel reachable from the entry. */
void _start(void) {
    k_result = k_crc32(1, 1) + k_sort(2, 1) + k_mandel(8, 8);
    for (;;) {
    }
}
#endif
