// The SoundFont 2 synthesizer behind General MIDI: a font loaded from memory,
// sixteen MIDI channels, float stereo out. FluidSynth does the synthesis;
// this layer keeps the rules the music depends on where the engine's own
// differ:
// - Notes are started and stopped here by note-on, so a second note-on of a
//   key sounds beside the first, and a note-off releases the oldest note-on
//   of that key that still sounds and is not held.
// - The sustain pedal (controller 64) is ours: while it is down a note-off
//   marks its note held instead of releasing it; the pedal going up releases
//   the held notes of the channel. The engine never sees controller 64.
// - Reset-all-controllers (121) restores volume, expression, pan, bank,
//   parameter selection, data entry, pitch-bend range 2 and tuning 0 and
//   leaves the pedal alone; the engine never sees 121.
// - Channel gain = ((volume / 16383) x (expression / 16383))^3 from the 14-bit
//   volume (7/39) and expression (11/43).
// - Presets are chosen here, with the drum fallbacks of a program change.
// - No reverb, no chorus, no audio driver of its own; the engine's log goes
//   to ours at debug level, and never from the rendering thread.
//
// Not thread-safe: the caller serialises every call (the music module holds
// its stream's lock). Rendering allocates nothing.
#ifndef KLB_SYNTH_H
#define KLB_SYNTH_H

#include <stddef.h>

struct Synth;

enum { SYNTH_CHANNELS = 16, SYNTH_DRUM_BANK = 128 };

// A synthesizer playing the SoundFont in `bytes`, which may be freed on
// return; null when it is no SoundFont (or memory runs out). 44100 Hz, gain
// 0 dB, 128 voices until set otherwise. Every channel starts on preset 0 of
// bank 0 (or the font's first preset when it has none).
Synth *synth_load(const void *bytes, size_t size);
// Interleaved stereo float at `rate`, global gain in decibels.
void synth_set_output(Synth *s, int rate, float gain_db);
// The size of the voice pool; it never grows, and when every voice is busy
// the engine takes one over by its own rule.
void synth_set_max_voices(Synth *s, int voices);
// False (nothing changed) when the font has no such preset.
bool synth_channel_set_bank_preset(Synth *s, int channel, int bank, int preset);
// The channel's preset; false when it has none.
bool synth_channel_preset(const Synth *s, int channel, int *bank, int *preset);
// Velocity 0..1; 0 is a note-off.
void synth_note_on(Synth *s, int channel, int key, float velocity);
void synth_note_off(Synth *s, int channel, int key);
void synth_controller(Synth *s, int channel, int controller, int value);
// With `drums` the first preset that exists among: the program in bank
// (channel bank OR 128), in bank 128, preset 0 of bank 128, the program in
// the channel's bank, in bank 0; without: the channel's bank, then bank 0.
// When none exists the channel keeps its preset.
void synth_program(Synth *s, int channel, int program, bool drums);
// 0..16383, 8192 the centre.
void synth_pitch_wheel(Synth *s, int channel, int value);
// `frames` stereo frames into out (overwritten).
void synth_render_float(Synth *s, float *out, int frames);
// Every voice ends quickly (within about 10 ms) and all channel state
// returns to the start.
void synth_reset(Synth *s);
void synth_close(Synth *s);

#endif
