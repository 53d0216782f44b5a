// Every stock device through the harness, one row each.
#include <cctype>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "dsp/catalog.h"
#include "dsp/device_rows.h"

namespace devices_test {

// Runs each row of the device table through seven harness checks, one test per check, with the row
// as the test parameter. A separate test compares the table with the catalogue, so a built-in
// device without a row, or an id listed twice, fails.
class DeviceRows : public ::testing::TestWithParam<devharness::Row> {};

TEST_P(DeviceRows, Rates) { EXPECT_TRUE(devharness::check_rates(GetParam())); }
TEST_P(DeviceRows, NoAllocation) { EXPECT_TRUE(devharness::check_no_allocation(GetParam())); }
TEST_P(DeviceRows, NonFinite) { EXPECT_TRUE(devharness::check_non_finite(GetParam())); }
TEST_P(DeviceRows, UnequalChannels) { EXPECT_TRUE(devharness::check_unequal_channels(GetParam())); }
TEST_P(DeviceRows, ResetSilence) { EXPECT_TRUE(devharness::check_reset_silence(GetParam())); }
TEST_P(DeviceRows, FreshEquivalence) { EXPECT_TRUE(devharness::check_fresh_equivalence(GetParam())); }
TEST_P(DeviceRows, Latency) { EXPECT_TRUE(devharness::check_latency(GetParam())); }

// GoogleTest accepts only letters, digits and underscores in a parameter name, so zelvo.eq becomes
// zelvo_eq. Ids differing only in punctuation would clash.
std::string row_name(const ::testing::TestParamInfo<devharness::Row>& info) {
  std::string s = info.param.id;
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(Stock, DeviceRows, ::testing::ValuesIn(device_rows::all_rows()), row_name);

// Rows for ids that are not built in do not fail this test.
TEST(DeviceTable, HasARowForEveryBuiltInDevice) {
  std::set<std::string> ids;
  for (const auto& r : device_rows::all_rows()) EXPECT_TRUE(ids.insert(r.id).second) << "two rows for " << r.id;
  for (const auto& e : dsp::catalog::entries()) {
    if (e.built_in()) {
      EXPECT_TRUE(ids.count(std::string(e.id))) << "no harness row for " << e.id;
    }
  }
}

}  // namespace devices_test
