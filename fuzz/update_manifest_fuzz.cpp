// The update check's response body (versao.json) as the worker reads it. A body is refused as a
// whole or read into a result whose version parses, whose download address is one the build
// allows and whose note is well-formed UTF-8 within its byte limit.

#include <cstdint>
#include <exception>
#include <string>

#include "plugin/update_check.h"
#include "fuzz/fuzz_support.h"
#include "platform/os/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  try {
    const sorvex::UpdateCheckResult r = sorvex::parseUpdateManifest(body, SORVEX_VERSION_TEXT);
    if (r.status == sorvex::kUpdateNewVersion || r.status == sorvex::kUpdateUpToDate) {
      SORVEX_FUZZ_CHECK(sorvex::parseVersion(r.version).has_value());
      SORVEX_FUZZ_CHECK(sorvex::isAllowedDownloadUrl(r.downloadUrl));
      SORVEX_FUZZ_CHECK(r.note.size() <= sorvex::kMaxUpdateNoteBytes);
      SORVEX_FUZZ_CHECK(sorvex::os::isWellFormedUtf8(r.note.data(), r.note.size()));
    }
  } catch (const std::exception&) {
    // The worker reports these as a failed check.
  }
  return 0;
}
