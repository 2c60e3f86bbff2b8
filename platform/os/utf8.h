#pragma once
// One step of strict UTF-8 decoding, shared by every check and clean-up of UTF-8 text in the
// plug-in (paths from the host or the user, dialog answers, texts to draw). A pure function,
// callable from any thread.
//
// Well-formed means: no overlong form, no surrogate (U+D800 to U+DFFF), nothing above U+10FFFF
// and no sequence cut short.

#include <cstddef>

namespace sorvex::os {

// The length (1 to 4) of the well-formed sequence that starts at p, of which at most `avail`
// bytes (at least 1) may be read. 0 when it is not well-formed; then *badLength, when given,
// is the number of bytes that belong to the bad sequence: its lead and the continuation bytes
// that followed it when the sequence was cut, else the lead alone.
inline size_t utf8SequenceLength(const unsigned char* p, size_t avail, size_t* badLength = nullptr) {
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  size_t len = 0;
  unsigned cp = 0;
  unsigned min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    if (badLength) *badLength = 1;
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (k >= avail || (p[k] & 0xC0) != 0x80) {
      if (badLength) *badLength = k;
      return 0;
    }
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    if (badLength) *badLength = 1;
    return 0;
  }
  return len;
}

// Whether the n bytes at p are well-formed UTF-8 throughout.
inline bool isWellFormedUtf8(const char* p, size_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n;) {
    const size_t len = utf8SequenceLength(s + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace sorvex::os
