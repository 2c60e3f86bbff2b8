#pragma once
// A parsed INI document: sections of key/value text pairs, names compared exactly.
// Keys before the first section header belong to the section with the empty name.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "libsieve/src/lib/result.h"

namespace sieve {

class IniSection {
 public:
  // The value of `key`, if present.
  std::optional<std::string_view> get(std::string_view key) const;
  void set(std::string key, std::string value) { values_[std::move(key)] = std::move(value); }
  size_t size() const { return values_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

class IniDocument {
 public:
  // Parses INI text: [section] headers, key = value lines (':' also separates), comments
  // starting with ';' or '#'. A line that is none of these is a failure.
  static Result<IniDocument> parse(std::string_view text);

  const IniSection* section(std::string_view name) const;
  bool empty() const { return sections_.empty(); }

 private:
  std::map<std::string, IniSection, std::less<>> sections_;
};

}  // namespace sieve
