#include "libsieve/src/lib/ini_document.h"

#include <ini.h>

#include <string>

namespace sieve {

std::optional<std::string_view> IniSection::get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return std::string_view(it->second);
}

const IniSection* IniDocument::section(std::string_view name) const {
  auto it = sections_.find(name);
  return it == sections_.end() ? nullptr : &it->second;
}

Result<IniDocument> IniDocument::parse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return Error{"config contains a zero byte"};
  }
  struct Sink {
    IniDocument doc;
    bool failed = false;
  } sink;
  // The parser stops short at a line longer than its buffer; such a file is refused by the
  // error line it reports.
  auto handler = [](void* user, const char* section, const char* name, const char* value) -> int {
    auto* s = static_cast<Sink*>(user);
    if (name == nullptr) {  // a section header with no keys yet
      s->doc.sections_[section];
      return 1;
    }
    s->doc.sections_[section].set(name, value != nullptr ? value : "");
    return 1;
  };
  const std::string copy(text);
  const int rc = ini_parse_string(copy.c_str(), handler, &sink);
  if (rc > 0) return Error{"INI syntax error on line " + std::to_string(rc)};
  if (rc < 0) return Error{"INI parser failed"};
  return std::move(sink.doc);
}

}  // namespace sieve
