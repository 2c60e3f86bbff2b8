#pragma once
// Typed reading of the model configuration: unsigned decimal integers (digits with an
// optional leading "+") and 32-bit reals, looked up by section and key.

#include <cstdint>
#include <string>
#include <string_view>

#include "libsieve/src/lib/ini_document.h"
#include "libsieve/src/lib/result.h"

namespace sieve {

Result<uint64_t> parse_u64(std::string_view text);
Result<float> parse_f32(std::string_view text);

// Required section.
Result<const IniSection*> require_section(const IniDocument& doc, std::string_view name);

// Required keys; the error names the key and its section.
Result<uint64_t> require_u64(const IniSection& section, std::string_view section_name,
                             std::string_view key);
Result<float> require_f32(const IniSection& section, std::string_view section_name,
                          std::string_view key);
Result<std::string> require_text(const IniSection& section, std::string_view section_name,
                                 std::string_view key);

// A key looked up in `first` and, only when absent there, in `second`.
Result<uint64_t> require_u64_either(const IniSection& first, std::string_view first_name,
                                    const IniSection& second, std::string_view second_name,
                                    std::string_view key);

}  // namespace sieve
