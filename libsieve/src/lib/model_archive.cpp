/*
 * Reads a gzip-compressed tar through libarchive and sorts its members by name into a ModelArchive
 * held in memory. The two entry points, one for a file and one for a byte span, each open a reader
 * and hand it to read_members, which walks the headers and ends at the first failure. For each
 * member it recognises, read_member drains the content under a size cap, while the path and UTF-8
 * helpers decide where the bytes go and whether text is accepted. A reader has one current entry,
 * so a member's data must be taken before the next header is requested.
 */
#include "libsieve/src/lib/model_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "libsieve/src/logging/log.h"

namespace sieve {
namespace {

constexpr size_t kReadBufferSize = 32 * 1024;

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// Owns the open file and the block handed to libarchive, which keeps using that block until it
// asks for the next one. Both must therefore outlive the reader.
struct FileSource {
  std::FILE* file = nullptr;
  std::vector<char> buffer = std::vector<char>(kReadBufferSize);
  ~FileSource() {
    if (file != nullptr) std::fclose(file);
  }
};

la_ssize_t read_file(archive* a, void* user, const void** out) {
  auto* src = static_cast<FileSource*>(user);
  const size_t n = std::fread(src->buffer.data(), 1, src->buffer.size(), src->file);
  // Bytes read before an error are still delivered; the stream's error flag stays set, so a later
  // call that gets nothing reports it. Zero bytes without the flag go back as 0, which libarchive
  // takes as end of file.
  if (n == 0 && std::ferror(src->file)) {
    archive_set_error(a, errno != 0 ? errno : EIO, "read error: %s", std::strerror(errno));
    return -1;
  }
  *out = src->buffer.data();
  return static_cast<la_ssize_t>(n);
}

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown archive error";
}

// Enables only the gzip filter and the tar format, so other formats fail at open or at the first
// header. The result is null when libarchive cannot allocate a reader.
ArchivePtr new_reader() {
  ArchivePtr a(archive_read_new());
  if (a) {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  return a;
}

// The largest a network may be, and config.ini or version.txt. Held while reading: a member's
// declared size may be absent or false, and a small archive can inflate to gigabytes.
constexpr size_t kMaxNetworkBytes = size_t{64} << 20;
constexpr size_t kMaxTextBytes = size_t{64} << 10;

// Appends the current member's content to `dst`, which may hold at most `cap` bytes in all (two
// members with the same network name share one network's cap). Room grows geometrically but
// never beyond the cap, so no allocation exceeds it.
Status read_member(archive* a, archive_entry* entry, std::vector<uint8_t>& dst, size_t cap) {
  const auto too_large = [cap] {
    return Error{"member larger than " + std::to_string(cap) + " bytes"};
  };
  // The declared size serves only for an early refusal against the room left. With 40 MiB already
  // in a network capped at 64 MiB, a second member declaring 30 MiB is refused before any of its
  // data is read.
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
      static_cast<uint64_t>(archive_entry_size(entry)) > cap - std::min(cap, dst.size())) {
    return too_large();
  }
  uint8_t buf[16 * 1024];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return Error{archive_text(a)};
    if (n == 0) break;
    const size_t got = static_cast<size_t>(n);
    // Counts the bytes really delivered, whatever the header declared. dst never grows past cap,
    // so the subtraction cannot wrap.
    if (got > cap - dst.size()) return too_large();
    if (dst.size() + got > dst.capacity()) {
      // Doubling keeps the copying cheap, and the explicit reserve stops insert from choosing a
      // capacity of its own above the cap. A full 40 MiB buffer would double to 80 MiB and gets 64
      // MiB instead; the check above guarantees that this still fits the new bytes.
      dst.reserve(std::min(cap, std::max({dst.size() + got, 2 * dst.capacity(), sizeof buf})));
    }
    dst.insert(dst.end(), buf, buf + got);
  }
  return {};
}

// Walks the opened archive member by member.
Result<ModelArchive> read_members(archive* a) {
  ModelArchive model;
  bool first = true;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      // The first header decides whether the stream is a tar archive at all.
      return Error{std::string(first ? "Could not extract models from tar file."
                                     : "Could not open model tar entry.") +
                   " (" + archive_text(a) + ")"};
    }
    // libarchive also opens an uncompressed tar without any filter enabled, so gzip has to be
    // checked explicitly. The filter belongs to the stream, hence one check at the first header.
    if (first && archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
      return Error{"Could not extract models from tar file. (not gzip-compressed)"};
    }
    first = false;

    const char* raw_path = archive_entry_pathname(entry);
    const std::string path = raw_path != nullptr ? raw_path : "";
    if (raw_path == nullptr || !valid_utf8(path)) {
      return Error{"Could not open model tar entry. (member path is not valid UTF-8)"};
    }

    std::vector<uint8_t>* network = nullptr;
    if (path_ends_with_component(path, "enc.onnx")) {
      network = &model.enc;
    } else if (path_ends_with_component(path, "erb_dec.onnx")) {
      network = &model.erb_dec;
    } else if (path_ends_with_component(path, "sv_dec.onnx")) {
      network = &model.sv_dec;
    }
    if (network != nullptr) {
      // Read straight into the network's bytes: a second member of the same name appends.
      const Status read = read_member(a, entry, *network, kMaxNetworkBytes);
      if (!read) return Error{"Could not read " + path + ": " + read.error().text};
    } else if (path_ends_with_component(path, "config.ini")) {
      std::vector<uint8_t> bytes;
      const Status read = read_member(a, entry, bytes, kMaxTextBytes);
      if (!read) return read.error().wrap("Could not load config from tar file.");
      auto doc = IniDocument::parse(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      if (!doc) return doc.error().wrap("Could not load config from tar file.");
      // A later config.ini replaces an earlier one, unlike the networks, whose members append.
      model.config = std::move(doc.value());
    } else if (path_ends_with_component(path, "version.txt")) {
      std::vector<uint8_t> bytes;
      const Status read = read_member(a, entry, bytes, kMaxTextBytes);
      if (!read) return read.error().wrap("Could not read version.txt");
      std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      std::string why;
      // The version text is only logged and does not enter the model, yet bad UTF-8 in it fails
      // the whole reading.
      if (!valid_utf8(text, &why)) return Error{"Could not read version.txt: " + why};
      SV_INFO("Loading model with id: " + text);
    } else {
      SV_WARN("Found non-matching item in model tar file: " + path);
      archive_read_data_skip(a);
    }
  }
  if (first) {
    // An empty stream holds no header at all; make sure it was gzip before calling it a model.
    if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
      return Error{"Could not extract models from tar file. (not gzip-compressed)"};
    }
  }
  return model;
}

}  // namespace

// Compares whole components, so "my_enc.onnx" does not match "enc.onnx". For "a/enc.onnx/./" the
// slash is stripped, the "." dropped and the slash before it stripped, leaving "enc.onnx" as the
// last component.
bool path_ends_with_component(std::string_view path, std::string_view name) {
  // Trailing separators and "." components do not count as components.
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  for (;;) {
    const size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // A path that is just "." has no parent to fall back to and is compared as it stands.
    if (last == "." && slash != std::string_view::npos) {
      path = path.substr(0, slash);
      while (!path.empty() && path.back() == '/') path.remove_suffix(1);
      continue;
    }
    return last == name;
  }
}

bool valid_utf8(std::string_view text, std::string* description) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    // len is still 0 for a stray continuation byte or a lead byte of 0xF8 and above, neither of
    // which can start a sequence.
    bool good = len != 0;
    size_t taken = 1;
    if (good) {
      for (size_t k = 1; k < len; ++k) {
        // Text that ends inside a sequence is reported as incomplete rather than invalid: E2 82 at
        // the very end stops here, while E2 82 41 fails the next test with taken at 2.
        if (i + k >= n) {
          if (description) {
            *description = "incomplete utf-8 byte sequence from index " + std::to_string(i);
          }
          return false;
        }
        if ((s[i + k] & 0xC0) != 0x80) {
          good = false;
          break;
        }
        cp = (cp << 6) | (s[i + k] & 0x3F);
        ++taken;
      }
    }
    if (good) {
      // Well-formed bits can still encode a forbidden value: C1 81 decodes to 0x41, which fits one
      // byte, and ED A0 80 decodes to the surrogate 0xD800.
      const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
                            (len == 4 && cp < 0x10000);
      if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) good = false;
    }
    if (!good) {
      if (description) {
        *description = "invalid utf-8 sequence of " + std::to_string(taken) +
                       " bytes from index " + std::to_string(i);
      }
      return false;
    }
    i += len;
  }
  return true;
}

Result<ModelArchive> ModelArchive::from_path(const std::string& path) {
  // Declared before the reader so that it is destroyed after it. No close callback is registered
  // below; the destructor closes the file on each return path.
  FileSource src;
  src.file = std::fopen(path.c_str(), "rb");
  if (src.file == nullptr) {
    return Error{std::string("Could not open model tar file. (") + std::strerror(errno) + ")"};
  }
  ArchivePtr a = new_reader();
  if (!a) return Error{"Could not extract models from tar file. (out of memory)"};
  if (archive_read_open(a.get(), &src, nullptr, read_file, nullptr) != ARCHIVE_OK) {
    return Error{"Could not extract models from tar file. (" + archive_text(a.get()) + ")"};
  }
  return read_members(a.get());
}

Result<ModelArchive> ModelArchive::from_bytes(std::span<const uint8_t> data) {
  ArchivePtr a = new_reader();
  if (!a) return Error{"Could not extract models from tar file. (out of memory)"};
  // libarchive reads from the caller's memory without copying it, so data must stay valid until
  // this call returns; the model holds its own copies.
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return Error{"Could not extract models from tar file. (" + archive_text(a.get()) + ")"};
  }
  return read_members(a.get());
}

}  // namespace sieve
