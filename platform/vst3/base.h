#pragma once
// Basic types of the VST3 binary interface on Linux x86-64, the 16-byte interface and class ids,
// result codes and FUnknown, the root of every interface.
//
// Every interface is a class of pure virtual functions without data and without a virtual
// destructor, so that its vtable holds exactly the interface's slots in declaration order.

#include <cstdint>
#include <cstring>

namespace Steinberg {

using int8 = char;
using uint8 = unsigned char;
using int16 = int16_t;
using uint16 = uint16_t;
using int32 = int32_t;
using uint32 = uint32_t;
using int64 = int64_t;
using uint64 = uint64_t;
using TSize = int64;
using tresult = int32;
using TBool = uint8;
using char8 = char;
using char16 = char16_t;
using TChar = char16;
using FIDString = const char8*;
using CString = const char8*;
using String128 = TChar[128];
using TUID = char[16];

// Result codes (Linux values: small integers, success is 0).
enum : tresult {
  kNoInterface = -1,
  kResultOk = 0,
  kResultTrue = 0,
  kResultFalse = 1,
  kInvalidArgument = 2,
  kNotImplemented = 3,
  kInternalError = 4,
  kNotInitialized = 5,
  kOutOfMemory = 6,
};

// A 16-byte id, built from the four 32-bit words it is written as. On Linux every word is stored
// big-endian, words in order, so the bytes read like the 32 hex digits of the words.
struct FUID {
  char data[16];

  static constexpr FUID fromWords(uint32 l1, uint32 l2, uint32 l3, uint32 l4) {
    FUID id{};
    const uint32 words[4] = {l1, l2, l3, l4};
    for (int w = 0; w < 4; ++w) {
      for (int b = 0; b < 4; ++b) {
        id.data[w * 4 + b] = static_cast<char>((words[w] >> (24 - 8 * b)) & 0xFF);
      }
    }
    return id;
  }

  bool equals(const char* other) const { return other && std::memcmp(data, other, 16) == 0; }

  // 32 upper-case hex digits of the bytes in memory order; out must hold 33 chars.
  void toString(char* out) const {
    static const char* hex = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
      const auto byte = static_cast<unsigned char>(data[i]);
      out[2 * i] = hex[byte >> 4];
      out[2 * i + 1] = hex[byte & 0xF];
    }
    out[32] = '\0';
  }
};

// Declares the static id of an interface.
#define SORVEX_VST3_IID(l1, l2, l3, l4) \
  static constexpr ::Steinberg::FUID iid = ::Steinberg::FUID::fromWords(l1, l2, l3, l4)

class FUnknown {
 public:
  virtual tresult queryInterface(const TUID iid, void** obj) = 0;
  virtual uint32 addRef() = 0;
  virtual uint32 release() = 0;
  SORVEX_VST3_IID(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
};

// One step of a queryInterface: when iid is T's, hands out self as a T with one more reference.
template <class T>
bool answerInterface(const TUID iid, void** obj, T* self) {
  if (!T::iid.equals(iid)) return false;
  self->addRef();
  *obj = self;
  return true;
}

// Copies an 8-bit string into a fixed buffer of n chars, always terminated.
inline void copyString8(char8* dst, const char* src, int n) {
  int i = 0;
  for (; src && src[i] && i < n - 1; ++i) dst[i] = src[i];
  dst[i] = 0;
}

// Copies UTF-8 text into a fixed UTF-16 buffer of n code units, always terminated.
void copyString16(char16* dst, const char* src, int n);

// Converts a terminated UTF-16 text (at most n code units read) to UTF-8 into dst of size m.
void toUtf8(const char16* src, int n, char* dst, int m);

}  // namespace Steinberg
