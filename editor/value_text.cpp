/*
 * Converts parameter values to text and typed text to values, using std::to_chars and
 * std::from_chars, which do not consult the locale. Formatting narrows to float first, so digits a
 * double carries beyond f32 precision do not show. Typed text goes the other way in two stages:
 * parseTypedNumber yields a finite number or nothing, and typedValueForParam fits that number to a
 * parameter's range and step.
 */
#include "editor/value_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "params/param_table.h"

namespace sorvex {

namespace {

// v with the decimals; a value that rounds to zero reads 0, never -0 ("-0.0 dB" says nothing).
std::string fixed(float v, int decimals) {
  // FLT_MAX has 39 digits before the point, so with a sign, the point and the two decimals that
  // callers ask for at most, 64 characters are enough.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, decimals);
  std::string text(buf, r.ptr);
  // With one decimal -0.04 gives "-0.0" and loses its sign; "-0.1" holds a 1 and keeps it.
  if (!text.empty() && text[0] == '-' && text.find_first_not_of("-0.") == std::string::npos) {
    text.erase(0, 1);
  }
  return text;
}

const char* unitOf(int p) {
  switch (p) {
    case kTimbre: return " st";
    case kThreshold: case kMakeup: case kKnee: case kGateThreshold: case kLimitCeiling:
    case kEqLow: case kEqMid: case kEqHigh:
      return " dB";
    case kSidechainHz: case kLowCutHz: case kHighCutHz: return " Hz";
    case kAttack: case kRelease: case kHold: return " ms";
    case kExpandRatio: return "";
    default: return " %";
  }
}

}  // namespace

std::string formatParamValueWithUnit(int p, double v) {
  float f = static_cast<float>(v);
  if (p == kRatio) {
    const bool whole = std::fabs(f - std::round(f)) < 0.0001f;
    return fixed(f, whole ? 0 : 1) + ":1";
  }
  if (std::fabs(f) < 0.00001f) f = 0.f;
  // The range test must precede the table read; an id outside the table is shown without decimals.
  const double step = p >= 0 && p < kParamCount ? kParamTable[p].step : 1.0;
  const int decimals = p == kTimbre ? 2 : step >= 1.0 ? 0 : 1;
  return fixed(f, decimals) + unitOf(p);
}

std::string formatParamValue(double v) { return fixed(static_cast<float>(v), 1); }

std::string formatTypeInValue(double v) {
  char buf[64];
  const float f = static_cast<float>(v);
  // The shortest text that reads back as this f32 (a typed -37.2 opens as "-37.2", not as the
  // f32's "-37.200001"); one that would need nine digits is written with eight.
  auto r = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::general);
  const std::string_view shortest(buf, r.ptr);
  // The exponent is cut off so that its digits are not counted, and counting starts at the first
  // non-zero digit: "0.00123" has three.
  const std::string_view mantissa = shortest.substr(0, shortest.find('e'));
  const size_t first = mantissa.find_first_of("123456789");
  const auto digits = first == std::string_view::npos
                          ? 0
                          : std::count_if(mantissa.begin() + first, mantissa.end(),
                                          [](char c) { return c >= '0' && c <= '9'; });
  if (digits > 8) r = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::general, 8);
  return std::string(buf, r.ptr);
}

std::optional<double> parseTypedNumber(const std::string& text) {
  std::string t = text;
  std::replace(t.begin(), t.end(), ',', '.');
  const char* first = t.c_str();
  const char* last = first + t.size();
  while (first < last && (*first == ' ' || (*first >= '\t' && *first <= '\r'))) ++first;
  // The sign is read by hand because from_chars accepts a minus but not a plus.
  bool negative = false;
  if (first < last && (*first == '+' || *first == '-')) {
    negative = *first == '-';
    ++first;
  }
  // A second sign ("+-1", "--1") is no number.
  if (first < last && (*first == '+' || *first == '-')) return std::nullopt;
  double value = 0.0;
  const auto r = std::from_chars(first, last, value, std::chars_format::general);
  if (r.ec == std::errc::invalid_argument || r.ptr == first) return std::nullopt;
  // from_chars also reads "inf" and "nan", which the finite test turns away.
  if (r.ec == std::errc::result_out_of_range || !std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

std::optional<double> typedValueForParam(int p, const std::string& text) {
  if (p < 0 || p >= kParamCount) return std::nullopt;
  const std::optional<double> parsed = parseTypedNumber(text);
  if (!parsed) return std::nullopt;
  const ParamSpec& s = kParamTable[p];
  // Snapping can pass a bound that is no multiple of the step: with step 0.5 and maximum 1.3, 1.3
  // snaps to 1.5 and the second clamp brings it back.
  const double v = roundToStep(std::clamp(*parsed, s.minimum, s.maximum), s.step);
  return std::clamp(v, s.minimum, s.maximum);
}

}  // namespace sorvex
