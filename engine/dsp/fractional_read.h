#pragma once
// Reading a circular delay line between its samples, by linear interpolation.
//
// Threads: a pure function of its arguments; allocates nothing. Invariant: every index it
// touches is below the line's size, whatever the position, because the whole part is taken
// modulo the size (a position a hair under the size can round up to it).

#include <cmath>
#include <cstddef>
#include <vector>

namespace sorvex::dsp {

// Where a fractional read falls: the two neighbouring indices and the weight of the later one.
// One position serves every line of the same size (both channels of a stereo delay).
struct FractionalPosition {
  size_t j = 0;
  size_t next = 0;
  float f = 0.0f;
};

// Where readFractional reads a line of n samples (n > 0).
inline FractionalPosition fractionalPosition(size_t n, double position) {
  const double size = static_cast<double>(n);
  while (position < 0.0) position += size;
  const double whole = std::floor(position);
  // The positions the stages read lie below the size (or a rounding at it), so the modulo,
  // a division, is taken only when it changes the index.
  size_t j = static_cast<size_t>(whole);
  if (j >= n) j %= n;
  return {j, j + 1 == n ? 0 : j + 1, static_cast<float>(position - whole)};
}

inline float readAt(const std::vector<float>& line, const FractionalPosition& p) {
  return (1.0f - p.f) * line[p.j] + p.f * line[p.next];
}

// With j = floor(position) and f = position - j: (1 - f) line[j] + f line[j + 1], both indices
// modulo the size. A negative position first has the size added until it is not negative.
// The line must not be empty.
inline float readFractional(const std::vector<float>& line, double position) {
  return readAt(line, fractionalPosition(line.size(), position));
}

}  // namespace sorvex::dsp
