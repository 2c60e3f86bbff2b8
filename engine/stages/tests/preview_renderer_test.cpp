// The preview renderer with its thread: a render equal to a fresh offline run of a dynamics
// stage and limiter over the same window, continuation, a request dropped by prepare, the
// window's limits and an empty history.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "engine/stages/preview_renderer.h"

namespace sorvex {
namespace {

// Waits until the renderer has finished `renders` renders since construction.
void waitForRenders(const PreviewRenderer& p, uint64_t renders) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (p.rendersDone() < renders && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(p.rendersDone(), renders);
}

// Takes the result, retrying while the editor's try-lock misses.
bool takeResult(PreviewRenderer& p, PreviewResult& out) {
  for (int k = 0; k < 1000; ++k) {
    if (p.take(out)) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// The frame the history holds at index n: a tone whose level steps up and down.
void frameAt(uint64_t n, float& L, float& R, float& refL, float& refR) {
  const float level = (n / 3000) % 2 ? 0.9f : 0.05f;
  L = level * std::sin(0.05f * n);
  R = level * std::cos(0.031f * n);
  refL = 0.5f * L;
  refR = 0.5f * R;
}

void appendFrames(PreviewRenderer& p, uint64_t from, uint64_t to) {
  for (uint64_t n = from; n < to; ++n) {
    float L, R, refL, refR;
    frameAt(n, L, R, refL, refR);
    p.append(L, R, refL, refR);
  }
  p.publishBlock();
}

DynamicsSettings leveling(float threshold) {
  DynamicsSettings s;
  s.threshold = threshold;
  s.ratio = 6.0f;
  s.knee = 3.0f;
  s.limitOn = true;
  s.limiterRun = true;
  s.limitCeiling = -3.0f;
  return s;
}

PreviewRequest request(const DynamicsSettings& s, double seconds = 1.0) {
  PreviewRequest r;
  r.settings = s;
  r.sampleRate = 48000.0;
  r.seconds = seconds;
  r.framesPerBin = 266;
  return r;
}

// The same window rendered offline by a fresh stage, as the renderer should have done it.
// With `from`, the window starts no earlier than that frame.
PreviewResult offline(const PreviewRequest& r, uint64_t published, uint64_t from = 0) {
  PreviewResult out;
  const uint64_t h = static_cast<uint64_t>(r.framesPerBin);
  const uint64_t end = published / h * h;
  const uint64_t shown = std::min<uint64_t>(static_cast<uint64_t>(r.seconds * r.sampleRate / h), 4096);
  const uint64_t start = std::max(end > shown * h ? end - shown * h : 0, from);
  auto stage = std::make_unique<DynamicsStage>();
  stage->prepare(r.sampleRate);
  stage->limiter().setCeiling(r.settings.limitCeiling);
  for (uint64_t i = start; i < end; ++i) {
    const size_t k = static_cast<size_t>((i / h) % PreviewResult::kBins);
    float L, R, refL, refR;
    frameAt(i, L, R, refL, refR);
    stage->process(L, R, refL, refR, r.settings);
    stage->limiter().process(L, R, refL, refR, StageControl{true, 0.0f, false});
    out.dryPeak[k] = std::max({out.dryPeak[k], std::fabs(refL), std::fabs(refR)});
    out.processedPeak[k] = std::max({out.processedPeak[k], std::fabs(L), std::fabs(R)});
    out.dryPower[k] += (refL * refL + refR * refR) * 0.5f / static_cast<float>(h);
    out.processedPower[k] += (L * L + R * R) * 0.5f / static_cast<float>(h);
  }
  out.binCount = published / h;
  return out;
}

void expectSameBins(const PreviewResult& a, const PreviewResult& b) {
  EXPECT_EQ(a.binCount, b.binCount);
  for (int k = 0; k < PreviewResult::kBins; ++k) {
    ASSERT_EQ(a.dryPeak[k], b.dryPeak[k]) << k;
    ASSERT_EQ(a.processedPeak[k], b.processedPeak[k]) << k;
    ASSERT_EQ(a.dryPower[k], b.dryPower[k]) << k;
    ASSERT_EQ(a.processedPower[k], b.processedPower[k]) << k;
  }
}

TEST(PreviewRenderer, AThresholdChangeRendersLikeAFreshOfflineRun) {
  auto p = std::make_unique<PreviewRenderer>();
  p->invalidate();  // as the chain's prepare does
  appendFrames(*p, 0, 70000);
  const PreviewRequest first = request(leveling(-20.0f));
  p->post(first);
  waitForRenders(*p, 1);
  PreviewResult a;
  ASSERT_TRUE(takeResult(*p, a));
  expectSameBins(a, offline(first, 70000));
  EXPECT_EQ(a.generation, p->generation());
  EXPECT_TRUE(equalDynamicsSettings(a.settings, first.settings));

  const PreviewRequest second = request(leveling(-30.0f));
  p->post(second);
  waitForRenders(*p, 2);
  PreviewResult b;
  ASSERT_TRUE(takeResult(*p, b));
  expectSameBins(b, offline(second, 70000));
  EXPECT_NE(a.processedPeak[100], b.processedPeak[100]);
  EXPECT_FALSE(p->take(b));  // taken once
}

TEST(PreviewRenderer, AnIdenticalRequestRendersNothingAndNewAudioOnlyTheNewFrames) {
  auto p = std::make_unique<PreviewRenderer>();
  appendFrames(*p, 0, 50000);
  const PreviewRequest r = request(leveling(-24.0f), 2.0);
  p->post(r);
  waitForRenders(*p, 1);
  PreviewResult a, b, c;
  ASSERT_TRUE(takeResult(*p, a));
  const uint64_t framesFirst = p->framesRendered();
  EXPECT_EQ(framesFirst, 50000u / 266 * 266);

  p->post(r);
  waitForRenders(*p, 2);
  ASSERT_TRUE(takeResult(*p, b));
  EXPECT_EQ(p->framesRendered(), framesFirst);  // nothing rendered the second time
  expectSameBins(a, b);

  appendFrames(*p, 50000, 60000);
  p->post(r);
  waitForRenders(*p, 3);
  ASSERT_TRUE(takeResult(*p, c));
  const uint64_t end = 60000u / 266 * 266;
  EXPECT_EQ(p->framesRendered(), end);  // continued from the previous end
  expectSameBins(c, offline(r, 60000));
}

TEST(PreviewRenderer, ARequestJustBeforePrepareIsNeverPublished) {
  auto p = std::make_unique<PreviewRenderer>();
  appendFrames(*p, 0, 400000);
  p->post(request(leveling(-20.0f), 8.0));
  p->invalidate();
  // Whether the renderer took the request before the invalidation or not, no result of it
  // may be taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  PreviewResult r;
  EXPECT_FALSE(p->take(r));

  // The next request renders from the new generation; the first result that can be taken is
  // its own, even while a render of the dropped one may still be running.
  appendFrames(*p, 0, 3000);
  p->post(request(leveling(-20.0f)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool taken = false;
  while (!(taken = p->take(r)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(taken);
  EXPECT_EQ(r.generation, p->generation());
  EXPECT_EQ(r.binCount, 3000u / 266);
}

TEST(PreviewRenderer, EmptyHistoryAndTheWindowsLimits) {
  auto p = std::make_unique<PreviewRenderer>();
  appendFrames(*p, 0, 200);  // less than one bin
  p->post(request(leveling(-20.0f)));
  waitForRenders(*p, 1);
  PreviewResult r;
  ASSERT_TRUE(takeResult(*p, r));
  EXPECT_EQ(r.binCount, 0u);
  for (int k = 0; k < PreviewResult::kBins; ++k) ASSERT_EQ(r.processedPeak[k], 0.0f);

  // 40 s at 48 kHz in bins of 100 frames asks for 19,200 bins; 4096 are rendered.
  appendFrames(*p, 200, 500000);
  PreviewRequest wide = request(leveling(-20.0f), 40.0);
  wide.framesPerBin = 100;
  p->post(wide);
  waitForRenders(*p, 2);
  ASSERT_TRUE(takeResult(*p, r));
  EXPECT_EQ(r.binCount, 5000u);
  EXPECT_EQ(p->framesRendered(), 4096u * 100u);
}

// Bins of more frames than the history holds in 4096 of them: the render starts no earlier
// than the oldest frame still held.
TEST(PreviewRenderer, AWindowLongerThanTheHistoryStartsAtItsOldestFrame) {
  auto p = std::make_unique<PreviewRenderer>();
  const uint64_t total = PreviewRenderer::kHistoryFrames + 100000;
  for (uint64_t n = 0; n < total; ++n) p->append(0.25f, 0.25f, 0.5f, 0.5f);
  p->publishBlock();
  PreviewRequest r = request(DynamicsSettings{}, 1e6);
  r.settings.levelerOff = true;
  r.framesPerBin = 2000;  // 4096 bins would be 8.2 M frames
  p->post(r);
  waitForRenders(*p, 1);
  PreviewResult out;
  ASSERT_TRUE(takeResult(*p, out));
  const uint64_t end = total / 2000 * 2000;
  const uint64_t oldest = total - (PreviewRenderer::kHistoryFrames - 1);
  const uint64_t start = (oldest + 1999) / 2000 * 2000;
  EXPECT_EQ(p->framesRendered(), end - start);
}

// With no request for a while (no editor), the history older than the newest
// kIdleKeptFrames frames is handed back: a later render starts at the first whole bin still
// held, as a fresh offline run over that part, and reads none of the frames handed back.
TEST(PreviewRenderer, AnIdleRendererHandsBackTheOldHistoryAndRendersWhatItHolds) {
  auto p = std::make_unique<PreviewRenderer>(0.05);
  const uint64_t published = 500000;
  appendFrames(*p, 0, published);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // idle: a few hand-back rounds
  const PreviewRequest r = request(leveling(-20.0f), 10.0);  // 1804 bins reach back further
  p->post(r);
  waitForRenders(*p, 1);
  PreviewResult out;
  ASSERT_TRUE(takeResult(*p, out));
  const uint64_t h = 266;
  const uint64_t held = (published - PreviewRenderer::kIdleKeptFrames + h - 1) / h * h;
  expectSameBins(out, offline(r, published, held));
  EXPECT_EQ(p->framesRendered(), published / h * h - held);
}

}  // namespace
}  // namespace sorvex
