#pragma once
// A growable byte buffer for state: values are appended in host byte order (little-endian on
// x86-64) and read back at a position.

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace iplug {

class IByteChunk {
 public:
  // Appends size bytes; returns the new size, or 0 when memory ran out.
  int PutBytes(const void* data, int size) {
    if (size < 0) return 0;
    try {
      const size_t end = mBytes.size();
      mBytes.resize(end + static_cast<size_t>(size));
      if (size > 0) std::memcpy(mBytes.data() + end, data, static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
      return 0;
    }
    return Size();
  }

  // Reads size bytes at startPos; returns the position after them, or -1 when they do not fit.
  int GetBytes(void* out, int size, int startPos) const {
    if (startPos < 0 || size < 0 || startPos > Size() || size > Size() - startPos) return -1;
    if (size > 0) std::memcpy(out, mBytes.data() + startPos, size);
    return startPos + size;
  }

  template <class T>
  int Put(const T* value) {
    return PutBytes(value, static_cast<int>(sizeof(T)));
  }

  template <class T>
  int Get(T* value, int startPos) const {
    return GetBytes(value, static_cast<int>(sizeof(T)), startPos);
  }

  int Size() const { return static_cast<int>(mBytes.size()); }
  void Resize(int size) { mBytes.resize(size > 0 ? size : 0); }
  void Clear() { mBytes.clear(); }
  uint8_t* GetData() { return mBytes.data(); }
  const uint8_t* GetData() const { return mBytes.data(); }

 private:
  std::vector<uint8_t> mBytes;
};

}  // namespace iplug
