#pragma once
// The texts of parameter values in the editor: the value with its unit under a knob or in a
// value box, the one-decimal text of the tone knob, the text a type-in starts with, and the
// number read back from a typed text. All of them use "." as the decimal separator and read
// "," as one too, whatever the process locale says.
//
// Threads: any; pure functions.

#include <optional>
#include <string>

namespace sorvex {

// The display text of value v of parameter p with its unit ("6:1", "8.0 ms", "0.25 st", "12 %").
std::string formatParamValueWithUnit(int p, double v);
// v as f32 with one decimal and no unit.
std::string formatParamValue(double v);
// The text a type-in starts with: v as f32 in the general format, with the fewest digits that
// read back as that f32 (so a value on its step shows as it was typed), at most 8 significant.
std::string formatTypeInValue(double v);
// The number at the start of a typed text, with "," read as ".": leading white space and a sign
// are allowed, anything after the number is ignored. None when no number starts the text or it
// is not finite.
std::optional<double> parseTypedNumber(const std::string& text);
// A typed text as a value of parameter p: parsed, clamped to p's range, snapped to the nearest
// multiple of its step (halves away from zero; the double nearest the decimal) and clamped
// again. None when it does not parse.
std::optional<double> typedValueForParam(int p, const std::string& text);

}  // namespace sorvex
