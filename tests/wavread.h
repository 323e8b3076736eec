// Recordings read back by Python's wave module, as another program reads
// them, and the pitch of a steady tone in them.
#ifndef KLB_TEST_WAVREAD_H
#define KLB_TEST_WAVREAD_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/testutil.h"

struct WavData {
    int channels = 0, width = 0, rate = 0;
    long frames = 0;
    std::string bytes;  // the frames as the file holds them
};

// False (with Python's message in *error) when wave refuses the file.
static inline bool wav_read(const std::string &path, WavData *w, std::string *error = nullptr) {
    std::string raw = path + ".frames", out;
    int st = run_command("python3 -c 'import sys, wave\n"
                         "w = wave.open(sys.argv[1], \"rb\")\n"
                         "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())\n"
                         "open(sys.argv[2], \"wb\").write(w.readframes(w.getnframes()))' '" +
                             path + "' '" + raw + "'",
                         &out);
    if (error) *error = out;
    if (st != 0 || sscanf(out.c_str(), "%d %d %d %ld", &w->channels, &w->width, &w->rate, &w->frames) != 4)
        return false;
    w->bytes = read_text(raw);
    return true;
}

// One channel of a 16-bit recording.
static inline std::vector<int16_t> wav_channel(const WavData &w, int channel) {
    std::vector<int16_t> s;
    size_t step = (size_t)w.channels * 2;
    for (size_t at = (size_t)channel * 2; at + 2 <= w.bytes.size(); at += step) {
        int16_t v;
        memcpy(&v, w.bytes.data() + at, 2);
        s.push_back(v);
    }
    return s;
}

// The first frame of a 16-bit stereo recording that differs from make(k),
// or the frame count when all agree.
static inline long wav_first_difference(const WavData &w, void (*make)(uint32_t k, int16_t out[2])) {
    for (long k = 0; k < w.frames; k++) {
        int16_t want[2], got[2];
        make((uint32_t)k, want);
        memcpy(got, w.bytes.data() + k * 4, 4);
        if (got[0] != want[0] || got[1] != want[1]) return k;
    }
    return w.frames;
}

// Frequency of the loudest steady tone from its rising zero crossings
// (armed below a quarter of the peak, so noise near zero does not count),
// interpolated between samples; 0 when there are fewer than two.
static inline double tone_hz(const std::vector<int16_t> &s, int rate) {
    int peak = 0;
    for (int16_t v : s) peak = v > peak ? v : -v > peak ? -v : peak;
    double first = -1, last = -1;
    int n = 0;
    bool armed = false;
    for (size_t i = 1; i < s.size(); i++) {
        if (s[i] < -peak / 4) armed = true;
        if (armed && s[i - 1] < 0 && s[i] >= 0) {
            double t = (double)(i - 1) + (double)-s[i - 1] / (double)(s[i] - s[i - 1]);
            if (first < 0) first = t;
            last = t;
            n++;
            armed = false;
        }
    }
    return n >= 2 ? (n - 1) * (double)rate / (last - first) : 0;
}

// Frequency of a harmonic tone between lo_hz and hi_hz: the shortest lag at
// which the autocorrelation comes within 10 % of its highest peak (so a
// strong overtone does not pass for the fundamental), interpolated.
static inline double period_hz(const std::vector<int16_t> &s, int rate, double lo_hz, double hi_hz) {
    int lo = (int)(rate / hi_hz), hi = (int)(rate / lo_hz) + 1;
    if (s.size() <= (size_t)hi + 2) return 0;
    size_t n = s.size() - (size_t)hi - 1;
    std::vector<double> r((size_t)hi + 2, 0);
    double best = 0;
    for (int l = lo; l <= hi + 1; l++) {
        double a = 0;
        for (size_t i = 0; i < n; i++) a += (double)s[i] * s[i + (size_t)l];
        r[(size_t)l] = a;
        if (l <= hi && a > best) best = a;
    }
    for (int l = lo + 1; l <= hi; l++) {
        if (r[l] >= 0.9 * best && r[l] >= r[l - 1] && r[l] >= r[l + 1]) {
            double d = (r[l - 1] - r[l + 1]) / (2 * (r[l - 1] - 2 * r[l] + r[l + 1]));
            return rate / (l + d);
        }
    }
    return 0;
}

#endif
