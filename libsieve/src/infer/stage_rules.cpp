// Rules of the runtime's settings that need no network: the stage decision per local SNR, the
// attenuation limit, the post-filter strength and the feature-normalisation factor.
#include <cmath>

#include "libsieve/src/infer/network_runtime.h"
#include "libsieve/src/logging/log.h"

namespace sieve {

StageDecision decide_stages(float lsnr, float min_lsnr_db, float max_lsnr_stage1_db,
                            float max_lsnr_stage2_db) {
  StageDecision d;
  // Both bounds are tested in negated form, so a NaN fails each comparison and gets both stages.
  // With bounds -15, 35 and 30, an lsnr of 32 gets stage 1 only.
  d.stage1 = !(lsnr < min_lsnr_db) && !(lsnr > max_lsnr_stage1_db);
  d.stage2 = d.stage1 && !(lsnr > max_lsnr_stage2_db);
  // With the same bounds, -20 sets this flag, while 40 skips both stages and leaves it false.
  d.zero_gains = !d.stage1 && lsnr < min_lsnr_db;
  return d;
}

std::optional<float> atten_lim_factor(float db) {
  const float x = std::fabs(db);
  if (x >= 100.0f) return std::nullopt;
  if (x < 0.01f) return 1.0f;
  // A limit of 20 or -20 gives 0.1.
  return std::pow(10.0f, -x / 20.0f);
}

PostFilterSetting post_filter_setting(float beta) {
  PostFilterSetting s;
  if (!(beta >= 0.0f)) {  // negative or NaN
    s.refused = true;
    return s;
  }
  s.beta = beta;
  s.on = beta > 0.0f;
  return s;
}

Result<float> norm_alpha_from_tau(uint64_t sr, uint64_t hop_size, float tau) {
  if (sr == 0) return Error{"norm_alpha_from_tau needs a sample rate"};
  const float dt = static_cast<float>(hop_size) / static_cast<float>(sr);
  const float a = std::exp(-dt / tau);
  // The negated test also refuses a NaN, besides a zero hop (factor 1) and a negative tau (factor
  // above 1).
  if (!(a < 1.0f)) {
    return Error{"norm_tau " + logging::format_float(tau) +
                 " gives no normalisation factor below 1"};
  }
  float scale = 1000.0f;
  // At 48000 Hz with a hop of 480, tau 1 gives 0.99005 and returns 0.99 at once; tau 30 gives
  // 0.99967, which rounds to 1 at three decimals and returns 0.9997 at four.
  for (int p = 3; p <= 10; ++p, scale *= 10.0f) {
    const float r = std::round(a * scale) / scale;
    if (r < 1.0f) return r;
  }
  return Error{"norm_tau " + logging::format_float(tau) +
               " gives no normalisation factor below 1"};
}

}  // namespace sieve
