/*
 * Turns parameter values between plain, normalised and text forms. An Init call sets range, step
 * and flags first, since every conversion reads them. Host values pass through FromNormalized,
 * which constrains and then snaps them; typed text passes through Constrain alone. The current
 * value is the one atomic member, so the rest must not change while other threads read.
 */
#include "platform/iplug/iparam.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace iplug {

void IParam::InitBool(const char* name, bool defaultValue, const char* label, int flags,
                      const char* group, const char* offText, const char* onText) {
  mType = kTypeBool;
  mName = name ? name : "";
  mLabel = label ? label : "";
  mGroup = group ? group : "";
  mOffText = offText ? offText : "off";
  mOnText = onText ? onText : "on";
  mMin = 0.0;
  mMax = 1.0;
  mStep = 1.0;
  mDefault = defaultValue ? 1.0 : 0.0;
  // This flag makes Constrain round, so with minimum 0 and step 1 a value of 0.5 becomes 1.
  mFlags = flags | kFlagStepped;
  mDisplayPrecision = 0;
  mValue.store(mDefault);
}

void IParam::InitDouble(const char* name, double defaultVal, double minVal, double maxVal,
                        double step, const char* label, int flags, const char* group,
                        const ShapeLinear&, const char* customUnit) {
  mType = kTypeDouble;
  mName = name ? name : "";
  mLabel = (customUnit && *customUnit) ? customUnit : (label ? label : "");
  mGroup = group ? group : "";
  // Reversed bounds are swapped because std::clamp requires low <= high.
  mMin = std::min(minVal, maxVal);
  mMax = std::max(minVal, maxVal);
  mStep = step > 0.0 ? step : 0.0;
  mFlags = flags;
  // As many decimals as the step needs (0.1 -> 1, 0.01 -> 2, 1 -> 0).
  mDisplayPrecision = 0;
  if (mStep > 0.0) {
    double s = mStep;
    // The tolerance absorbs binary error; 0.25 goes 2.5, 25 and gives two decimals.
    while (mDisplayPrecision < 6 && std::fabs(s - std::round(s)) > 1e-9) {
      s *= 10.0;
      ++mDisplayPrecision;
    }
  }
  mDefault = std::clamp(defaultVal, mMin, mMax);
  mValue.store(mDefault);
}

double IParam::Constrain(double v) const {
  // A NaN would pass through std::clamp unchanged.
  if (std::isnan(v)) return mDefault;
  // Steps count from the minimum and may overshoot: range 0 to 1, step 0.6, turns 1 into 1.2,
  // which the clamp returns to 1.
  if (GetStepped() && mStep > 0.0) v = mMin + std::round((v - mMin) / mStep) * mStep;
  return std::clamp(v, mMin, mMax);
}

void IParam::Set(double v) { mValue.store(Constrain(v), std::memory_order_relaxed); }

double IParam::ToNormalized(double v) const {
  const double range = mMax - mMin;
  if (range <= 0.0 || std::isnan(v)) return 0.0;
  return std::clamp((v - mMin) / range, 0.0, 1.0);
}

double IParam::FromNormalized(double n) const {
  if (std::isnan(n)) return mDefault;
  n = std::clamp(n, 0.0, 1.0);
  return SnapToStep(Constrain(mMin + n * (mMax - mMin)));
}

double IParam::SnapToStep(double v) const {
  const double tolerance = std::ldexp(mMax - mMin, -22);
  // With a step this fine, snapping would also move values deliberately set between steps.
  if (!(mStep > 0.0) || !std::isfinite(v) || tolerance >= 0.25 * mStep) return v;
  const double steps = std::round((v - mMin) / mStep);
  // A step of 1/k (0.1, 0.01) is taken as a division by k, which rounds the decimal exactly.
  const double k = std::round(1.0 / mStep);
  const bool decimal = k > 1.0 && std::fabs(k * mStep - 1.0) < 1e-12;
  // For minimum -60, step 0.1 and v near -37.2: k = 10, steps = 228, (-600 + 228) / 10 = -37.2.
  const double grid = decimal ? (std::round(mMin * k) + steps) / k : mMin + steps * mStep;
  if (std::fabs(v - grid) > tolerance) return v;
  return std::clamp(grid, mMin, mMax) + 0.0;  // + 0.0: a -0 step reads 0
}

std::string IParam::GetDisplay(double value, bool normalized) const {
  if (normalized) value = FromNormalized(value);
  if (mType == kTypeBool) return value >= 0.5 ? mOnText : mOffText;
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.*f", mDisplayPrecision, value);
  // At one decimal -0.04 prints as "-0.0", so it is printed again without the sign.
  if (std::strcmp(buf, "-0") == 0 || (buf[0] == '-' && std::strtod(buf, nullptr) == 0.0)) {
    std::snprintf(buf, sizeof(buf), "%.*f", mDisplayPrecision, 0.0);
  }
  return buf;
}

bool IParam::StringToValue(const char* text, double& value) const {
  if (!text) return false;
  while (*text == ' ') ++text;
  if (mType == kTypeBool) {
    if (mOnText == text) {
      value = 1.0;
      return true;
    }
    if (mOffText == text) {
      value = 0.0;
      return true;
    }
  }
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // Trailing text is accepted, so "-6 dB" reads as -6; on failure value stays untouched.
  if (end == text || !std::isfinite(v)) return false;
  value = Constrain(v);
  return true;
}

}  // namespace iplug
