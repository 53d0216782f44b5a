#pragma once
// What the chords tell of sections: the root held bar by bar, where the
// progression changes a phrase on, how far two sections play the same
// progression, where a crash opens other chords, where a section comes in
// on its bar line, a twelve-bar form going round, and parts of a tune
// played again whole.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "analyzer/job.h"
#include "analyzer/protocol.h"
#include "analyzer/section_features.h"

namespace analyzer::sections {

// The root of the chord sounding in the middle of each grid cell, -1 where
// none does.
std::vector<int> cell_roots(std::span<const float> grid, std::span<const protocol::ChordSpan> chords);

// A bar and a phrase of four bars, in grid cells: the grid's beats where it
// has downbeats, else the chords' typical length taken as the bar.
struct Phrase {
  long bar = 0;
  long len = 0;
};

std::optional<Phrase> phrase_cells(std::span<const float> grid, std::span<const float> downbeats,
                                   std::span<const protocol::ChordSpan> chords, uint32_t beats_per_bar);

// Of the cells in [lo, hi) whose roots are known both there and `lag` cells
// earlier, the fraction where the two are the same; nothing when fewer than
// half of the cells can be compared.
std::optional<float> agreement(const std::vector<int>& roots, long lag, long lo, long hi);

// A change of chord progression this sure is a boundary whatever the sound
// does: above what a progression going round can score.
constexpr float kChordChange = 0.85f;

// Where the chord progression changes, a score per cell in [0, 1]: the
// phrase after the cell differs bar by bar from the phrase before it, while
// on one side of the cell a progression goes round: the bar before repeats
// the bar a phrase earlier, or the bar a phrase on repeats its own. A
// progression of a phrase played round and round scores nothing anywhere,
// a wrong chord here and there at most a quarter; one of two phrases, whose
// halves agree in a fraction f of their cells, at most min(1 - f, 4 f),
// never above 0.8. The rank tells where the progression that follows goes
// round from the cell, and whether the one before still went round.
struct ChordChange {
  std::vector<float> score;
  std::vector<int> rank;  // 0: a progression starts going round after a stretch that did not; 1: one starts going round
};

ChordChange chord_change(const std::vector<int>& roots, const Phrase& ph);

// Each cell's root made the root heard longest in its bar, a bar running from
// one downbeat to the next.
std::vector<int> held_roots(const std::vector<int>& roots, std::span<const float> grid,
                            std::span<const float> downbeats);

// The agreement at and above which two progressions are the same: a
// section whose last bars are reharmonised still plays its progression, one
// that shares half its chords with another at some offset does not.
constexpr float kSameProgression = 0.6f;

// Whether the cells in [lo, hi) are seen not to play a progression going
// round: long enough to tell, fewer than half of them repeat the cell a
// phrase earlier (a reharmonised ending still leaves half). A twelve-bar
// form, or changes that wander, have no progression of a phrase to compare.
bool wanders(const std::vector<int>& roots, std::pair<size_t, size_t> r, const Phrase& ph);

// How far two sections play the same progression: bar by bar from their
// starts, or from starts up to a bar apart where a boundary fell off the bar
// line, the fraction of the bars whose root is known in both that have the
// same root. Chords passing within a bar leave its root alone; a progression
// that shares half its chords with the other at some offset still has other
// roots bar by bar. Nothing where the chords cannot tell.
std::optional<float> progression_agreement(const std::vector<int>& roots, std::pair<size_t, size_t> a,
                                           std::pair<size_t, size_t> b, const Phrase& ph);

// Where a bar flares up and the phrase from it plays other chords than the
// phrase before, a section starts: two features that seldom change together
// by chance. Sections of a phrase each (verse, chorus, verse ...) then also
// start where the section before the flare comes back a phrase on, or where
// the flared section was heard a phrase before the one before (half its bars
// read alike: a chord read wrong in each copy leaves that); a flare in a
// longer section starts nothing more. `held` are the roots held bar by bar.
std::vector<size_t> flared_changes(const std::vector<int>& held, const std::vector<size_t>& flared, const Phrase& ph);

// The phrase crashes mark: where every two crashes in a row stand twice a
// section of five to eight bars apart (verse and chorus of six bars, a
// crash at each chorus), that section; else the phrase of four bars.
Phrase crash_phrase(const std::vector<size_t>& flared, const Phrase& ph);

// A fill or a pick-up leading into a section, or a bar of the old sound
// under the new chords, moves the sound's change a bar or two off the bar
// line where the section comes in. Where the chords change bar by bar a
// bar or more of a phrase more clearly on another bar line up to two bars
// away, between two progressions that each go round a phrase, the section
// starts there; a twelve-bar form, whose phrases differ as often as not,
// has no such bar line.
float chord_entrance(float t, std::span<const float> grid, std::span<const float> downbeats,
                     const std::vector<int>& held, const ChordChange& by_bar, const Phrase& ph);

// A twelve-bar form (a blues chorus) played round in one sound: its last
// four bars turn round on other chords and read as a section of their own,
// eight bars and four over and over (A B A B). Where a run of sections that
// sound alike spans twelve bars and the next as many sections repeat its
// letters and its chords bar by bar, the run is one section going round.
// Sections of a song take four, eight or sixteen bars each; twelve bars of
// verse and chorus in one sound and the same chords each time round is such
// a form too.
void twelve_bar_round(std::vector<size_t>& cluster, const std::vector<float>& bounds,
                      const std::vector<std::pair<size_t, size_t>>& ranges, const std::vector<float>& self,
                      const std::vector<int>& held, float bar, const CellFeatures& f, const CancelFlag& cancel);

// A part of a tune (a strain of a march, a fiddle tune's part) takes sixteen
// bars whose chords do not go round a phrase, and is played again whole:
// its halves differ, and a chord change between them, or the sound settling
// on the chords, is no boundary. (Eight bars would take in a verse and a
// chorus of four bars each, played in turn.) A stretch of such parts played
// again and again, in cells: copies of `len` from `start` to `end`.
struct Repeat {
  long start = 0, end = 0, len = 0;
};

// The agreement at and above which two parts play the same progression:
// parts of a tune share their cadences.
constexpr float kSamePart = 0.9f;

std::vector<Repeat> repeated_parts(const std::vector<int>& held, std::span<const float> grid,
                                   std::span<const float> downbeats, const Phrase& ph);

}  // namespace analyzer::sections
