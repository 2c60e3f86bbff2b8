#pragma once
// The model archive: a gzip-compressed tar holding enc.onnx, erb_dec.onnx, sv_dec.onnx,
// config.ini and optionally version.txt, read member by member in archive order without
// unpacking anything to disk. Members are matched by their whole last path component. A
// network may hold at most 64 MiB (all its members together), config.ini and version.txt 64 KiB
// each; a member over its cap fails the reading, however small its header says it is.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "libsieve/src/lib/ini_document.h"
#include "libsieve/src/lib/result.h"

namespace sieve {

struct ModelArchive {
  IniDocument config;  // empty when the archive has no config.ini
  std::vector<uint8_t> enc;
  std::vector<uint8_t> erb_dec;
  std::vector<uint8_t> sv_dec;

  static Result<ModelArchive> from_path(const std::string& path);
  static Result<ModelArchive> from_bytes(std::span<const uint8_t> data);
};

// True when the last component of `path` ("a/b/enc.onnx", "./enc.onnx") equals `name`.
bool path_ends_with_component(std::string_view path, std::string_view name);

// Checks UTF-8 text; on failure `description` says where decoding stopped.
bool valid_utf8(std::string_view text, std::string* description = nullptr);

}  // namespace sieve
