/*
 * Turns a static table of stock devices into descriptors for listing and into live instruments or
 * effects for playing. A table row holds a device's text, flags and function pointers; find()
 * looks a row up by id, describe() copies its data out, and the create functions call its factory.
 * Racks sit in a second table that reaches callers only through rack_descriptors(), so no lookup
 * or factory here knows their ids. The tables are const and the functions keep no other state, so
 * calls need no set-up and can come in any order.
 */
#include "dsp/catalog.h"

#include <string>

#include "dsp/effects/analyzer.h"
#include "dsp/effects/chorus.h"
#include "dsp/effects/clipper.h"
#include "dsp/effects/comp.h"
#include "dsp/effects/deesser.h"
#include "dsp/effects/delay.h"
#include "dsp/effects/drive.h"
#include "dsp/effects/duck.h"
#include "dsp/effects/eq.h"
#include "dsp/effects/filter.h"
#include "dsp/effects/flanger.h"
#include "dsp/effects/gate.h"
#include "dsp/effects/glue.h"
#include "dsp/effects/grain.h"
#include "dsp/effects/heat.h"
#include "dsp/effects/imager.h"
#include "dsp/effects/limiter.h"
#include "dsp/effects/phaser.h"
#include "dsp/effects/pitch.h"
#include "dsp/effects/reverb.h"
#include "dsp/effects/squash.h"
#include "dsp/effects/tapeecho.h"
#include "dsp/effects/transient.h"
#include "dsp/effects/utility.h"
#include "dsp/effects/vocoder.h"
#include "dsp/instruments/audioclip.h"
#include "dsp/instruments/drumsynth.h"
#include "dsp/instruments/fm.h"
#include "dsp/instruments/kick808.h"
#include "dsp/instruments/multisampler.h"
#include "dsp/instruments/sampler.h"
#include "dsp/instruments/slicer.h"
#include "dsp/instruments/triosc.h"
#include "dsp/instruments/wavetable.h"

namespace dsp::catalog {
namespace {

using namespace dsp::effects;

// Gives effect types whose constructor takes the sample rate one common function signature, so
// that a row can store make_effect<eq::Eq> as its factory and create_effect() can call it without
// knowing the type. A device built in another way needs a function of its own with this signature,
// as make_analyzer() is. The template argument is what ties an id to a class, so a row must pair
// it with the param_specs of the same device.
template <class E>
std::unique_ptr<Effect> make_effect(float sample_rate) {
  // The pointer to E converts to one to Effect on return, so the caller owns the device through
  // the base type.
  return std::make_unique<E>(sample_rate);
}

// The analyzer slot is a plain record: its bank from the first of its specs.
std::unique_ptr<Effect> make_analyzer(float) {
  // Held by its concrete type until the return, because the bank is set from outside through that
  // type.
  auto e = std::make_unique<analyzer::Analyzer>();
  // The list is kept in a local because the span below only points into it, and that storage has
  // to live until the bank has been constructed.
  const auto specs = analyzer::param_specs();
  // first(1) requires at least one spec: on an empty list it is undefined behaviour, not an empty
  // span. The 1 matches the single slot of ParamBank<1>, so to give the analyzer a second
  // parameter both numbers have to grow together.
  e->bank = params::ParamBank<1>(std::span<const ParamSpec>(specs).first(1));
  return e;
}

// When a device lands, set its entry's param_specs and its make_instrument
// or make_effect. The zelvo.analyzer effect has no constructor of its own:
// its make_effect builds a one-slot ParamBank from the first of its
// param_specs (the sample rate is not used).
const Entry kEntries[] = {
    {"zelvo.sampler", "Zelvo Sampler", DeviceKind::Instrument, "Sampler",
     "Plays a sample across the keyboard (C4 / MIDI 60 = original pitch unless the WAV has a root key) with windowed-sinc resampling, AHDSR envelope, filter, pitch envelope, reverse and loop. One-shot ignores note length (unless Loop is on). Start/End pick the region (slices; End <= Start is silent; reverse plays End to Start). Per-note Mod X/Y offset cutoff/resonance. The default drum/one-shot channel.",
     true, {}, {}, 17, instruments::sampler::param_specs, instruments::sampler::make},
    {"zelvo.audioclip", "Audio Clip", DeviceKind::Instrument, "Sampler",
     "Plays a sample in sync with playlist audio clips (no key tracking, high-quality sample-rate conversion). Stretch: time-stretch (Stretch × source BPM / project BPM when Follow tempo is on) and pitch-shift in semitones with optional formant preservation, rendered in the background (Rubber Band); the clip is silent until a new timing is ready. Created automatically when audio is dropped on the playlist.",
     true, {}, {}, 7, instruments::audioclip::param_specs, instruments::audioclip::make},
    {"zelvo.triosc", "Zelvo TriOsc", DeviceKind::Instrument, "Synth",
     "Three-oscillator subtractive synth (sine/triangle/saw/square/pulse/noise). Detune spread doubles each oscillator into a detuned stereo pair; drift adds analog wander. Filter envelope ±7 octaves (scaled by velocity); per-note Mod X/Y offset cutoff/resonance. Two LFOs (incl. sample & hold, smooth random; Hz or synced 1/32 to 8 bars; song-locked or retrigger; fade in), one destination each. Amount 100 % = pitch ±12 st, cutoff ±4 oct, full tremolo or pan, ±30 ct detune, osc 1/2 crossfade. The default melodic synth.",
     {}, {}, {}, 51, instruments::triosc::param_specs, instruments::triosc::make},
    {"zelvo.kick808", "Zelvo 808", DeviceKind::Instrument, "Drums",
     "Tuned 808 / kick synth: sine body with pitch sweep, click, drive and long decay. Key-tracked at true pitch (C2 = MIDI 36 = 65.4 Hz): write 808 lines around C1-C3. Overlapping notes glide when the channel is mono with glide (slide notes always glide). Note length: One-shot rings for Decay; Gate releases at note off.",
     {}, {}, {}, 9, instruments::kick808::param_specs, instruments::kick808::make},
    {"zelvo.drumsynth", "Zelvo DrumSynth", DeviceKind::Instrument, "Drums",
     "Synthesized drum voice (kick, snare, clap, closed/open hat, tom, rim, cowbell, crash, perc) with tune, decay, tone, snap and drive. One-shot; keys transpose relative to C4 (MIDI 60). Decay is scaled per voice (hats shorter, open hat/crash longer) so 250 ms suits every voice. No samples needed.",
     {}, {}, {}, 7, instruments::drumsynth::param_specs, instruments::drumsynth::make},
    {"zelvo.eq", "Zelvo EQ", DeviceKind::Effect, "EQ",
     "7-band parametric EQ: low cut, low shelf, 3 bells, high shelf, high cut (12/24/48 dB/oct). Analog-matched gain at each band's frequency, zero latency, smooth under automation.",
     {}, {}, 1.0f, 27,
     eq::param_specs, nullptr, make_effect<eq::Eq>},
    {"zelvo.comp", "Zelvo Comp", DeviceKind::Effect, "Dynamics",
     "Feed-forward compressor with soft knee, peak or RMS detection, auto makeup (adds back the average gain reduction over ~1.5 s, so loudness stays about level) and an optional sidechain input (falls back to its own input if none is routed). Zero latency.",
     {}, true, 1.0f, 9,
     comp::param_specs, nullptr, make_effect<comp::Comp>},
    {"zelvo.limiter", "Zelvo Limiter", DeviceKind::Effect, "Dynamics",
     "Lookahead brickwall limiter (2 ms lookahead, 2.5 ms latency). With True peak on, the ceiling also holds for inter-sample peaks (4x oversampled detection). The master bus default.",
     {}, {}, 1.0f, 4,
     limiter::param_specs, nullptr, make_effect<limiter::Limiter>},
    {"zelvo.clipper", "Zelvo Clipper", DeviceKind::Effect, "Dynamics",
     "Soft/hard clipper with oversampling (2x: 35 samples latency, 4x: 41) to keep the clipping clean. Softness 0 is a hard clip; output never exceeds the ceiling. Loud drums without pumping.",
     {}, {}, 1.0f, 4,
     clipper::param_specs, nullptr, make_effect<clipper::Clipper>},
    {"zelvo.reverb", "Zelvo Reverb", DeviceKind::Effect, "Space",
     "Algorithmic reverb: Room and Hall (dense diffused feedback delay network) and Plate (classic plate tank). Outputs 100% wet; the slot's mix knob sets the blend (default 25%). Decay is RT60 in seconds; damping and low cut shape the tail.",
     {}, {}, 0.25f, 8,
     reverb::param_specs, nullptr, make_effect<reverb::Reverb>},
    {"zelvo.delay", "Zelvo Delay", DeviceKind::Effect, "Space",
     "Tempo-synced stereo / ping-pong delay (bar divisions follow the time signature, up to 16 s) with filtered, softly saturated feedback and tape-style wow. Outputs echoes only; the slot's mix knob sets the blend (default 25%).",
     {}, {}, 0.25f, 8,
     delay::param_specs, nullptr, make_effect<delay::Delay>},
    {"zelvo.drive", "Zelvo Drive", DeviceKind::Effect, "Distortion",
     "Saturation and distortion: tape (soft), tube (asymmetric, even harmonics), hard clip, wavefolder and bitcrusher (bits + sample-rate reduction). 2x oversampling + ADAA keep it clean (35 samples latency). Partial level compensation: +6 dB of drive adds about +3 dB of level before saturation.",
     {}, {}, 1.0f, 6,
     drive::param_specs, nullptr, make_effect<drive::Drive>},
    {"zelvo.filter", "Zelvo Filter", DeviceKind::Effect, "Filter",
     "Resonant multimode filter (LP/HP 12 or 24 dB, band pass, notch) with drive and an LFO on cutoff (depth 1 = ±3 octaves). Synced LFO locks to the bar grid while playing. Fully open low pass with no LFO is bypassed, so the default is transparent.",
     {}, {}, 1.0f, 9,
     filter::param_specs, nullptr, make_effect<filter::Filter>},
    {"zelvo.duck", "Zelvo Duck", DeviceKind::Effect, "Dynamics",
     "Sidechain ducker. Tempo shape: pumps on every step of Rate, locked to the beat while playing (uses depth, curve, attack; curve 0 = snappy recovery, 1 = long pump). Sidechain follow: ducks when the sidechain input exceeds the threshold (uses depth, attack, release); passes audio unchanged if no sidechain is routed.",
     {}, true, 1.0f, 7,
     duck::param_specs, nullptr, make_effect<duck::Duck>},
    {"zelvo.utility", "Zelvo Utility", DeviceKind::Effect, "Utility",
     "Gain, balance pan, stereo width (0 = mono, 1 = unchanged, 2 = extra wide), mono sum, per-channel polarity and a 5 Hz DC filter. All moves are click-free.",
     {}, {}, 1.0f, 7,
     utility::param_specs, nullptr, make_effect<utility::Utility>},
    {"zelvo.analyzer", "Zelvo Analyzer", DeviceKind::Effect, "Utility",
     "Spectrum, oscilloscope and loudness (LUFS / true peak) display. Passes audio through untouched.",
     {}, {}, 1.0f, 1,
     analyzer::param_specs, nullptr, make_analyzer},
    {"zelvo.fm", "Zelvo FM", DeviceKind::Instrument, "Synth",
     "Four-operator FM synth: 8 algorithms (stack, pairs, one-to-many, additive), op 4 feedback, per-operator ratio (coarse x (1 + fine)), detune, level, velocity sensitivity and AHDSR. Default patch is an electric piano (pairs: 1:1 body + 14:1 tine); bells, basses, brass, organs and pads are a few knobs away. 2x oversampled, plus filter with envelope, vibrato, Mod X = cutoff, Mod Y = brightness.",
     {}, {}, {}, 51, instruments::fm::param_specs, instruments::fm::make},
    {"zelvo.wavetable", "Zelvo Wave", DeviceKind::Instrument, "Synth",
     "Wavetable synth with five generated tables (basic shapes morph, PWM, vowel formants, harmonic sweep, digital sync/bitcrush), band-limited per octave. Position morphs through each table (env 2 and the LFO can move it); up to 8 unison voices with detune and stereo spread; sub oscillator; filter with env 2/LFO/key tracking. Env 2 cutoff amount is ±6 octaves, LFO ±3.",
     {}, {}, {}, 34, instruments::wavetable::param_specs, instruments::wavetable::make},
    {"zelvo.chorus", "Zelvo Chorus", DeviceKind::Effect, "Modulation",
     "Multi-voice chorus and ensemble: 1-6 modulated delay voices per side with staggered delays and rates. Stereo spread offsets the right side's LFOs (a mono source turns wide). Depth 1 sweeps up to ±5 ms. Low/high cut shape the wet signal only, so bass stays mono and tight. Has its own Mix (50% = classic chorus). Zero latency.",
     {}, {}, 1.0f, 9,
     chorus::param_specs, nullptr, make_effect<chorus::Chorus>},
    {"zelvo.flanger", "Zelvo Flanger", DeviceKind::Effect, "Modulation",
     "Flanger: a 0.1-10 ms delay swept exponentially by a sine or triangle LFO (free or tempo-synced to the bar), with positive or negative feedback for metallic or hollow tones. Stereo phase offsets the right LFO. Through-zero mode delays the dry signal 3 ms (that is its latency; 0 otherwise) and sweeps the wet tap through it for the classic jet cancellation; Delay is then ignored. Has its own Mix.",
     {}, {}, 1.0f, 10,
     flanger::param_specs, nullptr, make_effect<flanger::Flanger>},
    {"zelvo.phaser", "Zelvo Phaser", DeviceKind::Effect, "Modulation",
     "Phaser with 4-12 allpass stages (stages/2 notches) swept around Centre by a sine LFO: depth 1 = ±2 octaves. Free rate or tempo-synced to the bar. Feedback (±) sharpens the peaks; Stereo phase offsets the right LFO. Has its own Mix (50% = deepest notches). Zero latency.",
     {}, {}, 1.0f, 9,
     phaser::param_specs, nullptr, make_effect<phaser::Phaser>},
    {"zelvo.gate", "Zelvo Gate/Time", DeviceKind::Effect, "Creative",
     "Tempo-locked time and volume patterns: half-time, stutters, triplet chops, tape stop, reverse, scratch, three gate rhythms, or Custom steps: up to 16 steps, each with a time mode (play, rolls, repeat, half speed, reverse, tape stop or start) and a level. Reads only from the past (no latency). Trigger Always runs on the bar grid while playing; Active param runs only while Active is on (automate it). Depth scales the time warp and the gate; Smoothing sets crossfades.",
     {}, {}, 1.0f, 40,
     gate::param_specs, nullptr, make_effect<gate::Gate>},
    {"zelvo.vocoder", "Zelvo Vocoder", DeviceKind::Effect, "Vocal",
     "Filterbank vocoder, 8-40 bands. Default: this slot's input is the carrier (synth) and the sidechain is the voice; swap them, or use the internal saw, noise or saw + noise carrier (Internal pitch, MIDI note). With no sidechain routed, the input becomes the voice over the internal carrier. Carrier flatten evens out the carrier; Formant shift moves the carrier bands; Sibilance passes the voice's top end; Unvoiced swaps in noise on s/f/t sounds; Release tilt makes low bands smoother or snappier.",
     {}, true, 1.0f, 16,
     vocoder::param_specs, nullptr, make_effect<vocoder::Vocoder>},
    {"zelvo.transient", "Zelvo Transient", DeviceKind::Effect, "Dynamics",
     "Transient shaper: Attack boosts (+) or softens (-) the start of every hit, Sustain lifts or shortens the tail. Works at any input level (no threshold). Attack window sets how long the onset counts as attack; Sustain window sets how long tails are tracked. Up to about +18/-30 dB. Zero latency.",
     {}, {}, 1.0f, 5,
     transient::param_specs, nullptr, make_effect<transient::Transient>},
    {"zelvo.squash", "Zelvo Squash", DeviceKind::Effect, "Dynamics",
     "Aggressive 3-band upward and downward compressor (multiband squash): squashes loud parts (10:1 above -24 dB) and pulls quiet detail up (4:1 below -36 dB, up to +30 dB) in each band. Depth is a phase-coherent parallel mix, Time scales attack/release, Upward/Downward scale each half. Band gains and split points shape the tone. Zero latency.",
     {}, {}, 1.0f, 11,
     squash::param_specs, nullptr, make_effect<squash::Squash>},
    {"zelvo.imager", "Zelvo Imager", DeviceKind::Effect, "Stereo",
     "Multiband stereo width: low, mid and high bands each from 0% (mono) through 100% (unchanged) to 200% (extra wide). Low width 0% gives mono-compatible bass. Linkwitz-Riley crossovers keep mid and side phase-aligned, so the magnitude is flat at default. Zero latency.",
     {}, {}, 1.0f, 6,
     imager::param_specs, nullptr, make_effect<imager::Imager>},
    {"zelvo.pitch", "Zelvo Tune", DeviceKind::Effect, "Vocal",
     "Real-time pitch correction for monophonic vocals and instruments (60-1000 Hz). Snaps to the nearest note of the Key and Scale. Retune speed 0 ms gives the hard robotic effect; 30-80 ms sounds natural. Humanize keeps vibrato and expression; Amount scales the correction. Formant-friendly pitch-synchronous shifting. Latency about 15 ms (reported for delay compensation).",
     {}, {}, 1.0f, 6,
     pitch::param_specs, nullptr, make_effect<pitch::Pitch>},
    {"zelvo.multisampler", "Zelvo Multisampler", DeviceKind::Instrument, "Sampler",
     "Plays real recorded multisampled instruments (grand piano, acoustic drum kits, strings, brass, winds, mallets) from downloadable sound packs. Its sample is an SFZ mapping ('pack:<id>/<file>.sfz'): velocity layers with crossfades, round robin, release samples, choke groups and loops come from the pack. Load a pack preset (find_presets) instead of building one; the pack must be installed (list_packs). Knobs: gain, attack, release, velocity sensitivity, tone, tune, width.",
     true, {}, {}, 10, instruments::multisampler::param_specs, instruments::multisampler::make},
    {"zelvo.heat", "Zelvo Heat", DeviceKind::Effect, "Distortion",
     "Multiband saturator: splits into low / mid / high (Linkwitz-Riley, two split points) and drives each band into its own shape (soft, tube, tape, hard, fold, rectify, bitcrush; for bitcrush Drive lowers the bit depth) with its own level. Warm the lows without mud, crunch only the mids, add air to the top. Half of each band's drive is compensated. Mix is phase-coherent parallel saturation. 2x oversampling = 35 samples latency (4x: 41, Off: 0).",
     {}, {}, 1.0f, 14,
     heat::param_specs, nullptr, make_effect<heat::Heat>},
    {"zelvo.tapeecho", "Zelvo Tape Echo", DeviceKind::Effect, "Space",
     "Tape echo: tempo-synced (straight, dotted, triplet) or free time, feedback through a tape saturator (above 100% it builds into dub runaway), wow and flutter that bend the repeats' pitch, Age (darker, thinner repeats plus hiss), ping-pong, and Freeze to loop the last repeat forever. Mix is built in (default 35%; use 100% on a send). Zero latency.",
     {}, {}, 1.0f, 11,
     tapeecho::param_specs, nullptr, make_effect<tapeecho::TapeEcho>},
    {"zelvo.grain", "Zelvo Grain", DeviceKind::Effect, "Space",
     "Granular delay and freeze: chops the incoming audio into grains (Size, Density per second) read from Delay ms ago, re-pitched (Pitch, ±24 st), scattered in time and stereo (Spray), some played backwards (Reverse chance), with Feedback. Freeze holds the buffer for endless textures. Spectral mode instead smears the sound's spectrum over time (Blur) and Freeze holds a chord as a pad (2048 samples latency). Deterministic. Mix is built in (default 50%).",
     {}, {}, 1.0f, 11,
     grain::param_specs, nullptr, make_effect<grain::GrainFx>},
    {"zelvo.glue", "Zelvo Glue", DeviceKind::Effect, "Dynamics",
     "VCA-style bus compressor that glues a drum bus, a mix bus or the master: switched ratio (2:1, 4:1, 10:1), attack (0.1-30 ms) and release (0.1-1.2 s or Auto, which recovers fast after peaks and slowly under steady compression). Sidechain HPF keeps the kick from pumping the bus; Range caps the gain reduction; Mix is parallel compression. Optional external sidechain input. Typical glue: 2:1, 10 ms or 30 ms attack, Auto release, 2-4 dB of reduction. Zero latency.",
     {}, true, 1.0f, 9,
     glue::param_specs, nullptr, make_effect<glue::Glue>},
    {"zelvo.deesser", "Zelvo De-Esser", DeviceKind::Effect, "Dynamics",
     "Split-band de-esser for vocals: everything above Frequency (4-10 kHz, usually 5-8 kHz) is compressed when it gets louder than Threshold, by at most Range dB; the body of the voice below the split is never touched. Listen solos the band it reacts to, to find the 's' sounds. Mix blends the reduction in. Typical: 6-7 kHz, 4-8 dB of reduction on the loudest 's'. Zero latency.",
     {}, {}, 1.0f, 5,
     deesser::param_specs, nullptr, make_effect<deesser::DeEsser>},
    {"zelvo.slicer", "Zelvo Slicer", DeviceKind::Instrument, "Sampler",
     "Loop slicer: chops one sample into slices (at its hits, on a beat grid or by hand) and plays slice N on key First key + N - 1 at its recorded pitch, so a break replays at any tempo and rearranges note by note. Per-slice pitch, reverse and gain; one-shot or gate; Cut previous chokes the sounding slice. Slice markers live on the channel (slicer.* commands).",
     true, {}, {}, 12, instruments::slicer::param_specs, instruments::slicer::make},
};

// The listing data of a rack, much less than an Entry: it has no category, parameter function or
// factory, since rack_descriptors() supplies the category and the macro parameters itself. The
// string_view fields own nothing, so their text must outlive the table; the string literals below
// last for the whole program. Rows are filled in by position, so reordering the fields means
// reordering every row.
struct Rack {
  std::string_view id;
  std::string_view name;
  DeviceKind kind;
  std::string_view description;
};

// rack_descriptors() lists the racks in this order. The ids are unknown to find(), so
// create_instrument() gives nullptr for zelvo.rack and descriptor() gives nullopt, even though its
// kind is Instrument. Neighbouring literals in a description join with nothing between them, so a
// piece that breaks between two words has to keep its space at the end.
const Rack kRacks[] = {
    {"zelvo.rack", "Zelvo Rack", DeviceKind::Instrument,
     "Instrument rack: parallel chains, each a stock instrument plus its own effects, picked per note by key and "
     "velocity zone and summed with per-chain volume, pan, mute and solo. Layer and split sounds, then drive any "
     "inner knob from 8 macros."},
    {"zelvo.drumrack", "Zelvo Drum Rack", DeviceKind::Instrument,
     "Drum rack: one pad per note (C2 = 36 up, 4x4 view), each pad a chain with its own sampler or drum synth and "
     "effects, plus choke groups (a closed hat cuts the open hat). 8 macros reach any pad knob."},
    {"zelvo.fxrack", "Zelvo FX Rack", DeviceKind::Effect,
     "Effect rack: splits the input into parallel chains of stock effects and sums them (parallel compression, "
     "multiband-style splits, wet/dry blends). Per-chain volume, pan, mute and solo; 8 macros reach any inner knob. "
     "The slot mix is the rack's wet/dry."},
};

// Exact byte match: length first, then the text.
const Entry* find(std::string_view id) {
  // Walks the table from the top, so with a repeated id the first row would win and the later one
  // could never be created. Case counts and the whole id is needed: zelvo.eq is found, Zelvo.EQ
  // and eq are not. The loop variable has to be a reference, since the address of a copy would
  // point at a local that is gone on return. As it is, the pointer leads into the static table and
  // stays valid for the life of the program.
  for (const auto& e : kEntries)
    if (e.id.size() == id.size() && e.id == id) return &e;
  // An unknown or empty id ends here, so callers have to test for null before they read the row.
  return nullptr;
}

}  // namespace

// A view of the table itself, in table order and with nothing copied. Unlike descriptors() it does
// not filter by built_in(), so a caller that wants the same set of devices has to apply that test
// to each row.
std::span<const Entry> entries() { return kEntries; }

// Converts one row to a descriptor that stands alone: the text is copied from views into strings,
// so a caller may edit, move or keep the result without touching the table. built_in() is not
// tested here; descriptors() does that before it calls, and a direct call describes whatever row
// it is given.
PluginDescriptor describe(const Entry& entry) {
  PluginDescriptor d;
  d.id = std::string(entry.id);
  d.name = std::string(entry.name);
  d.kind = entry.kind;
  d.category = std::string(entry.category);
  d.description = std::string(entry.description);
  // A row may come without a parameter function, and a null one must not be called, so such a
  // device keeps the parameter list a new descriptor starts with. The function runs again on each
  // call; nothing is cached here.
  if (entry.param_specs) d.params = entry.param_specs();
  // This flag and the two fields after it pass through unchanged, so a {} in the table arrives as
  // the empty value of that field and is not replaced by a default here.
  d.uses_sample = entry.uses_sample;
  d.sidechain = entry.sidechain;
  // The value depends on where a device blends dry and wet. Reverb and delay put out only the wet
  // sound and carry 0.25 for the slot to blend; zelvo.tapeecho has its own Mix and carries 1.0, so
  // that the slot does not thin the result a second time. Instrument rows leave the field empty.
  d.default_mix = entry.default_mix;
  return d;
}

// Describes the rows that built_in() accepts, in table order, so moving a row in kEntries changes
// the order callers see. Racks are not included; a full listing needs rack_descriptors() as well.
// Each call walks the table again and allocates new strings and parameter lists, which makes it a
// call for set-up or interface code and not for the audio thread. A caller that needs the list
// often should keep it.
std::vector<PluginDescriptor> descriptors() {
  std::vector<PluginDescriptor> out;
  for (const auto& e : kEntries)
    if (e.built_in()) out.push_back(describe(e));
  return out;
}

// Builds the macro parameters that the racks share. The contents are the same on each call but the
// vector is new, so each rack descriptor owns its list and can be changed alone. The count has to
// agree with the kRacks descriptions, which speak of 8 macros.
std::vector<ParamSpec> macro_params() {
  std::vector<ParamSpec> out;
  // Counts from 1 because k goes straight into the text: the first pass gives macro1 and Macro 1,
  // the last macro8 and Macro 8. A loop from 0 to 7 would produce macro0 and lose macro8.
  for (int k = 1; k <= 8; ++k) {
    // Declared inside the loop so that each macro starts from the ParamSpec defaults: a field not
    // set below keeps its default, and the object moved from in the last pass is not used again.
    ParamSpec p;
    p.id = "macro" + std::to_string(k);
    p.name = "Macro " + std::to_string(k);
    // The value is a fraction although the unit is a percent sign: full travel is 1, not 100, and
    // half travel is 0.5. Code that sets a macro has to stay in this range.
    p.min = 0.0f;
    p.max = 1.0f;
    p.default_value = 0.0f;
    p.unit = "%";
    p.scale = "linear";
    p.group = "Macros";
    p.automatable = true;
    out.push_back(std::move(p));
  }
  return out;
}

// Describes the racks in the same type as the stock devices, so that a caller can join both lists,
// which descriptors() does not do by itself. The data comes from kRacks without passing through
// describe(). Sample use, sidechain and default mix have no field in Rack and are not set here, so
// they keep the values of a new PluginDescriptor; a rack that needs one of them would need a field
// for it first.
std::vector<PluginDescriptor> rack_descriptors() {
  std::vector<PluginDescriptor> out;
  for (const auto& r : kRacks) {
    PluginDescriptor d;
    d.id = std::string(r.id);
    d.name = std::string(r.name);
    d.kind = r.kind;
    // Fixed text, since a Rack has no category of its own. The kind still differs from row to row:
    // zelvo.rack and zelvo.drumrack are instruments, zelvo.fxrack is an effect.
    d.category = "Rack";
    d.description = std::string(r.description);
    // The racks all get the same eight ids, so macro3 is unique only within one device and has to
    // be used together with the rack it belongs to.
    d.params = macro_params();
    out.push_back(std::move(d));
  }
  return out;
}

// Makes a stock instrument from its id. The result is nullptr when no row has the id, when the row
// is an effect or when it has no instrument factory, and so for a rack id too; the caller owns the
// result and has to test it before use. built_in() plays no part here: the kind and the factory
// pointer decide.
std::unique_ptr<Instrument> create_instrument(std::string_view id, std::size_t max_block, float sample_rate) {
  const Entry* e = find(id);
  // The order of the tests matters: e is read only once it is known not to be null. If zelvo.eq is
  // asked for as an instrument, its kind already refuses it, before its null make_instrument is
  // looked at.
  if (!e || e->kind != DeviceKind::Instrument || !e->make_instrument) return nullptr;
  // A block size of 0 is raised to 1, so that the factory gets a size of at least 1: 0 becomes 1,
  // 512 stays 512. The sample rate goes through as given, so the caller has to pass one that suits
  // the device.
  return e->make_instrument(max_block == 0 ? 1 : max_block, sample_rate);
}

std::unique_ptr<Effect> create_effect(std::string_view id, float sample_rate) {
  const Entry* e = find(id);
  // Rows are filled in by position, so an effect row has to write nullptr for make_instrument to
  // reach make_effect, while an instrument row ends early and leaves make_effect empty. Testing
  // the pointer keeps a row with neither from being called.
  if (!e || e->kind != DeviceKind::Effect || !e->make_effect) return nullptr;
  return e->make_effect(sample_rate);
}

}  // namespace dsp::catalog

namespace dsp {

// Offers the catalog function in the outer dsp namespace under the same name. The catalog:: in the
// call is needed: without it the name would resolve to this function, which would then call itself
// without end.
std::unique_ptr<Instrument> create_instrument(std::string_view id, std::size_t max_block, float sample_rate) {
  return catalog::create_instrument(id, max_block, sample_rate);
}

// Forwards in the same way for effects and needs the same qualifier; the nullptr for an unknown id
// or a wrong kind passes through to the caller.
std::unique_ptr<Effect> create_effect(std::string_view id, float sample_rate) {
  return catalog::create_effect(id, sample_rate);
}

// Looks a device up by building the whole descriptor list and taking the match out of it, so a
// call costs as much as descriptors() however near the top the id is. For many lookups it is
// cheaper to keep one list and search that. A row that built_in() rejects is not found here, even
// if its id is in the table.
std::optional<PluginDescriptor> descriptor(std::string_view id) {
  // The list is a temporary that the range-based for keeps alive until the loop is left. Since d
  // refers to an element of it, the match can be moved out; returning plain d would copy its
  // strings and parameters, because a reference is not moved from on its own.
  for (auto& d : catalog::descriptors())
    if (d.id == id) return std::move(d);
  // Rack ids end here as well as unknown and empty ones; their descriptors come from
  // rack_descriptors().
  return std::nullopt;
}

}  // namespace dsp
