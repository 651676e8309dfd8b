#pragma once

// The channel messages of one window handed to its page in one shared-memory
// block: records of a 32-byte header (channel u64, length u64, document index
// u32, kind u32, 8 bytes zero) and the payload, each record starting 16-aligned
// so a payload can become an ArrayBuffer in place. Host byte order: both ends
// are the same machine. Shared by the application and its page extension.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace webview::batch {

inline constexpr size_t kHeader = 32;
inline constexpr const char* kMessage = "webview.batch";

enum class Kind : uint32_t { Json = 1, Bytes = 2 };

struct Record {
  uint64_t channel = 0;
  uint32_t doc = 0;
  Kind kind = Kind::Json;
  size_t offset = 0;  // of the payload
  size_t length = 0;
};

inline constexpr size_t padding(size_t n) { return (16 - n % 16) % 16; }

inline std::array<uint8_t, kHeader> header(uint64_t channel, uint32_t doc, Kind kind, uint64_t length) {
  std::array<uint8_t, kHeader> h{};
  const auto k = uint32_t(kind);
  std::memcpy(h.data(), &channel, 8);
  std::memcpy(h.data() + 8, &length, 8);
  std::memcpy(h.data() + 16, &doc, 4);
  std::memcpy(h.data() + 20, &k, 4);
  return h;
}

// The records of a block; nothing when any of them is malformed (the sender is
// our own process, but a bad block must not read past the mapping).
inline std::optional<std::vector<Record>> parse(std::span<const uint8_t> data, uint32_t docs) {
  std::vector<Record> out;
  size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < kHeader) return std::nullopt;
    Record r;
    uint64_t length = 0;
    uint32_t kind = 0;
    std::memcpy(&r.channel, data.data() + at, 8);
    std::memcpy(&length, data.data() + at + 8, 8);
    std::memcpy(&r.doc, data.data() + at + 16, 4);
    std::memcpy(&kind, data.data() + at + 20, 4);
    if (r.doc >= docs || (kind != uint32_t(Kind::Json) && kind != uint32_t(Kind::Bytes))) return std::nullopt;
    r.kind = Kind(kind);
    r.offset = at + kHeader;
    if (length > data.size() - r.offset) return std::nullopt;
    r.length = size_t(length);
    const size_t end = r.offset + r.length;
    // The last record may end unpadded.
    at = end + std::min(padding(end), data.size() - end);
    out.push_back(r);
  }
  return out;
}

}  // namespace webview::batch
