/*
 * Converts between UTF-8 and the UTF-16 of the binary interface, into fixed buffers. Both
 * directions go one code point at a time, replace malformed input with U+FFFD, and truncate
 * without splitting a character.
 */
#include "platform/vst3/base.h"

namespace Steinberg {

// n counts units including the terminator and must be at least 1, because the terminator is
// written even for null or empty text.
void copyString16(char16* dst, const char* src, int n) {
  int out = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(src ? src : "");
  while (*s && out < n - 1) {
    uint32 cp = *s;
    int extra = 0;
    if (cp >= 0xF0) {
      cp &= 0x07;
      extra = 3;
    } else if (cp >= 0xE0) {
      cp &= 0x0F;
      extra = 2;
    } else if (cp >= 0xC0) {
      cp &= 0x1F;
      extra = 1;
    } else if (cp >= 0x80) {
      cp = 0xFFFD;  // stray continuation byte
    }
    ++s;
    for (int i = 0; i < extra; ++i) {
      // The terminating zero fails this test too, so a cut-off sequence cannot run past the end.
      // The offending byte is not consumed and starts the next character.
      if ((*s & 0xC0) != 0x80) {
        cp = 0xFFFD;
        break;
      }
      cp = (cp << 6) | (*s & 0x3F);
      ++s;
    }
    if (cp >= 0x10000) {
      if (out + 2 > n - 1) break;
      // U+1F3B5 leaves 0xF3B5 here, giving the pair 0xD83C, 0xDFB5.
      cp -= 0x10000;
      dst[out++] = static_cast<char16>(0xD800 + (cp >> 10));
      dst[out++] = static_cast<char16>(0xDC00 + (cp & 0x3FF));
    } else {
      dst[out++] = static_cast<char16>(cp);
    }
  }
  dst[out] = 0;
}

void toUtf8(const char16* src, int n, char* dst, int m) {
  int out = 0;
  for (int i = 0; src && i < n && src[i] && out < m - 1; ++i) {
    uint32 cp = src[i];
    // The bound on i + 1 keeps a high surrogate in the last slot from reading beyond src; it
    // becomes U+FFFD below.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n && src[i + 1] >= 0xDC00 && src[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    char buf[4];
    int len;
    if (cp < 0x80) {
      buf[0] = static_cast<char>(cp);
      len = 1;
    } else if (cp < 0x800) {
      buf[0] = static_cast<char>(0xC0 | (cp >> 6));
      buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
      len = 2;
    } else if (cp < 0x10000) {
      buf[0] = static_cast<char>(0xE0 | (cp >> 12));
      buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
      len = 3;
    } else {
      buf[0] = static_cast<char>(0xF0 | (cp >> 18));
      buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
      len = 4;
    }
    if (out + len > m - 1) break;
    for (int k = 0; k < len; ++k) dst[out++] = buf[k];
  }
  dst[out] = 0;
}

}  // namespace Steinberg
