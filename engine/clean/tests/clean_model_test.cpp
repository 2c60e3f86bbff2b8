// The Duvav Ezeve engine with the real enhancement library and small model archives.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "engine/clean/clean_engine.h"
#include "engine/clean/tests/engine_harness.h"

namespace {

using clean_test::Harness;

std::string fixture(const char* name) {
  return std::string(SORVEX_SOURCE_DIR) + "/libsieve/tests/fixtures/" + name;
}

std::unique_ptr<Harness> prepared(double fs, const std::string& model) {
  auto h = std::make_unique<Harness>([fs](int64_t k) { return clean_test::slow(k, fs); });
  h->engine->restart(fs, model, false);
  h->engine->setCleanup(true);
  h->engine->setWetAmount(1.0f);
  h->engine->setOffline(true);
  h->engine->start();
  return h;
}

// A model whose lsnr stays above the stage bounds passes its input through, 1440 samples
// late: the wet output lines up with the delayed dry pair to float rounding. A model whose
// lsnr stays below them gives the input scaled by the 36 dB attenuation limit, which shows
// that the wet signal is the library's and that the handles carry that limit.
TEST(CleanModelTest, LibraryOutputLinesUpWithTheDelayedDryPair) {
  struct Case {
    const char* archive;
    double fs;
    float gain;
    float tolerance;
  };
  const float limit = std::pow(10.0f, -36.0f / 20.0f);
  const Case cases[] = {{"lsnr_above.tar.gz", 48000, 1.0f, 2e-6f},
                        {"lsnr_above.tar.gz", 44100, 1.0f, 4e-6f},
                        {"lsnr_below.tar.gz", 48000, limit, 2e-6f},
                        {"lsnr_below.tar.gz", 44100, limit, 4e-6f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.archive << " at " << c.fs << " Hz");
    auto h = prepared(c.fs, fixture(c.archive));
    ASSERT_TRUE(h->waitReady(60000)) << "failed: " << h->engine->failed();
    h->feed(50);
    float worst = 0.0f;
    for (size_t k = h->frameStart(30); k < h->rec.size(); ++k) {
      worst = std::max(worst, std::fabs(h->rec.outL[k] - c.gain * h->rec.dryL[k]));
      worst = std::max(worst, std::fabs(h->rec.outR[k] - c.gain * h->rec.dryR[k]));
    }
    EXPECT_LE(worst, c.tolerance);
  }
}

// A file that is not a model archive: the library makes no handle, the stage stays dry.
TEST(CleanModelTest, UnreadableArchiveFails) {
  clean_test::TempModelFile garbage;
  auto h = prepared(48000, garbage.path());
  ASSERT_TRUE(h->waitFailed(60000));
  EXPECT_EQ(h->engine->failure(), port_clean_full::CleanFailure::kNotCreated);
  EXPECT_FALSE(h->engine->ready());
  h->feed(20);
  for (size_t k = 0; k < h->rec.size(); ++k) ASSERT_EQ(h->rec.outL[k], h->rec.dryL[k]);
}

}  // namespace
