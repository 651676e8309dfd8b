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
#include <string>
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

// After the first batch the application offers the page a socket of its own
// (kDoorbell, the socket in the message's fd list). A batch on it is one datagram:
// the block's length u64, its document count u32, the documents' bytes u32, the
// documents each ended by NUL, and the arena as the datagram's one fd. The page
// answers each with the CLOCK_MONOTONIC nanoseconds (i64) at which it had it.
// One datagram each way instead of WebKit's user message and its reply.
inline constexpr const char* kDoorbell = "webview.doorbell";
inline constexpr size_t kRingHead = 16;
inline constexpr size_t kRingMax = 64 * 1024;

inline std::vector<uint8_t> ring(uint64_t length, const std::vector<std::string>& docs) {
  std::vector<uint8_t> out(kRingHead);
  for (const auto& d : docs) {
    out.insert(out.end(), d.begin(), d.end());
    out.push_back(0);
  }
  const auto count = uint32_t(docs.size());
  const auto bytes = uint32_t(out.size() - kRingHead);
  std::memcpy(out.data(), &length, 8);
  std::memcpy(out.data() + 8, &count, 4);
  std::memcpy(out.data() + 12, &bytes, 4);
  return out;
}

struct Ring {
  uint64_t length = 0;
  std::vector<std::string> docs;
};

// Nothing when the datagram does not hold what its head says.
inline std::optional<Ring> parse_ring(std::span<const uint8_t> data) {
  if (data.size() < kRingHead || data.size() > kRingMax) return std::nullopt;
  Ring r;
  uint32_t count = 0, bytes = 0;
  std::memcpy(&r.length, data.data(), 8);
  std::memcpy(&count, data.data() + 8, 4);
  std::memcpy(&bytes, data.data() + 12, 4);
  if (bytes != data.size() - kRingHead || count > bytes) return std::nullopt;
  size_t at = kRingHead;
  for (uint32_t i = 0; i < count; ++i) {
    const auto* start = data.data() + at;
    const auto* end = static_cast<const uint8_t*>(std::memchr(start, 0, data.size() - at));
    if (!end) return std::nullopt;
    r.docs.emplace_back(reinterpret_cast<const char*>(start), size_t(end - start));
    at += size_t(end - start) + 1;
  }
  if (at != data.size()) return std::nullopt;
  return r;
}

}  // namespace webview::batch
