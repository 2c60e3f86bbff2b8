/*
 * Lets a test build a model archive as bytes in memory, write it to disk, read the members of a
 * fixture back and rework its configuration. The usual chain is to take the text from
 * fixture_config, pass it through the ini_edit functions, and hand the result to
 * fixture_with_config, which repacks the other members unchanged. The ini_edit functions take and
 * return whole texts, so edits can be nested. Nothing is shared between calls; failures to open or
 * find things on the reading side surface as std::runtime_error.
 */
#pragma once
// Builds small model archives in memory for the tests: gzip-compressed tar archives with chosen
// members, plus streams that are not gzip or not tar.

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace sieve_test {

struct Member {
  std::string path;
  std::string content;
  bool directory = false;
};

// TarOnly leaves out the compression and GzipOnly leaves out the tar layer. Libarchive's raw
// format takes a single regular file, so GzipOnly needs exactly one non-directory member.
enum class Wrap { TarGz, TarOnly, GzipOnly };

inline std::vector<uint8_t> build_archive(const std::vector<Member>& members,
                                          Wrap wrap = Wrap::TarGz) {
  archive* a = archive_write_new();
  if (wrap != Wrap::TarOnly) archive_write_add_filter_gzip(a);
  if (wrap == Wrap::GzipOnly) {
    archive_write_set_format_raw(a);
  } else {
    archive_write_set_format_pax_restricted(a);
  }
  // Compressed output must fit in this fixed 4 MiB buffer, which must not be resized while the
  // writer holds its address.
  std::vector<uint8_t> out(4 << 20);
  size_t used = 0;
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_filetype(e, m.directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, m.directory ? 0755 : 0644);
    // The size goes into the tar header ahead of the data, so it has to be set before the header
    // is written.
    archive_entry_set_size(e, m.directory ? 0 : static_cast<la_int64_t>(m.content.size()));
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (!m.directory && !m.content.empty()) {
      archive_write_data(a, m.content.data(), m.content.size());
    }
    archive_entry_free(e);
  }
  // Closing flushes the gzip stream and the end of the archive, so `used` is final only after it
  // and the resize must follow.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The members of one of the committed fixture archives, in archive order.
inline std::vector<Member> read_members(const std::string& path) {
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 1 << 15) != ARCHIVE_OK) {
    archive_read_free(a);
    throw std::runtime_error("cannot open " + path);
  }
  std::vector<Member> members;
  archive_entry* e = nullptr;
  // The entry belongs to the reader and is reused for the next header, so it is copied from here
  // and not freed.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Member m;
    m.path = archive_entry_pathname(e);
    char buf[8192];
    // A member longer than the buffer arrives in several pieces: 20000 bytes take 8192, 8192 and
    // 3616. A return of 0 marks the end of the entry.
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) m.content.append(buf, n);
    members.push_back(std::move(m));
  }
  archive_read_free(a);
  return members;
}

// Edits of a config.ini text, line by line.
namespace ini_edit {

// A final newline yields one more, empty line: "a\nb\n" gives "a", "b" and "". An empty text gives
// one empty line.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Every line gets a newline, so splitting and joining a text that already ends in one adds a blank
// line at the end.
inline std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Trims spaces before the equals sign but not at the line's start: "beta = 0.02" gives "beta". A
// line without an equals sign gives an empty key.
inline std::string key_of(const std::string& line) {
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return {};
  std::string k = line.substr(0, eq);
  while (!k.empty() && k.back() == ' ') k.pop_back();
  return k;
}

// Sets `key` in `section` (added at the section's start when absent).
inline std::string set(const std::string& text, const std::string& section, const std::string& key,
                       const std::string& value) {
  auto lines = lines_of(text);
  std::string current;
  for (auto& l : lines) {
    // For "[df]" the bracket is at index 3, so substr(1, 2) gives "df". Lines before the first
    // header belong to the section named "".
    if (!l.empty() && l.front() == '[') current = l.substr(1, l.find(']') - 1);
    else if (current == section && key_of(l) == key) {
      l = key + " = " + value;
      return join(lines);
    }
  }
  // The key was not found, so look for the header itself; here the whole line must equal it.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "[" + section + "]") {
      lines.insert(lines.begin() + static_cast<long>(i) + 1, key + " = " + value);
      return join(lines);
    }
  }
  lines.push_back("[" + section + "]");
  lines.push_back(key + " = " + value);
  return join(lines);
}

// Drops every line with this key in the section, duplicates included, and keeps the header even if
// nothing is left below it.
inline std::string remove(const std::string& text, const std::string& section,
                          const std::string& key) {
  std::vector<std::string> out;
  std::string current;
  for (const auto& l : lines_of(text)) {
    if (!l.empty() && l.front() == '[') current = l.substr(1, l.find(']') - 1);
    else if (current == section && key_of(l) == key) continue;
    out.push_back(l);
  }
  return join(out);
}

inline std::string remove_section(const std::string& text, const std::string& section) {
  std::vector<std::string> out;
  std::string current;
  for (const auto& l : lines_of(text)) {
    if (!l.empty() && l.front() == '[') current = l.substr(1, l.find(']') - 1);
    // The header has already updated `current`, so it is dropped along with its lines, up to the
    // next header of another name.
    if (current == section) continue;
    out.push_back(l);
  }
  return join(out);
}

}  // namespace ini_edit

// Path of a committed fixture archive.
inline std::string fixture(const std::string& name) {
  return std::string(SIEVE_FIXTURE_DIR) + "/" + name;
}

// A fixture's members with config.ini replaced by `config`.
inline std::vector<uint8_t> fixture_with_config(const std::string& name,
                                                const std::string& config) {
  auto members = read_members(fixture(name));
  for (auto& m : members) {
    // The path must match exactly; with no such member the archive is repacked with its contents
    // as they were.
    if (m.path == "config.ini") m.content = config;
  }
  return build_archive(members);
}

inline std::string fixture_config(const std::string& name) {
  for (const auto& m : read_members(fixture(name))) {
    if (m.path == "config.ini") return m.content;
  }
  throw std::runtime_error("no config.ini in " + name);
}

}  // namespace sieve_test
