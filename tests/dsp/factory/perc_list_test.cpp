/*
 * Pins the percussion family's sound list: paths, their order, channel counts and root notes. A
 * table of expectations is built by position and handed to a shared helper along with the rendered
 * sounds. Adding or moving an entry therefore means updating both the path array and the index
 * tests below it.
 */
#include <gtest/gtest.h>

#include "dsp/factory/library.h"
#include "dsp/factory/perc.h"
#include "tests/dsp/factory/family.h"

namespace perc_list_test {

TEST(FactoryPercList, TwentySevenMonoHitsButThreeWithRoomReverb) {
  const auto list = dsp::factory::perc::specs();
  const char* paths[] = {"drums/rim/tight.wav",         "drums/rim/woody.wav",
                         "drums/rim/trap-click.wav",    "drums/shaker/short.wav",
                         "drums/shaker/long.wav",       "drums/shaker/soft.wav",
                         "drums/snap/finger.wav",       "drums/snap/tight-room.wav",
                         "drums/perc/tambourine.wav",   "drums/perc/conga-high.wav",
                         "drums/perc/conga-low.wav",    "drums/perc/bongo-high.wav",
                         "drums/perc/bongo-low.wav",    "drums/perc/cowbell-classic.wav",
                         "drums/perc/cowbell-phonk.wav", "drums/perc/clave.wav",
                         "drums/perc/woodblock.wav",    "drums/perc/log-drum.wav",
                         "drums/perc/agogo-high.wav",   "drums/perc/agogo-low.wav",
                         "drums/perc/timbale.wav",      "drums/perc/guiro.wav",
                         "drums/perc/water-drop.wav",   "drums/rim/sidestick.wav",
                         "drums/snap/dry.wav",          "drums/shaker/egg.wav",
                         "drums/perc/fm-blip.wav"};
  std::vector<factorytest::Expected> table;
  for (std::size_t i = 0; i < std::size(paths); ++i) {
    // Positions in the path array: 2 is trap-click, 6 is finger and 7 is tight-room.
    const bool stereo = i == 2 || i == 6 || i == 7;
    std::optional<std::uint8_t> root;
    // 14 is cowbell-phonk and 17 is log-drum; the other entries must have no root.
    if (i == 14) root = 72;
    if (i == 17) root = 48;
    table.push_back({paths[i], stereo ? 2u : 1u, root});
  }
  factorytest::expect_family(list, factorytest::render_all(list), table);
  for (const auto& s : list) {
    // Skips the 6 characters of "drums/" and takes the text up to the next slash:
    // "drums/rim/tight.wav" has that slash at 9, so 9 - 6 = 3 characters give "rim".
    const std::string folder = s.path.substr(6, s.path.find('/', 6) - 6);
    EXPECT_EQ(s.kind, folder) << s.path;
  }
}

}  // namespace perc_list_test
