/*
 * Turns a chroma and optional beat times into timed chord spans and one bass profile for the whole
 * signal. The time axis is first cut into cells along the beats, the chroma is averaged over each
 * cell, and every cell gets a score for each root and template pair. Cells that are too quiet, too
 * noisy or fit no template are left out, and each unbroken run of the remaining ones is decoded by
 * itself with a penalty for changing chord. The decoded path is then revised for first inversions
 * before confidences are taken and equal neighbours are joined. Grid, cells, bass mixes and scores
 * share one index, so an entry added to or dropped from one must be matched in the others.
 */
#include "analyzer/chords.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "analyzer/rounding.h"
#include "analyzer/total_order.h"
#include "analyzer/trace.h"

namespace analyzer::chords {

namespace {

using key::Profile;
using protocol::ChordQuality;

// One chord shape in semitones above its root. Shapes with fewer than four tones are padded with
// zeros, so loops must stop at count or the root would be summed twice. The bias is added to the
// score and holds back the rarer shapes when the match is close.
struct Template {
  std::array<int, 4> intervals;
  int count;
  float bias;
  ChordQuality quality;
};

// The order matters: entries 0 and 1 must stay the major and minor triads with their third at
// intervals[1], because the inversion code addresses them by index. Two entries share the quality
// Sus, so a quality does not identify a single template.
constexpr Template kTemplates[] = {
    {{0, 4, 7, 0}, 3, 0.0f, ChordQuality::Maj},     {{0, 3, 7, 0}, 3, 0.0f, ChordQuality::Min},
    {{0, 4, 7, 10}, 4, -0.02f, ChordQuality::Dom7}, {{0, 4, 7, 11}, 4, -0.02f, ChordQuality::Maj7},
    {{0, 3, 7, 10}, 4, -0.02f, ChordQuality::Min7}, {{0, 3, 6, 0}, 3, -0.05f, ChordQuality::Dim},
    {{0, 5, 7, 0}, 3, -0.08f, ChordQuality::Sus},   {{0, 2, 7, 0}, 3, -0.08f, ChordQuality::Sus},
    {{0, 7, 0, 0}, 2, -0.12f, ChordQuality::Power},
};
constexpr size_t kTemplateCount = 9;
// A state packs root and template as root * 9 + template: 65 is 7 * 9 + 2, which is G with the
// Dom7 template. The value kStates itself lies outside the range and serves as "no state" in
// revise_at_attacks.
constexpr size_t kStates = 12 * kTemplateCount;

constexpr const char* kSharpNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

size_t root_of(size_t state) { return state / kTemplateCount; }
ChordQuality quality_of(size_t state) { return kTemplates[state % kTemplateCount].quality; }
std::string state_name(size_t state) {
  return std::string(kSharpNames[root_of(state)]) + protocol::quality_name(quality_of(state));
}

float profile_sum(const Profile& p) {
  float s = 0;
  for (float x : p) s += x;
  return s;
}

// Frame range of a cell at `rate` frames per second, at least one frame.
std::pair<size_t, size_t> frame_range(float t0, float t1, float rate, size_t frames) {
  // Rounding both edges up gives a frame to the cell whose start is at or before it and whose end
  // is after it, so neighbouring cells share no frame. At 10 frames per second, 0.42 to 0.58 s
  // gives frames 5 up to, but not including, 6. The range is tested before the cast, and a NaN
  // falls to 0.
  auto edge = [&](float t) {
    const float x = std::ceil(rate * t);
    return !(x > 0.0f) ? size_t{0} : x >= static_cast<float>(frames) ? frames : static_cast<size_t>(x);
  };
  const size_t a = edge(t0), b = edge(t1);
  if (a < b) return {a, b};
  // A cell that holds no frame borrows the one nearest its middle: at 10 frames per second, 0.41
  // to 0.48 s rounds up to 5 at both ends, and the middle 4.45 picks frame 4. This needs at least
  // one frame, which estimate_full checks, and keeps the divisor in make_cells above zero.
  const float mid = std::round(rate * (t0 + t1) / 2.0f);
  const size_t m = !(mid > 0.0f) ? 0 : std::min(frames - 1, static_cast<size_t>(std::min(mid, 4.0e9f)));
  return {m, m + 1};
}

// A bass frame whose two strongest classes lie a semitone apart at similar
// levels tells no clear note: both are cleared.
Profile clean_bass(Profile b) {
  std::array<size_t, 12> order{};
  for (size_t i = 0; i < 12; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return total_greater(b[x], b[y]); });
  const size_t first = order[0], second = order[1];
  // The distance wraps round the octave, so a semitone shows as 1 or 11: C over B gives 1, B over
  // C gives 11.
  const size_t apart = (first + 12 - second) % 12;
  // With a strongest level of 1.0, a semitone neighbour at 0.6 clears both, while one at 0.4
  // leaves the frame as it is.
  if ((apart == 1 || apart == 11) && b[first] > 0.0f && b[second] >= 0.5f * b[first]) {
    b[first] = 0.0f;
    b[second] = 0.0f;
  }
  return b;
}

// Averages the chroma over the frames of each cell. The bass is cleaned frame by frame before it
// is summed, because in an average a real step from one note to its neighbour would look like an
// unclear frame.
std::vector<ChordCell> make_cells(const key::Chroma& chroma, const ChordGrid& g) {
  const size_t frames = chroma.frames.size();
  std::vector<ChordCell> cells;
  for (size_t i = 0; i + 1 < g.times.size(); ++i) {
    ChordCell c;
    c.start = g.times[i];
    c.end = g.times[i + 1];
    auto [a, b] = frame_range(c.start, c.end, chroma.rate, frames);
    float tonal = 0;
    for (size_t t = a; t < b; ++t) {
      const Profile bass = clean_bass(chroma.bass[t]);
      for (size_t k = 0; k < 12; ++k) {
        c.treble[k] += chroma.treble[t][k];
        c.bass[k] += bass[k];
        c.lowest[k] += chroma.lowest[t][k];
      }
      tonal += chroma.tonal[t];
    }
    const float n = static_cast<float>(b - a);
    for (size_t k = 0; k < 12; ++k) {
      c.treble[k] /= n;
      c.bass[k] /= n;
      c.lowest[k] /= n;
    }
    c.tonal = tonal / n;
    cells.push_back(c);
  }
  return cells;
}

// The sorted element at index round((count - 1) * q).
float ranked(std::vector<float> v, float q) {
  // The list must not be empty, or size() - 1 wraps round; both callers make sure of that. Five
  // values with q 0.75 give index 3.
  std::sort(v.begin(), v.end(), total_less);
  return v[static_cast<size_t>(std::round(static_cast<float>(v.size() - 1) * q))];
}

// Results for one cell, indexed by state. The path follows score, which includes bass, key and
// bias; fit is the bare treble match, used to judge whether the cell holds a chord at all and how
// sure the answer is.
struct Scored {
  std::array<float, kStates> score{};
  std::array<float, kStates> fit{};
  float best_fit = 0;
};

// A bass note's third partial lies a fifth above it, so the treble over a
// first inversion holds the triad and, beside it, the bass's fifth: the
// triad on the bass then matches as well and takes the root's share of the
// bass. When the treble holds the inverted triad's root at least twice as
// strong as the bass's fifth (6 dB), that fifth is more likely the bass's
// overtone than a chord tone, and the bass counts as the triad's third with
// a root's share.
float inversion_credit(const Profile& treble, const Profile& bassmix, size_t bass, size_t root, const Template& tp) {
  const bool triad = tp.quality == ChordQuality::Maj || tp.quality == ChordQuality::Min;
  const size_t third = (root + static_cast<size_t>(tp.intervals[1])) % 12;
  if (!triad || third != bass || !(treble[root] >= 2.0f * treble[(bass + 7) % 12])) return 0.0f;
  // Tops up the 0.35 that a third earns in score_cell to the 0.5 of a root. For C major over E
  // with all the bass on E, 0.35 + 0.15 equals what E minor gets for its root, so the treble
  // decides between them.
  return 0.5f * (1.0f - 0.7f) * bassmix[bass];
}

Scored score_cell(const ChordCell& c, const Profile& bassmix, const std::array<bool, 12>* mask) {
  Profile t = c.treble;
  float sq = 0;
  for (float x : t) sq += x * x;
  const float len = std::sqrt(sq);
  // Scaling to unit length takes loudness out of the fit. A silent cell keeps its zeros and gets a
  // fit of 0 instead of a division by zero.
  if (len > 1e-12f) {
    for (float& x : t) x /= len;
  }
  size_t bass = 0;
  for (size_t pc = 1; pc < 12; ++pc) {
    if (total_greater(bassmix[pc], bassmix[bass])) bass = pc;
  }
  Scored s;
  float best_fit = 0;
  for (size_t root = 0; root < 12; ++root) {
    for (size_t j = 0; j < kTemplateCount; ++j) {
      const Template& tp = kTemplates[j];
      float sum = 0, others = 0;
      bool in_key = mask != nullptr;
      for (int k = 0; k < tp.count; ++k) {
        const size_t tone = (root + static_cast<size_t>(tp.intervals[static_cast<size_t>(k)])) % 12;
        sum += t[tone];
        if (k > 0) others += bassmix[tone];
        // Only the first three tones have to be in the key, so a seventh outside it costs nothing:
        // in C major, F7 keeps its bonus although D# is not in the mask.
        if (k < 3 && mask && !(*mask)[tone]) in_key = false;
      }
      // This is the cosine between treble and template. Three equal tones and nothing else give 1
      // for their triad, but 1.73 / 2 = 0.87 for a seventh chord containing them, so an extra tone
      // has to be heard to pay off.
      const float fit = sum / std::sqrt(static_cast<float>(tp.count));
      float bassterm = 0.5f * (bassmix[root] + 0.7f * others);
      bassterm += inversion_credit(t, bassmix, bass, root, tp);
      const float bonus = in_key ? 0.04f : 0.0f;
      const size_t state = root * kTemplateCount + j;
      s.score[state] = bonus + fit + bassterm + tp.bias;
      s.fit[state] = fit;
      if (state == 0 || total_greater(fit, best_fit)) best_fit = fit;
    }
  }
  s.best_fit = best_fit;
  return s;
}

// Ties go to the lowest index, since a later element must be strictly greater to replace the best.
template <size_t N>
size_t argmax(const std::array<float, N>& v) {
  size_t best = 0;
  for (size_t k = 1; k < N; ++k) {
    if (total_greater(v[k], v[best])) best = k;
  }
  return best;
}

// Multiplies the root of the state's softmax share by how well its template fits. Subtracting the
// top score first keeps the exponentials at 1 or below and the sum at 1 or above. The fit factor
// runs from 0 at 0.5 to 1 at 0.9, so a fit of 0.7 halves the confidence even when no other state
// comes close.
float cell_confidence(const Scored& s, size_t state) {
  const float mx = s.score[argmax(s.score)];
  float den = 0;
  for (float x : s.score) den += std::exp(12.0f * (x - mx));
  const float p = std::exp(12.0f * (s.score[state] - mx)) / den;
  return std::sqrt(p) * std::clamp((s.fit[state] - 0.5f) / 0.4f, 0.0f, 1.0f);
}

std::string cell_line(const ChordCell& c, const Scored& s, const Profile& bassmix, size_t state, float conf) {
  std::string bass;
  for (size_t pc = 0; pc < 12; ++pc) {
    if (bassmix[pc] >= 0.15f) bass += fmt::format("{}{}{:.0f}", bass.empty() ? "" : " ", kSharpNames[pc], bassmix[pc] * 100.0f);
  }
  std::array<size_t, kStates> order{};
  for (size_t k = 0; k < kStates; ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return total_greater(s.score[a], s.score[b]); });
  std::string best;
  for (size_t i = 0; i < 3; ++i) best += fmt::format("{}{} {:.2f}", i ? ", " : "", state_name(order[i]), s.score[order[i]]);
  return fmt::format("chord debug: {:7.2f}-{:7.2f} {} conf {:.2f} ton {:.2f} bass [{}] | {}\n", c.start, c.end,
                     state_name(state), conf, c.tonal, bass, best);
}

// The bass pitch class of a run of cells: the largest summed share.
size_t run_bass(std::span<const Profile> bassmix) {
  // Cells count equally here whatever their length, as each mix sums to 1 or is all zero.
  Profile sum{};
  for (const Profile& b : bassmix) {
    for (size_t pc = 0; pc < 12; ++pc) sum[pc] += b[pc];
  }
  return argmax(sum);
}

// The state of the major or minor triad whose third is `bass`.
size_t triad_over_third(size_t bass, size_t j) {
  // For bass E (4), j = 0 gives root 0, C major, and j = 1 gives root 1, C# minor. Valid only for
  // j 0 and 1, where intervals[1] is a third.
  return (bass + 12 - static_cast<size_t>(kTemplates[j].intervals[1])) % 12 * kTemplateCount + j;
}

bool is_inversion_over(size_t state, size_t bass) {
  const size_t j = state % kTemplateCount;
  return j < 2 && state == triad_over_third(bass, j);
}

// A struck chord shows as its treble off the bass's pitch class (the bass's
// own partials left out) at least doubling (6 dB) from the cell before.
constexpr float kAttackRise = 2.0f;
// A chord reached without an attack that wins its first cell by less than
// this is the tail of the chord before it.
constexpr float kDriftMargin = 0.1f;

// A sustained chord decays while its bass is struck again, so late in a
// chord the treble holds the bass's pitch class and partials more than the
// chord's own tones: a first inversion whose root has faded reads as the
// chord on its bass. Segment by segment along the decoded path, from the
// cell where the segment's bass arrives: a segment that reads as the chord
// on its bass and starts on an attack becomes the triad over the bass's
// third when that triad wins the attack cell, where all its tones sound; one
// that follows such an inversion over the same bass with no attack and no
// clear lead in that cell carries the inversion on.
void revise_at_attacks(std::span<const ChordCell> cells, std::span<const Scored> scored,
                       std::span<const Profile> bassmix, const ChordCell* before, std::vector<size_t>& path,
                       bool debug) {
  const size_t n = path.size();
  // Both start values lie outside the valid ranges, so the first segment of a run cannot carry on
  // an earlier inversion.
  size_t prev_state = kStates, prev_bass = 12;
  for (size_t a = 0; a < n;) {
    size_t b = a;
    while (b < n && path[b] == path[a]) ++b;
    const size_t s = path[a];
    const size_t bass = run_bass(bassmix.subspan(a, b - a));
    // The chord over this bass starts where the bass arrives: a segment
    // that opens a cell early holds the last of the chord before.
    size_t at = a;
    while (at + 1 < b && run_bass(bassmix.subspan(at, 1)) != bass) ++at;
    // For the run's first cell this is the non-tonal cell in front of the run. At the very start
    // of the signal there is none, and that counts as an attack.
    const ChordCell* prior = at > 0 ? &cells[at - 1] : before;
    // Uses the cell's averaged treble, not the unit-length copy made for scoring, because an
    // attack is a rise in level. The same pitch class is left out on both sides: 0.6 before needs
    // at least 1.2 now.
    auto off_bass = [&](const ChordCell& c) { return profile_sum(c.treble) - c.treble[bass]; };
    const bool attack = !prior || off_bass(cells[at]) >= kAttackRise * off_bass(*prior);
    size_t pick = s;
    if (root_of(s) == bass && attack) {
      // The decoded state is the one to beat, so on a tie the segment stays as it was.
      for (size_t j : {size_t{0}, size_t{1}}) {
        const size_t y = triad_over_third(bass, j);
        if (total_greater(scored[at].score[y], scored[at].score[pick])) pick = y;
      }
    } else if (root_of(s) == bass && !attack && prev_bass == bass && prev_state < kStates &&
               is_inversion_over(prev_state, bass) &&
               scored[at].score[s] - scored[at].score[prev_state] < kDriftMargin) {
      pick = prev_state;
    }
    if (pick != s) {
      if (debug) {
        trace::write_line(fmt::format("chord debug: {:7.2f}-{:7.2f} {} read as {}, {}\n", cells[a].start,
                                      cells[b - 1].end, state_name(s), state_name(pick),
                                      attack ? "from its attack" : "carried without an attack"));
      }
      for (size_t i = a; i < b; ++i) path[i] = pick;
    }
    // The revised state is kept, not the decoded one, so an inversion can be carried through
    // several segments in a row.
    prev_state = pick;
    prev_bass = bass;
    a = b;
  }
}

}  // namespace

// With an even count this is the upper of the two middle values, not their mean: 1, 2, 3, 4 gives
// 3.
float median(std::vector<float> values) {
  if (values.empty()) return 0.0f;
  auto mid = values.begin() + static_cast<long>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end(), total_less);
  return *mid;
}

// Collects edges with their change penalties in time order, then cuts them to the duration. A
// lower penalty makes a chord change at that edge more likely.
ChordGrid grid(const std::optional<protocol::Beats>& beats, float duration) {
  auto fallback = [&] {
    ChordGrid g;
    // A duration of 10.3 s gives 21 cells, the last from 10.0 to 10.3 s. The negated test also
    // gives one cell for very short input.
    const float rounded = std::round(2.0f * duration);
    const size_t n = !(rounded > 1.0f) ? 1 : static_cast<size_t>(rounded);
    for (size_t i = 0; i < n; ++i) g.times.push_back(static_cast<float>(i) * 0.5f);
    g.times.push_back(duration);
    g.costs.assign(n, 1.6f);
    g.step = 0.5f;
    return g;
  };
  if (!beats || beats->times.size() < 4) return fallback();
  const auto& b = beats->times;
  std::vector<float> gaps;
  for (size_t i = 1; i < b.size(); ++i) gaps.push_back(b[i] - b[i - 1]);
  const float step = median(gaps);
  // Besides rejecting implausible beats, this keeps step positive; the loops below that walk
  // outward by step would not end otherwise.
  if (!(step > 0.1f)) return fallback();

  const uint32_t bpb = beats->beatsPerBar;
  std::vector<float> pen(b.size());
  bool seen = false;
  uint32_t counter = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    const bool down = std::any_of(beats->downbeats.begin(), beats->downbeats.end(),
                                  [&](float d) { return std::fabs(d - b[i]) <= 0.002f; });
    if (down) {
      pen[i] = 0.8f;
      counter = 0;
      seen = true;
    } else if (seen) {
      ++counter;
      // The counter is the number of beats since the last downbeat. In a bar of 4 the beat with
      // counter 2 costs 1.6 and the others 2.6; a bar of 3 has no cheaper middle. Testing bpb >= 4
      // first also keeps a bar length of 0 away from the modulo.
      pen[i] = bpb >= 4 && bpb % 2 == 0 && counter % bpb == bpb / 2 ? 1.6f : 2.6f;
    } else {
      pen[i] = 1.6f;
    }
  }

  std::vector<std::pair<float, float>> edges;  // (time, penalty)
  // Extends the beats back towards 0 and stops at 0.3 of a step, to avoid a sliver of a cell at
  // the start. With a step of 0.5 and a first beat at 1.2, this adds 0.7 and 0.2. The times come
  // out descending, hence the reverse.
  for (float t = b.front() - step; t > 0.3f * step; t -= step) edges.emplace_back(t, 1.6f);
  std::reverse(edges.begin(), edges.end());
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) {
      const float gap = b[i] - b[i - 1];
      if (gap > 1.5f * step) {
        // Splits a gap left by missing beats into equal parts: with a step of 0.5, a gap of 1.5 s
        // gives k = 3 and two new edges.
        const int k = std::max(static_cast<int>(std::round(gap / step)), 2);
        for (int j = 1; j < k; ++j) {
          edges.emplace_back(b[i - 1] + gap * static_cast<float>(j) / static_cast<float>(k), 1.6f);
        }
      }
    }
    edges.emplace_back(b[i], pen[i]);
  }
  for (float t = b.back() + step; t < duration - 0.3f * step; t += step) edges.emplace_back(t, 1.6f);
  // The first edge must be exactly 0. A beat close to it is moved there and keeps its penalty;
  // otherwise a new edge is put in front.
  if (edges.front().first <= 0.3f * step) {
    edges.front().first = 0.0f;
  } else {
    edges.insert(edges.begin(), {0.0f, 1.6f});
  }

  ChordGrid g;
  g.step = step;
  for (auto [t, p] : edges) {
    // Time and penalty are dropped together, so costs stays one shorter than times once the
    // closing edge is added.
    if (t < duration) {
      g.times.push_back(t);
      g.costs.push_back(p);
    }
  }
  g.times.push_back(duration);
  return g;
}

// Subtracts from each pitch class its median over the cells with clear bass, which removes a drone
// or hum that is there most of the time, then blends what is left with the lowest treble note.
std::vector<Profile> bass_evidence(std::span<const ChordCell> cells) {
  std::vector<float> energy;
  for (const ChordCell& c : cells) energy.push_back(profile_sum(c.bass));
  const float thr = energy.empty() ? 0.0f : 0.1f * ranked(energy, 0.9f);
  Profile bg{};
  for (size_t pc = 0; pc < 12; ++pc) {
    std::vector<float> v;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (energy[i] > 0.0f && energy[i] > thr) v.push_back(cells[i].bass[pc]);
    }
    bg[pc] = median(std::move(v));
  }
  std::vector<Profile> out;
  for (const ChordCell& c : cells) {
    Profile x{};
    for (size_t pc = 0; pc < 12; ++pc) x[pc] = std::max(c.bass[pc] - bg[pc], 0.0f);
    const float xs = profile_sum(x), ls = profile_sum(c.lowest);
    // Weight of the bass against the lowest note, by the ratio of their sums: 0.25 or less gives
    // 0, 0.5 gives 0.5, and 0.75 or more gives 1. If one of them is silent, the other takes all
    // the weight.
    const float w = xs <= 1e-12f ? 0.0f : ls <= 1e-12f ? 1.0f : std::clamp(2.0f * (xs / ls - 0.25f), 0.0f, 1.0f);
    Profile mix{};
    for (size_t pc = 0; pc < 12; ++pc) {
      // Each part is scaled to sum 1 before weighting, so the mix sums to 1, or stays all zero
      // when both are silent.
      if (xs > 1e-12f) mix[pc] += w * x[pc] / xs;
      if (ls > 1e-12f) mix[pc] += (1.0f - w) * c.lowest[pc] / ls;
    }
    out.push_back(mix);
  }
  return out;
}

Chords estimate_full(const key::Chroma& chroma, const std::optional<protocol::Beats>& beats,
                     std::optional<KeyHint> key_hint, float duration) {
  Chords out;
  if (!(duration > 0.0f) || chroma.frames.empty() || !key::is_tonal(chroma.sum()) || chroma.treble_share < 0.15f) {
    return out;
  }
  const ChordGrid g = grid(beats, duration);
  const auto cells = make_cells(chroma, g);
  std::vector<float> energy, positive;
  for (const ChordCell& c : cells) {
    energy.push_back(profile_sum(c.treble));
    if (energy.back() > 0.0f) positive.push_back(energy.back());
  }
  if (positive.empty()) return out;
  // Taken over sounding cells only, so long silences do not lower the level that the energy gate
  // below compares with.
  const float ref = ranked(positive, 0.75f);
  const auto bassmix = bass_evidence(cells);

  std::array<bool, 12> mask{};
  if (key_hint) {
    // These degrees hold in both modes, and both sevenths are allowed: in A minor, E major with
    // its G# still counts as in key. The loop after it adds the third and sixth of the mode.
    for (unsigned iv : {0u, 2u, 5u, 7u, 10u, 11u}) mask[(key_hint->tonic + iv) % 12] = true;
    for (unsigned iv : key_hint->minor ? std::array<unsigned, 2>{3, 8} : std::array<unsigned, 2>{4, 9}) {
      mask[(key_hint->tonic + iv) % 12] = true;
    }
  }
  std::vector<Scored> scored;
  std::vector<bool> tonal(cells.size());
  size_t tonal_count = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    scored.push_back(score_cell(cells[i], bassmix[i], key_hint ? &mask : nullptr));
    // A cell must pass all three tests: some template fits, it is not much quieter than the
    // reference, and it is tonal enough. One that fails ends the run, so no chord span crosses it.
    tonal[i] = scored[i].best_fit >= 0.6f && energy[i] >= 0.03f * ref && cells[i].tonal >= 0.15f;
    tonal_count += tonal[i];
  }

  const bool debug = trace::on("ZELVO_CHORD_DEBUG");
  if (debug) {
    std::vector<float> t;
    for (const ChordCell& c : cells) t.push_back(c.tonal);
    std::sort(t.begin(), t.end(), total_less);
    const size_t n = t.size();
    trace::write_line(fmt::format(
        "chord debug: tonality p10 {:.3f} p50 {:.3f} p90 {:.3f}, treble share {:.2f}, {} of {} segments tonal\n",
        t[n / 10], t[n / 2], t[9 * n / 10], chroma.treble_share, tonal_count, n));
    for (size_t i = 0; i < cells.size(); ++i) {
      if (tonal[i]) continue;
      trace::write_line(fmt::format(
          "chord debug: {:7.2f}-{:7.2f} not tonal: energy {:.2f} of ref, best fit {:.2f}, tonality {:.2f}\n",
          cells[i].start, cells[i].end, energy[i] / ref, scored[i].best_fit, cells[i].tonal));
    }
  }

  float bass_total = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (!tonal[i]) continue;
    const float len = cells[i].end - cells[i].start;
    // Weighted by cell length, so a held bass note counts by its duration and not by how many
    // cells it was cut into.
    for (size_t pc = 0; pc < 12; ++pc) out.bass[pc] += len * bassmix[i][pc];
  }
  bass_total = profile_sum(out.bass);
  if (bass_total > 1e-9f) {
    for (float& x : out.bass) x /= bass_total;
  }

  std::vector<std::array<uint16_t, kStates>> back;
  std::vector<size_t> path;
  for (size_t first = 0; first < cells.size();) {
    if (!tonal[first]) {
      ++first;
      continue;
    }
    size_t end = first;
    while (end < cells.size() && tonal[end]) ++end;

    auto emission = [&](size_t i, size_t k) {
      // Longer cells weigh more, within limits, so an odd cell neither dominates nor vanishes. In
      // a cell of one step, a score lead of 0.1 adds 1.2, so a change that costs 2.6 pays off once
      // the lead has lasted three cells.
      const float w = std::clamp((cells[i].end - cells[i].start) / g.step, 0.5f, 2.0f);
      return 12.0f * w * scored[i].score[k];
    };
    std::array<float, kStates> delta{}, next{};
    for (size_t k = 0; k < kStates; ++k) delta[k] = emission(first, k);
    back.assign(end - first, {});
    for (size_t i = first + 1; i < end; ++i) {
      // A change costs the same whatever the target, so the best way into a state is either from
      // itself or from the best state overall. That replaces a search over all pairs of states; a
      // tie stays.
      const size_t best = argmax(delta);
      const float stay_floor = delta[best] - g.costs[i];
      auto& ptr = back[i - first];
      for (size_t k = 0; k < kStates; ++k) {
        const bool stay = delta[k] >= stay_floor;
        ptr[k] = static_cast<uint16_t>(stay ? k : best);
        next[k] = (stay ? delta[k] : stay_floor) + emission(i, k);
      }
      delta = next;
    }
    path.assign(end - first, 0);
    path.back() = argmax(delta);
    // Walks the stored choices backwards from the best final state. The first row of back is never
    // read, as the run's first cell has no predecessor.
    for (size_t i = end - first - 1; i > 0; --i) path[i - 1] = back[i][path[i]];
    revise_at_attacks({cells.data() + first, end - first}, {scored.data() + first, end - first},
                      {bassmix.data() + first, end - first}, first > 0 ? &cells[first - 1] : nullptr, path, debug);

    std::vector<float> conf(end - first);
    for (size_t i = first; i < end; ++i) {
      // Taken after the revision, so the confidence belongs to the state that is reported, not to
      // the one first decoded.
      conf[i - first] = cell_confidence(scored[i], path[i - first]);
      if (debug) trace::write_line(cell_line(cells[i], scored[i], bassmix[i], path[i - first], conf[i - first]));
    }
    for (size_t a = first; a < end;) {
      const size_t s = path[a - first];
      size_t b = a;
      float weighted = 0, length = 0;
      // Compares root and quality instead of states, so the two Sus shapes on one root form a
      // single span, as do segments the revision made equal.
      while (b < end && root_of(path[b - first]) == root_of(s) && quality_of(path[b - first]) == quality_of(s)) {
        const float len = cells[b].end - cells[b].start;
        weighted += conf[b - first] * len;
        length += len;
        ++b;
      }
      protocol::ChordSpan span;
      span.startSec = round3(cells[a].start);
      span.endSec = round3(cells[b - 1].end);
      // A mean weighted by length: 0.5 s at 0.8 and 1.0 s at 0.5 give 0.9 / 1.5 = 0.6.
      span.confidence = round2(std::clamp(weighted / std::max(length, 1e-9f), 0.0f, 1.0f));
      span.root = static_cast<uint8_t>(root_of(s));
      span.quality = quality_of(s);
      out.spans.push_back(span);
      a = b;
    }
    first = end;
  }
  return out;
}

}  // namespace analyzer::chords
