#pragma once

// The read-only address-book cache: the user's address books as a sealed,
// compressed JSON file in the configuration directory.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wyq_common/error.h"

namespace wyq_common::config {

struct AbPeer {
  std::string id;
  std::string hash;
  std::string username;
  std::string hostname;
  std::string platform;
  std::string alias;
  std::vector<std::string> tags;
  bool operator==(const AbPeer&) const = default;
};

struct AbEntry {
  std::string guid;
  std::string name;
  std::vector<AbPeer> peers;
  std::vector<std::string> tags;
  std::string tag_colors;
  bool operator==(const AbEntry&) const = default;
};

struct Ab {
  std::string access_token;
  std::vector<AbEntry> ab_entries;
  bool operator==(const Ab&) const = default;

  static std::filesystem::path path();
  // The cache as it is in the file now, or the empty record. A file whose content
  // cannot be read back is removed; one that cannot be read at the moment is kept.
  static Ab load();

  // The JSON reader of the opened, decompressed text.
  static Result<Ab> from_json(std::string_view text);
  // The record from the opened content of the file: zstd data holding JSON.
  static Result<Ab> from_plain(std::span<const uint8_t> compressed);
};

}  // namespace wyq_common::config
