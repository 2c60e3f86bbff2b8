/*
 * Turns configuration text into checked numbers and strings, reporting failures as error values
 * that callers pass on. The two parsers accept a text only if it is a number from end to end, and
 * quote it in their errors. The lookups fetch a key from a section, hand its text to a parser and
 * wrap a parse error with the key and section names, so a message leads back to the entry at
 * fault. Nothing here keeps state between calls.
 */
#include "libsieve/src/lib/config_values.h"

#include <charconv>

namespace sieve {

Result<uint64_t> parse_u64(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars takes no leading plus, so one is removed here; a second one fails the digit
  // check below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Error{"invalid digit found in string: \"" + std::string(text) + "\""};
  uint64_t value = 0;
  // Checking every character before converting means that an overlong text with a stray letter is
  // reported as an invalid digit, not as too large.
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return Error{"invalid digit found in string: \"" + std::string(text) + "\""};
    }
  }
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    return Error{"number too large to fit in target type: \"" + std::string(text) + "\""};
  }
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
    return Error{"invalid digit found in string: \"" + std::string(text) + "\""};
  }
  return value;
}

Result<float> parse_f32(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars accepts a minus but no plus. Without the
  // check that follows, "--5" would reach it as "-5" and come out as 5.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // A second sign or surrounding spaces are not a number.
  if (body.empty() || body.front() == '+' || body.front() == '-') {
    return Error{"invalid float literal: \"" + std::string(text) + "\""};
  }
  float value = 0.0f;
  auto res = std::from_chars(body.data(), body.data() + body.size(), value,
                             std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Out of range reads as infinity or zero, as decimal-to-float conversion rounds.
    return Error{"invalid float literal: \"" + std::string(text) + "\""};
  }
  // Conversion stops at the first character that does not fit, so "1.5dB" yields 1.5 with the
  // pointer at "d"; comparing it with the end refuses such trailing text.
  if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return Error{"invalid float literal: \"" + std::string(text) + "\""};
  }
  return negative ? -value : value;
}

Result<const IniSection*> require_section(const IniDocument& doc, std::string_view name) {
  const IniSection* s = doc.section(name);
  // A success therefore never carries a null pointer, and callers can dereference it without a
  // test of their own.
  if (s == nullptr) return Error{"Missing section [" + std::string(name) + "] in config.ini"};
  return s;
}

namespace {
Error missing_key(std::string_view section, std::string_view key) {
  return Error{"Missing key " + std::string(key) + " in section [" + std::string(section) +
               "] of config.ini"};
}
// Keeps the parser's own message at the end, so the offending text stays visible after the key and
// section.
Error bad_value(std::string_view section, std::string_view key, const Error& cause) {
  return Error{"Invalid value of " + std::string(key) + " in section [" + std::string(section) +
               "]: " + cause.text};
}
}  // namespace

Result<uint64_t> require_u64(const IniSection& section, std::string_view section_name,
                             std::string_view key) {
  auto text = section.get(key);
  if (!text) return missing_key(section_name, key);
  auto v = parse_u64(*text);
  if (!v) return bad_value(section_name, key, v.error());
  return v.value();
}

Result<float> require_f32(const IniSection& section, std::string_view section_name,
                          std::string_view key) {
  auto text = section.get(key);
  if (!text) return missing_key(section_name, key);
  auto v = parse_f32(*text);
  if (!v) return bad_value(section_name, key, v.error());
  return v.value();
}

Result<std::string> require_text(const IniSection& section, std::string_view section_name,
                                 std::string_view key) {
  auto text = section.get(key);
  if (!text) return missing_key(section_name, key);
  // Copied into a string of its own, so the result does not depend on the section's lifetime. The
  // content is not checked.
  return std::string(*text);
}

Result<uint64_t> require_u64_either(const IniSection& first, std::string_view first_name,
                                    const IniSection& second, std::string_view second_name,
                                    std::string_view key) {
  // Presence alone decides: a malformed value in the first section is returned as an error and
  // does not fall back to the second. The error names the section the value came from.
  if (first.get(key)) return require_u64(first, first_name, key);
  if (second.get(key)) return require_u64(second, second_name, key);
  return Error{"Missing key " + std::string(key) + " in sections [" + std::string(first_name) +
               "] and [" + std::string(second_name) + "] of config.ini"};
}

}  // namespace sieve
