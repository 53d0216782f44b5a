/*
 * Tests the voice handling that the instruments share, mainly through a probe instrument that logs
 * what happens to each voice instead of being judged by its sound. Notes are only queued by the
 * note calls; rendering a block applies them, so each script alternates between queueing and
 * rendering and then compares the whole log. Later tests check the output stage, the helper
 * formulas and the paired filter on their own. The last one plays chords on real synths from the
 * catalog and measures clicks.
 */
#include "dsp/instruments/voice.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/catalog.h"
#include "dsp/instruments/probe_voice.h"
#include "dsp/instruments/render_support.h"

namespace voice_test {

using probe::ProbeInstrument;

// As the default pitch of on() this means "use the note number", so a test that needs a real NaN
// pitch has to call note_on itself.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The audio is thrown away: what counts is that the queue is applied and the probe's frame count
// moves on by n.
void block(ProbeInstrument& p, std::size_t n) {
  std::vector<float> l(n), r(n);
  dsp::ProcessCtx ctx;
  ctx.frames = n;
  p.process(ctx, dsp::StereoIo{l, r});
}

void on(ProbeInstrument& p, std::size_t offset, int note, float pitch = kNaN, float vel = 1.0f, bool slide = false) {
  dsp::NoteMeta m;
  m.slide = slide;
  p.note_on(offset, static_cast<std::uint8_t>(note), m, std::isnan(pitch) ? static_cast<float>(note) : pitch, vel);
}

// In the log, s is the slot, f the frame counted over all blocks so far, n the note, p the pitch,
// v the velocity and t the glide time in seconds. In these scripts r is 1 only where a mono note
// retriggers. The log must match line for line, so an unexpected extra event fails too.
struct Script {
  const char* name;
  // The pool of voices. It is larger than max_sounding in the stealing scripts, so that a stolen
  // voice can fade in its own slot while the new note starts in another.
  std::size_t slots;
  std::size_t max_sounding;
  std::size_t max_block;
  std::function<void(ProbeInstrument&)> run;
  std::vector<std::string> expect;
};

const Script kScripts[] = {
    {"two note-ons at one offset play in arrival order", 4, 4, 64,
     [](ProbeInstrument& p) {
       on(p, 0, 60);
       on(p, 0, 62);
       block(p, 16);
     },
     {"start s0 f0 n60 p60 v1 r0", "start s1 f0 n62 p62 v1 r0"}},
    {"a note-off queued before a note-on at one offset is applied first", 4, 4, 64,
     [](ProbeInstrument& p) {
       on(p, 0, 60);
       block(p, 10);
       // Offset 5 comes after 10 rendered frames, hence frame 15. The released voice still
       // occupies slot 0, so the new note starts in slot 1.
       p.note_off(5, 60);
       on(p, 5, 60);
       block(p, 10);
     },
     {"start s0 f0 n60 p60 v1 r0", "release s0 f15", "start s1 f15 n60 p60 v1 r0"}},
    {"offset 1000 in 256-frame blocks lands at frame 232 of the fourth block", 4, 4, 1024,
     [](ProbeInstrument& p) {
       on(p, 1000, 60);
       for (int b = 0; b < 3; ++b) block(p, 256);
       EXPECT_TRUE(p.log().lines.empty());
       // Each block takes its length off the waiting offsets: 1000 - 3 · 256 = 232.
       EXPECT_EQ(p.mgr().events.at(0).offset, 232u);
       block(p, 256);
     },
     {"start s0 f1000 n60 p60 v1 r0"}},
    {"a block of 0 frames keeps the queue and reports no activity", 4, 4, 64,
     [](ProbeInstrument& p) {
       on(p, 3, 60);
       EXPECT_TRUE(p.is_active());
       block(p, 0);
       EXPECT_EQ(p.activity(), 0.0f);
       EXPECT_EQ(p.mgr().events.size(), 1u);
       // The empty block took nothing off the offset, so the note still starts at frame 3.
       block(p, 8);
     },
     {"start s0 f3 n60 p60 v1 r0"}},
    {"a block longer than the maximum keeps exact event frames", 4, 4, 64,
     [](ProbeInstrument& p) {
       // Queued in reverse order of time: the note at 100 must start first and take slot 0. With a
       // maximum of 64 frames, the 300 are rendered in pieces, and frame 200 falls inside the
       // fourth.
       on(p, 200, 60);
       on(p, 100, 61);
       block(p, 300);
     },
     {"start s0 f100 n61 p61 v1 r0", "start s1 f200 n60 p60 v1 r0"}},
    {"poly: a note past the limit fades the oldest held voice", 6, 4, 64,
     [](ProbeInstrument& p) {
       for (int k = 0; k < 4; ++k) on(p, 0, 60 + k);
       block(p, 4);
       // The fifth note exceeds the limit of 4, so slot 0 starts to fade. The pool has 6 slots, so
       // the new voice can start in slot 4 without stopping it.
       on(p, 0, 64);
       block(p, 1);
     },
     {"start s0 f0 n60 p60 v1 r0", "start s1 f0 n61 p61 v1 r0", "start s2 f0 n62 p62 v1 r0",
      "start s3 f0 n63 p63 v1 r0", "fade s0 f4", "start s4 f4 n64 p64 v1 r0"}},
    {"poly: a released voice is faded before any held one", 6, 4, 64,
     [](ProbeInstrument& p) {
       for (int k = 0; k < 4; ++k) on(p, 0, 60 + k);
       block(p, 4);
       // Slot 2 is neither the oldest nor the newest, so only its release can explain why it is
       // chosen.
       p.note_off(0, 62);
       block(p, 1);
       on(p, 0, 64);
       block(p, 1);
     },
     {"start s0 f0 n60 p60 v1 r0", "start s1 f0 n61 p61 v1 r0", "start s2 f0 n62 p62 v1 r0",
      "start s3 f0 n63 p63 v1 r0", "release s2 f4", "fade s2 f5", "start s4 f5 n64 p64 v1 r0"}},
    {"a full pool gives the new note the oldest slot, whose voice stops at once", 3, 2, 64,
     [](ProbeInstrument& p) {
       // A long fade keeps stolen voices in their slots. At frame 2 one voice is fading and the
       // next note makes another fade, so all 3 slots are taken, and slot 0, the oldest, is killed
       // and reused.
       p.shared().fade_frames = 1000;
       on(p, 0, 60);
       on(p, 0, 61);
       block(p, 1);
       on(p, 0, 62);
       block(p, 1);
       on(p, 0, 63);
       block(p, 1);
     },
     {"start s0 f0 n60 p60 v1 r0", "start s1 f0 n61 p61 v1 r0", "fade s0 f1", "start s2 f1 n62 p62 v1 r0",
      "fade s1 f2", "kill s0 f2", "start s0 f2 n63 p63 v1 r0"}},
    {"mono without glide retriggers, and releasing the second note releases the voice", 4, 4, 64,
     [](ProbeInstrument& p) {
       p.set_voice_mode(true, 0.0f);
       on(p, 0, 60);
       block(p, 2);
       on(p, 0, 62);
       block(p, 2);
       // Without glide the voice doesn't go back to note 60, although that key is still down. The
       // end of slot 0 at frame 6 is the 4-frame fade that began at frame 2.
       p.note_off(0, 62);
       block(p, 2);
     },
     {"start s0 f0 n60 p60 v1 r0", "fade s0 f2", "start s1 f2 n62 p62 v1 r1", "release s1 f4", "end s0 f6"}},
    {"mono with glide glides up, back to the held note, then releases", 4, 4, 64,
     [](ProbeInstrument& p) {
       p.set_voice_mode(true, 100.0f);
       on(p, 0, 60);
       block(p, 2);
       on(p, 0, 62);
       block(p, 2);
       // Key 60 is still held, so this note-off glides the same voice back instead of releasing
       // it. Only the last key up releases it.
       p.note_off(0, 62);
       block(p, 2);
       p.note_off(0, 60);
       block(p, 2);
     },
     {"start s0 f0 n60 p60 v1 r0", "glide s0 f2 p62 t0.1", "glide s0 f4 p60 t0.1", "release s0 f6"}},
    {"mono with glide: the held note's own tagged note-off releases the voice it glided back to", 4, 4, 64,
     [](ProbeInstrument& p) {
       p.set_voice_mode(true, 100.0f);
       dsp::NoteMeta m;
       // Each note-off must match its own tag. The voice has to take tag 7 back along with note 60
       // when it glides home, or the last note-off would find nothing to release.
       m.gain_tag = 7;
       p.note_on(0, 60, m, 60.0f, 1.0f);
       block(p, 2);
       m.gain_tag = 8;
       p.note_on(0, 62, m, 62.0f, 1.0f);
       block(p, 2);
       p.note_off_tagged(0, 62, 8);
       block(p, 2);
       p.note_off_tagged(0, 60, 7);
       block(p, 2);
     },
     {"start s0 f0 n60 p60 v1 r0", "glide s0 f2 p62 t0.1", "glide s0 f4 p60 t0.1", "release s0 f6"}},
    {"a slide note glides the newest voice over 70 ms in poly mode", 4, 4, 64,
     [](ProbeInstrument& p) {
       on(p, 0, 60);
       block(p, 2);
       on(p, 0, 62, 62.0f, 1.0f, true);
       block(p, 2);
       // The voice now belongs to note 62, so this note-off releases it, although it was started
       // by note 60.
       p.note_off(0, 62);
       block(p, 1);
     },
     {"start s0 f0 n60 p60 v1 r0", "glide s0 f2 p62 t0.07", "release s0 f4"}},
    {"a key held twice: each note-off releases one voice, the older first", 4, 4, 64,
     [](ProbeInstrument& p) {
       on(p, 0, 60);
       block(p, 1);
       on(p, 0, 60);
       block(p, 1);
       p.note_off(0, 60);
       block(p, 1);
       p.note_off(0, 60);
       block(p, 1);
     },
     {"start s0 f0 n60 p60 v1 r0", "start s1 f1 n60 p60 v1 r0", "release s0 f2", "release s1 f3"}},
    {"choke fades every voice and later note-offs release nothing", 4, 4, 64,
     [](ProbeInstrument& p) {
       on(p, 0, 60);
       on(p, 0, 62);
       block(p, 1);
       // The choke lands at frame 1 and both fades take 4 frames, ending at 5. The note-offs
       // behind it add no release lines.
       p.choke(0);
       p.note_off(0, 60);
       p.note_off(0, 62);
       block(p, 6);
     },
     {"start s0 f0 n60 p60 v1 r0", "start s1 f0 n62 p62 v1 r0", "fade s0 f1", "fade s1 f1", "end s0 f5",
      "end s1 f5"}},
    {"non-finite and out-of-range pitch and velocity", 4, 4, 64,
     [](ProbeInstrument& p) {
       // A NaN pitch falls back to the note number, and other pitches are held between -24 and
       // 160. Velocity is held between 0 and 1, with NaN counting as 0.
       p.note_on(0, 60, {}, kNaN, 1.5f);
       p.note_on(0, 61, {}, 200.0f, kNaN);
       p.note_on(0, 62, {}, -100.0f, -1.0f);
       block(p, 1);
     },
     {"start s0 f0 n60 p60 v1 r0", "start s1 f0 n61 p160 v0 r0", "start s2 f0 n62 p-24 v0 r0"}},
};

TEST(VoiceFramework, EventScripts) {
  for (const auto& s : kScripts) {
    SCOPED_TRACE(s.name);
    ProbeInstrument p(s.slots, s.max_sounding, s.max_block);
    s.run(p);
    EXPECT_EQ(p.log().lines, s.expect);
  }
}

TEST(VoiceFramework, MonoStackForgetsTheOldestOf33Notes) {
  ProbeInstrument p(4, 4, 64);
  p.set_voice_mode(true, 100.0f);
  // The stack of held notes keeps 32, so the 33rd, note 72, pushes out the oldest, note 40.
  for (int k = 0; k < 33; ++k) on(p, 0, 40 + k);
  block(p, 1);
  std::vector<std::string> expect = {"start s0 f0 n40 p40 v1 r0"};
  for (int k = 1; k < 33; ++k) expect.push_back(fmt::format("glide s0 f0 p{} t0.1", 40 + k));
  // Released from the top down, each note returns to the one below: 72 glides to 71, and so on
  // until 42 glides to 41.
  for (int k = 32; k >= 2; --k) {
    p.note_off(0, static_cast<std::uint8_t>(40 + k));
    expect.push_back(fmt::format("glide s0 f1 p{} t0.1", 40 + k - 1));
  }
  p.note_off(0, 41);
  expect.push_back("release s0 f1");
  p.note_off(0, 40);  // still down, but forgotten: nothing more happens
  block(p, 1);
  EXPECT_EQ(p.log().lines, expect);
}

TEST(VoiceFramework, QueueDropsThe1025thEventWithoutUsingASequenceNumber) {
  ProbeInstrument p(4, 4, 64);
  for (int k = 0; k < 1025; ++k) p.note_off(0, 1);
  EXPECT_EQ(p.mgr().events.size(), 1024u);
  // Sequence numbers start at 1, so the 1024 accepted events end at 1024. The refused one takes no
  // number, and the first event after the queue has emptied gets 1025.
  EXPECT_EQ(p.mgr().events.back().seq, 1024u);
  // An unchanged capacity shows that the queue didn't reallocate, which matters on the audio
  // thread.
  EXPECT_EQ(p.mgr().events.capacity(), 1024u);
  block(p, 4);
  EXPECT_TRUE(p.mgr().events.empty());
  p.note_off(0, 1);
  EXPECT_EQ(p.mgr().events.back().seq, 1025u);
}

TEST(VoiceFramework, VoiceModeGlideIsClampedAndFinite) {
  ProbeInstrument p(4, 4, 64);
  const struct {
    float in;
    // Infinity counts as invalid and becomes 0, whereas a finite value that is too large is held
    // at 10000.
    float stored;
  } cases[] = {{std::numeric_limits<float>::infinity(), 0.0f}, {20000.0f, 10000.0f}, {kNaN, 0.0f}, {-5.0f, 0.0f},
               {250.0f, 250.0f}};
  for (const auto& c : cases) {
    p.set_voice_mode(true, c.in);
    EXPECT_TRUE(p.mgr().mono);
    EXPECT_EQ(p.mgr().glide_ms, c.stored) << c.in;
  }
}

TEST(VoiceFramework, AllOffEmptiesEverythingButKeepsTheCounters) {
  ProbeInstrument p(4, 4, 64);
  on(p, 0, 60);
  block(p, 1);
  // This note is still waiting when everything is cleared. It has used a sequence number but never
  // started a voice, hence the counters at 2 and 1.
  on(p, 5, 62);
  p.all_off();
  EXPECT_EQ(p.log().lines, (std::vector<std::string>{"start s0 f0 n60 p60 v1 r0", "kill s0 f1"}));
  EXPECT_FALSE(p.is_active());
  EXPECT_EQ(p.mgr().mono_len, 0u);
  EXPECT_EQ(p.mgr().seq_counter, 2u);
  EXPECT_EQ(p.mgr().stamp_counter, 1u);
}

TEST(OutStage, SmoothsGainCleansNonFiniteSamplesAndMeasuresThePeak) {
  dsp::instruments::OutStage out(8, 48000.0f);
  // 720 frames are 15 ms at 48 kHz, the time constant of the gain smoothing.
  EXPECT_NEAR(out.coef, 1.0f - std::exp(-1.0f / 720.0f), 1e-7f);
  EXPECT_TRUE(out.snap);
  EXPECT_EQ(out.scratch_left.size(), 8u);
  // A block size of 0 still gets one frame of scratch space.
  EXPECT_EQ(dsp::instruments::OutStage(0, 48000.0f).scratch_left.size(), 1u);
  // The NaN and the infinity must be added as 0, leaving the 1.0 already in the output. Only 4 of
  // the 8 frames are emitted, so the rest stay untouched.
  out.scratch_left = {1, kNaN, -2, std::numeric_limits<float>::infinity(), 0, 0, 0, 0};
  out.scratch_right = {0.5f, 0, 0, 0, 0, 0, 0, 0};
  std::vector<float> l(8, 1.0f), r(8, 1.0f);
  const float peak = out.emit({l, r}, 0, 4);
  EXPECT_EQ(l, (std::vector<float>{2, 1, -1, 1, 1, 1, 1, 1}));  // adds, never overwrites
  EXPECT_EQ(r[0], 1.5f);
  EXPECT_EQ(peak, 2.0f);
  EXPECT_EQ(out.emit({l, r}, 0, 0), 0.0f);
  // A new target is approached by a 15 ms one-pole and snapped at the end.
  out.target_gain = 0.0f;
  std::vector<float> big(48000, 0.0f), big_r(48000, 0.0f);
  // A constant 1 on the left makes the output equal to the gain at each frame. After 720 frames,
  // one time constant, it has fallen from 1 to about 0.37.
  out.scratch_left.assign(48000, 1.0f);
  out.scratch_right.assign(48000, 0.0f);
  out.emit({big, big_r}, 0, 720);
  EXPECT_NEAR(big[719], std::exp(-1.0f), 0.01f);
  out.emit({big, big_r}, 0, 48000);
  // A one-pole only approaches its target, so an exact 0 needs the final snap.
  EXPECT_EQ(out.gain, 0.0f);
}

TEST(VoiceHelpers, CurvesAndLaws) {
  using dsp::instruments::hash_unit;
  using dsp::instruments::pan_gains;
  using dsp::instruments::velocity_gain;
  // The velocity curve is v to the power of 1.6, and 0.5 gives about 0.33.
  EXPECT_NEAR(velocity_gain(0.5f), 0.32987698f, 1e-6f);
  EXPECT_EQ(velocity_gain(1.5f), 1.0f);
  EXPECT_EQ(velocity_gain(-1.0f), 0.0f);
  EXPECT_EQ(velocity_gain(kNaN), 0.0f);
  // The centre leaves both sides at 1 and a hard pan raises one to √2, about 3 dB, so the power
  // stays constant. Values past the ends, such as -7, act like the end itself.
  EXPECT_EQ(pan_gains(0.0f).left, 1.0f);
  EXPECT_EQ(pan_gains(0.0f).right, 1.0f);
  EXPECT_EQ(pan_gains(kNaN).left, 1.0f);
  EXPECT_NEAR(pan_gains(-1.0f).left, std::sqrt(2.0f), 1e-6f);
  EXPECT_NEAR(pan_gains(-7.0f).right, 0.0f, 1e-6f);
  for (std::uint64_t z : {0ull, 1ull, 12345ull, ~0ull}) {
    const float h = hash_unit(z);
    EXPECT_GE(h, -1.0f);
    EXPECT_LT(h, 1.0f);
  }
  EXPECT_EQ(dsp::instruments::seconds_to_frames(-1.0f, 48000.0f), 0u);
  EXPECT_EQ(dsp::instruments::seconds_to_frames(kNaN, 48000.0f), 0u);
  // Too large a time stops at the highest 32-bit value instead of wrapping round to a short one.
  EXPECT_EQ(dsp::instruments::seconds_to_frames(1e30f, 48000.0f), 0xffffffffu);
  EXPECT_EQ(dsp::instruments::seconds_to_frames(0.07f, 1000.0f), 70u);
}

// The stereo pair in one pass is two tick() calls, for every output type.
TEST(VoiceFilterPair, SameBitsAsTwoTicks) {
  for (std::size_t type = 0; type < 4; ++type) {
    for (bool unity : {false, true}) {
      dsp::instruments::VoiceFilter l1, r1, l2, r2;
      // Only one filter is designed and the rest copy it, so any difference in the output must
      // come from the ticking itself.
      l1.design(dsp::instruments::prewarp(1200.0, 48000.0), dsp::instruments::resonance_damping(0.7f));
      r1.copy_coefficients(l1);
      l2.copy_coefficients(l1);
      r2.copy_coefficients(l1);
      for (int i = 0; i < 500; ++i) {
        // A burst, then silence long enough for the states to reach the
        // denormal guard.
        const double xl = i < 50 ? std::sin(0.1 * i) : 0.0;
        // The right side is tiny from the start and the left is not, so the two filters reach the
        // guard at different times and a mix-up between them would show.
        const double xr = i < 50 ? std::cos(0.37 * i) * 1e-20 : 0.0;
        double yl = 0.0, yr = 0.0;
        dsp::instruments::tick_pair(l2, r2, xl, xr, type, unity, yl, yr);
        ASSERT_EQ(yl, l1.tick(xl, type, unity)) << type << " " << i;
        ASSERT_EQ(yr, r1.tick(xr, type, unity)) << type << " " << i;
        // The filter states are compared as well, since a wrong state would only be heard in later
        // samples.
        ASSERT_EQ(l2.ic1eq, l1.ic1eq);
        ASSERT_EQ(r2.ic2eq, r1.ic2eq);
      }
    }
  }
}

// A chord played while every voice of a synth sounds steals the oldest
// voices: each fades out, however many notes arrive at once. Sine-like
// patches with a 300 ms attack, so the new notes add almost nothing in the
// 10 ms after the chord; the largest frame-to-frame step there stays within
// twice the held chord's own.
TEST(VoiceFramework, ChordAtFullPolyphonyFadesEveryStolenVoice) {
  struct Synth {
    const char* id;
    // As many notes as the synth has voices, so every note of the chord has to steal one.
    int held;
    std::vector<std::pair<const char*, float>> patch;
  };
  const Synth synths[] = {
      {"zelvo.fm", 16, {{"op2Level", 0.0f}, {"op4Level", 0.0f}, {"op1Attack", 300.0f}, {"op3Attack", 300.0f},
                        {"op1Sustain", 1.0f}, {"op3Sustain", 1.0f}}},
      {"zelvo.wavetable", 16, {{"position", 0.0f}, {"unison", 1.0f}, {"ampAttack", 300.0f}, {"ampSustain", 1.0f}}},
      {"zelvo.triosc", 32, {{"osc1Shape", 0.0f}, {"osc2Level", 0.0f}, {"osc3Level", 0.0f}, {"drift", 0.0f},
                            {"ampAttack", 300.0f}, {"ampSustain", 1.0f}}},
  };
  for (const auto& s : synths) {
    // A chord of 40 is larger than either polyphony, so its later notes also steal from its
    // earlier ones.
    for (int chord : {2, 5, 8, 16, 40}) {
      SCOPED_TRACE(std::string(s.id) + ", " + std::to_string(chord) + " new notes");
      auto inst = dsp::create_instrument(s.id, 1024, 48000.0f);
      std::vector<dsp::ParamSpec> specs;
      for (const auto& e : dsp::catalog::entries())
        if (e.id == s.id && e.param_specs) specs = e.param_specs();
      // Parameter ids are looked up in the list the catalog gives for this synth, as each one
      // numbers its parameters differently.
      for (const auto& [id, value] : s.patch) inst->set_param(instrument_support::index_of(specs, id), value);
      for (int k = 0; k < s.held; ++k)
        inst->note_on(0, static_cast<std::uint8_t>(30 + k), {}, static_cast<float>(40 + k), 0.8f);
      // One second, well past the 300 ms attack, so the second half is steady sound to measure
      // against.
      auto x = instrument_support::render(*inst, 48000).left;
      for (int k = 0; k < chord; ++k)
        inst->note_on(0, static_cast<std::uint8_t>(80 + k), {}, static_cast<float>(50 + k % 24), 0.8f);
      const auto after = instrument_support::render(*inst, 480).left;
      x.insert(x.end(), after.begin(), after.end());
      // Starts at the last held frame, so the step across the join into the chord is measured too.
      EXPECT_LE(instrument_support::largest_step(x, 47999), 2.0f * instrument_support::largest_step(x, 24000, 48000));
    }
  }
}

}  // namespace voice_test
