// A unit whose level the host asks to match to its own partials at the join, when the host's frame
// there has no partials (its voice frames are silent, a data file cut or damaged): the level cannot be
// measured, and the unit must not sound at its recorded level, far above the silent voice, but stay
// silent until a measurement succeeds.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kliv/kliv_audio_fixture.h"

namespace kliv_test {
namespace {

class KlivUnmatchedLevel : public FixtureDatabaseTest {};

// The host's partials at the join: harmonics of 220 Hz falling 6 dB an octave.
struct HostPartials {
  explicit HostPartials(int n = 40, float baseHz = 220.0f) {
    for (int k = 0; k < n; ++k) {
      hz.push_back(baseHz * static_cast<float>(k + 1));
      db.push_back(-20.0f - 20.0f * std::log10(static_cast<float>(k + 1)));
    }
  }
  int Count() const { return static_cast<int>(hz.size()); }
  std::vector<float> hz, db;
};

// The largest magnitude of the unit's first `blocks` blocks (or until it ends).
float UnitPeak(AudioUnit& unit, int blocks) {
  std::vector<float> out(256);
  float peak = 0.0f;
  for (int b = 0; b < blocks; ++b) {
    if (unit.Frame(out.data()) != 0) break;
    for (float v : out) peak = std::max(peak, std::fabs(v));
  }
  return peak;
}

TEST_F(KlivUnmatchedLevel, WithoutPartialsAtTheJoinTheUnitIsSilent) {
  const HostPartials host;
  // Sounds only above the 5 kHz the level is measured below: no power to match either.
  const HostPartials high(4, 6000.0f);
  struct Case {
    const char* name;
    int count;
    const float* hz;
    const float* db;
  };
  const Case cases[] = {
      {"no partials", 0, host.hz.data(), host.db.data()},
      {"null arrays", host.Count(), nullptr, nullptr},
      {"partials above the measured band only", high.Count(), high.hz.data(), high.db.data()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioUnit unit(db, 0, LabelPath({"soft"}), "a", 1.0f, Target::kSteady, -1200.0f);
    ASSERT_TRUE(unit.loaded && unit.configured);
    float gain = 7.0f, cents = 7.0f;
    EXPECT_EQ(kvrna_compute_gain_and_f0(c.count, c.hz, c.db, host.Count(), host.hz.data(), host.db.data(), &gain,
                                        &cents, unit.handle),
              1);
    // Nothing written for a failed measurement.
    EXPECT_EQ(gain, 7.0f);
    EXPECT_EQ(cents, 7.0f);
    EXPECT_EQ(UnitPeak(unit, 200), 0.0f);
  }
}

// The same unit sounds where it was never measured (a host that does not match levels) and where the
// measurement succeeded, also after one that failed.
TEST_F(KlivUnmatchedLevel, AMeasuredOrUnmeasuredUnitSounds) {
  const HostPartials host;
  {
    AudioUnit unit(db, 0, LabelPath({"soft"}), "a", 1.0f, Target::kSteady, -1200.0f);
    ASSERT_TRUE(unit.loaded && unit.configured);
    EXPECT_GT(UnitPeak(unit, 200), 100.0f);
  }
  {
    AudioUnit unit(db, 0, LabelPath({"soft"}), "a", 1.0f, Target::kSteady, -1200.0f);
    ASSERT_TRUE(unit.loaded && unit.configured);
    EXPECT_EQ(kvrna_compute_gain_and_f0(0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, unit.handle), 1);
    EXPECT_EQ(kvrna_compute_gain_and_f0(host.Count(), host.hz.data(), host.db.data(), host.Count(), host.hz.data(),
                                        host.db.data(), nullptr, nullptr, unit.handle),
              0);
    EXPECT_GT(UnitPeak(unit, 200), 100.0f);
  }
}

}  // namespace
}  // namespace kliv_test
