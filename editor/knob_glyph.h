#pragma once
// The picture at the centre of a full-size knob, chosen by the panel that places the knob.
//
// Threads: plain values.

namespace sorvex {

// What a full-size knob shows at its centre; the panel that places the knob chooses it.
struct KnobGlyph {
  enum class Art { kNone, kBars, kBitmap, kArches, kNote, kPath };
  Art art = Art::kNone;
  int index = 0;  // kBitmap: the repair bitmap (0 clear, 1 reverb, 2 clip); kPath: drawGlyph's
  static constexpr KnobGlyph none() { return {}; }
  static constexpr KnobGlyph bars() { return {Art::kBars, 0}; }
  static constexpr KnobGlyph bitmap(int i) { return {Art::kBitmap, i}; }
  static constexpr KnobGlyph arches() { return {Art::kArches, 0}; }
  static constexpr KnobGlyph note() { return {Art::kNote, 0}; }
  static constexpr KnobGlyph path(int n) { return {Art::kPath, n}; }
};

}  // namespace sorvex
