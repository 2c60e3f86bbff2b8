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

// With j = floor(position) and f = position - j: (1 - f) line[j] + f line[j + 1], both indices
// modulo the size. A negative position first has the size added until it is not negative.
// The line must not be empty.
inline float readFractional(const std::vector<float>& line, double position) {
  const size_t n = line.size();
  const double size = static_cast<double>(n);
  while (position < 0.0) position += size;
  const double whole = std::floor(position);
  // The positions the stages read lie below the size (or a rounding at it), so the modulo,
  // a division, is taken only when it changes the index.
  size_t j = static_cast<size_t>(whole);
  if (j >= n) j %= n;
  const size_t next = j + 1 == n ? 0 : j + 1;
  const float f = static_cast<float>(position - whole);
  return (1.0f - f) * line[j] + f * line[next];
}

}  // namespace sorvex::dsp
