// The plug-in's state chunk, saved with host projects (offsets from where the plug-in's part
// begins, little-endian, no padding):
//   0    77 x f64  parameters 0-76 in index order, as stored (continuous values unrounded)
//   616  i32       L, the length in bytes of the music path
//   620  L bytes   the music path in UTF-8, no terminator
// The older form is 76 x f64 (parameters 0-75) and nothing else. The framework follows the
// chunk with its 4-byte bypass word and hands the whole stream back to UnserializeState.

#include <algorithm>
#include <cstring>

#include "plugin/sorvex_plugin.h"

namespace sorvex {

namespace {

constexpr int kOlderValues = 76;
constexpr int kOlderBytes = kOlderValues * static_cast<int>(sizeof(double));  // 608
constexpr int kBypassWordBytes = 4;

}  // namespace

bool SorvexIntegratedPOC::SerializeState(iplug::IByteChunk& chunk) const {
  if (!SerializeParams(chunk)) return false;
  const std::string path = mChain.bridge().currentPath();
  const int32_t length = static_cast<int32_t>(strnlen(path.c_str(), path.size()));
  return chunk.Put(&length) != 0 && (length == 0 || chunk.PutBytes(path.data(), length) != 0);
}

int SorvexIntegratedPOC::UnserializeState(const iplug::IByteChunk& chunk, int startPos) {
  const int64_t remaining = static_cast<int64_t>(chunk.Size()) - startPos;
  // The older form, alone or followed by the framework's bypass word (as the host stream
  // delivers it): 76 values, De-music off, the music path left as it is.
  if (startPos >= 0 && (remaining == kOlderBytes || remaining == kOlderBytes + kBypassWordBytes)) {
    int pos = startPos;
    for (int i = 0; i < kOlderValues; ++i) {
      double v = 0.0;
      pos = chunk.Get(&v, pos);
      GetParam(i)->Set(GetParam(i)->SnapToStep(v));
    }
    GetParam(kDemusicParam)->Set(0.0);
    OnParamReset(iplug::kPresetRecall);
    return startPos + kOlderBytes;
  }

  const int pos = UnserializeParams(chunk, startPos);
  if (pos < 0) return pos;
  int32_t length = 0;
  if (chunk.Get(&length, pos) < 0) return pos;  // values only: the path is not touched
  const int64_t afterLength = static_cast<int64_t>(pos) + 4;
  // A negative length says nothing about a path: nothing past the length field is read.
  if (length < 0) return static_cast<int>(afterLength);
  const int64_t end = afterLength + length;
  std::string path;
  if (length >= 1 && end <= chunk.Size()) {
    const char* bytes = reinterpret_cast<const char*>(chunk.GetData()) + afterLength;
    path.assign(bytes, strnlen(bytes, static_cast<size_t>(length)));
  }
  // An empty path keeps the bridge's stem and path; another one is requested.
  mChain.bridge().setMusicFile(path);
  return static_cast<int>(std::min<int64_t>(end, chunk.Size()));
}

}  // namespace sorvex
