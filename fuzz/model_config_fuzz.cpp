// The model's config.ini: the INI reader and every typed lookup the runtime makes of it.

#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "libsieve/src/lib/config_values.h"
#include "libsieve/src/lib/ini_document.h"

namespace {

// Every result is dropped, so a missing key or malformed value passes quietly and only a crash or
// sanitizer report inside a lookup counts. A section's value() is read only after its ok().
void lookups(const sieve::IniDocument& doc) {
  const auto sv = sieve::require_section(doc, "sv");
  const auto net = sieve::require_section(doc, "sievenet");
  if (sv.ok()) {
    for (const char* key : {"sr", "fft_size", "hop_size", "nb_erb", "nb_sv", "min_nb_erb_freqs"})
      (void)sieve::require_u64(*sv.value(), "sv", key).ok();
    for (const char* key : {"norm_alpha", "norm_tau"})
      (void)sieve::require_f32(*sv.value(), "sv", key).ok();
  }
  // This lookup dereferences both sections, so both must be present; if one is missing, the
  // other's own lookups still run.
  if (sv.ok() && net.ok()) {
    for (const char* key : {"sv_order", "sv_lookahead"})
      (void)sieve::require_u64_either(*sv.value(), "sv", *net.value(), "sievenet", key).ok();
  }
  if (net.ok()) {
    for (const char* key : {"conv_lookahead", "conv_ch"})
      (void)sieve::require_u64(*net.value(), "sievenet", key).ok();
  }
  if (const auto train = sieve::require_section(doc, "train"); train.ok())
    (void)sieve::require_text(*train.value(), "train", "model").ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Borrows the input bytes, which carry no terminator, so a reader must stop at size.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto doc = sieve::IniDocument::parse(text);
  if (doc.ok()) lookups(doc.value());
  // The value readers on their own, over the whole text.
  if (sieve::parse_u64(text).ok()) {
    // Drops at most one sign: "+42" leaves "42", while an accepted "+" (leaving nothing) or "++1"
    // (leaving "+1") would fail the check.
    const std::string_view digits = text.substr(!text.empty() && text[0] == '+' ? 1 : 0);
    SORVEX_FUZZ_CHECK(!digits.empty() && digits.find_first_not_of("0123456789") == digits.npos);
  }
  (void)sieve::parse_f32(text).ok();
  return 0;
}
