/*
 * Checks the first fourteen entries of the hit list, eight impacts and six tuned sub drops, after
 * rendering and finishing them: order, channels, roots and, for the drops, the pitch they land on.
 * Of the ten zaps behind them it checks just the first and last path.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "dsp/factory/hits.h"
#include "tests/dsp/factory/family.h"

namespace hit_list_test {

namespace hits = dsp::factory::hits;

TEST(FactoryHitList, TheImpactsAndSubDropsInTheirOrder) {
  const auto list = hits::specs();
  ASSERT_EQ(list.size(), 24u);
  std::vector<dsp::factory::library::Spec> head;
  for (std::size_t i = 0; i < 14; ++i) head.push_back(list[i]);
  const auto rendered = factorytest::render_all(head);
  factorytest::expect_family(head, rendered,
                             {{"fx/impact/cinematic-hit.wav", 2, {}},
                              {"fx/impact/thud.wav", 1, {}},
                              {"fx/impact/clap-impact.wav", 2, {}},
                              {"fx/impact/low-braam.wav", 2, 36},
                              {"fx/impact/dirty-boom.wav", 1, {}},
                              {"fx/impact/tom-impact.wav", 2, {}},
                              {"fx/impact/crash-impact.wav", 2, {}},
                              {"fx/impact/hall-kick.wav", 2, {}},
                              {"fx/sub-drop/drop-to-f1-long.wav", 1, 29},
                              {"fx/sub-drop/drop-to-g1-short.wav", 1, 31},
                              {"fx/sub-drop/drop-to-a1.wav", 1, 33},
                              {"fx/sub-drop/drop-to-c2-punchy.wav", 1, 36},
                              {"fx/sub-drop/drop-to-e1-distorted.wav", 1, 28},
                              {"fx/sub-drop/glide-drop-to-c2.wav", 1, 36}});
  EXPECT_EQ(list[14].path, "fx/zap/laser-down.wav");
  EXPECT_EQ(list[23].path, "fx/zap/ray-gun.wav");
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(list[i].kind, "impact");
  EXPECT_EQ(list[1].hpf_hz, 20.0f);
  EXPECT_EQ(list[4].hpf_hz, 20.0f);
  // Each tuned drop sits on its target once it has glided there.
  const float glides[] = {1.6f, 0.35f, 0.9f, 0.22f, 1.3f, 0.8f};
  // glides[k] belongs to list[8 + k], so a drop that is added or moved has to change both.
  for (std::size_t k = 0; k < 6; ++k) {
    const auto& s = list[8 + k];
    SCOPED_TRACE(s.path);
    EXPECT_EQ(s.kind, "sub-drop");
    EXPECT_EQ(s.hpf_hz, 18.0f);
    const auto& x = rendered[8 + k].raw[0];
    // The window opens 50 ms after the glide and lasts 14400 samples, 0.3 s. median_pitch ignores
    // the first 4800, so the median comes from the last 0.2 s.
    const std::size_t from = std::size_t((glides[k] + 0.05f) * 48000.0f);
    const float hz = factorytest::median_pitch(x, from, from + 14400, 30.0f, 300.0f);
    // Root 33 gives 440 · 2^(−3) = 55 Hz. The 1% allowed is about 17 cents, and the 0 returned
    // when no pitch is heard misses by 100%.
    const float target = 440.0f * std::pow(2.0f, (float(*s.root) - 69.0f) / 12.0f);
    EXPECT_LT(std::fabs(hz / target - 1.0f), 0.01f) << hz << " Hz against " << target;
  }
  EXPECT_EQ(rendered[8].raw[0].size(), 170400u);
}

}  // namespace hit_list_test
