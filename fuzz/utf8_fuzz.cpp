// The UTF-8 checks, against each other: the plug-in's strict decoder, the speech library's
// check of member paths and version.txt, and the JSON writer that refuses names it cannot
// serialise must agree on every byte string; and the update note's prefix cut keeps
// well-formed text well-formed.

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "plugin/update_check.h"
#include "fuzz/fuzz_support.h"
#include "libsieve/src/lib/model_archive.h"
#include "platform/os/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool plugin = sorvex::os::isWellFormedUtf8(text.data(), text.size());
  std::string why;
  const bool library = sieve::valid_utf8(text, &why);
  SORVEX_FUZZ_CHECK(plugin == library);
  SORVEX_FUZZ_CHECK(library == why.empty());
  bool serialised = true;
  try {
    (void)nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    serialised = false;
  }
  SORVEX_FUZZ_CHECK(serialised == plugin);
  for (size_t max : {size_t{0}, size_t{1}, size / 2, size_t{300}}) {
    const std::string prefix = sorvex::utf8Prefix(text, max);
    SORVEX_FUZZ_CHECK(prefix.size() <= max && text.compare(0, prefix.size(), prefix) == 0);
    if (plugin) {
      SORVEX_FUZZ_CHECK(sorvex::os::isWellFormedUtf8(prefix.data(), prefix.size()));
      SORVEX_FUZZ_CHECK(prefix.size() + 3 >= std::min(max, size));
    }
  }
  return 0;
}
