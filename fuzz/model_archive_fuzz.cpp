// The model archive as sieve_create reads it: gzip, tar and the members within, held to their
// caps however large they claim or inflate to.

#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "libsieve/src/lib/model_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto archive = sieve::ModelArchive::from_bytes({data, size});
  if (archive.ok()) {
    for (const auto* network : {&archive->enc, &archive->erb_dec, &archive->sv_dec})
      SORVEX_FUZZ_CHECK(network->size() <= (size_t{64} << 20));
  } else {
    SORVEX_FUZZ_CHECK(!archive.error().text.empty());
  }
  return 0;
}
