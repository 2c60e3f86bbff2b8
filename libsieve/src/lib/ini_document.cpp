/*
 * Turns INI text into named sections of key/value strings through the inih parser and answers
 * lookups by exact name. parse() screens the text for input the C parser would misread, then lets
 * a callback fill a local document, which reaches the caller only when the whole text was
 * accepted.
 */
#include "libsieve/src/lib/ini_document.h"

#include <ini.h>

#include <string>

namespace sieve {
namespace {
constexpr size_t kMaxLine = INI_MAX_LINE;
}

std::optional<std::string_view> IniSection::get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // The view points into the stored string, so it must not outlive the section or a later set() of
  // the same key.
  return std::string_view(it->second);
}

const IniSection* IniDocument::section(std::string_view name) const {
  auto it = sections_.find(name);
  return it == sections_.end() ? nullptr : &it->second;
}

Result<IniDocument> IniDocument::parse(std::string_view text) {
  // The parser gets a C string, which ends at the first zero byte, so everything after one would
  // be dropped silently.
  if (text.find('\0') != std::string_view::npos) {
    return Error{"config contains a zero byte"};
  }
  // The parser reads lines into a fixed buffer and would split a longer line in two.
  size_t line_no = 1, line_len = 0;
  for (char c : text) {
    if (c == '\n') {
      ++line_no;
      line_len = 0;
    } else if (++line_len >= kMaxLine) {
      return Error{"INI line " + std::to_string(line_no) + " is longer than " +
                   std::to_string(kMaxLine - 1) + " bytes"};
    }
  }
  struct Sink {
    IniDocument doc;
    bool failed = false;
  } sink;
  auto handler = [](void* user, const char* section, const char* name, const char* value) -> int {
    auto* s = static_cast<Sink*>(user);
    if (name == nullptr) {  // a section header with no keys yet
      // operator[] creates the section, so section() finds a header even when no key follows it.
      s->doc.sections_[section];
      return 1;
    }
    // A repeated key overwrites its earlier value, and a repeated header adds to the section
    // already there.
    s->doc.sections_[section].set(name, value != nullptr ? value : "");
    return 1;
  };
  const std::string copy(text);
  const int rc = ini_parse_string(copy.c_str(), handler, &sink);
  // A positive code is the line number of the first error, a negative one a failure outside the
  // syntax.
  if (rc > 0) return Error{"INI syntax error on line " + std::to_string(rc)};
  if (rc < 0) return Error{"INI parser failed"};
  return std::move(sink.doc);
}

}  // namespace sieve
