#include "webm_writer.h"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kestrel/record/record.h"

namespace kestrel::common::record {

using wyq_common::make_error;
using wyq_common::Result;

namespace {

constexpr uint32_t kEbml = 0x1A45DFA3;
constexpr uint32_t kEbmlVersion = 0x4286;
constexpr uint32_t kEbmlReadVersion = 0x42F7;
constexpr uint32_t kEbmlMaxIdLength = 0x42F2;
constexpr uint32_t kEbmlMaxSizeLength = 0x42F3;
constexpr uint32_t kDocType = 0x4282;
constexpr uint32_t kDocTypeVersion = 0x4287;
constexpr uint32_t kDocTypeReadVersion = 0x4285;
constexpr uint32_t kSegment = 0x18538067;
constexpr uint32_t kInfo = 0x1549A966;
constexpr uint32_t kTimecodeScale = 0x2AD7B1;
constexpr uint32_t kDuration = 0x4489;
constexpr uint32_t kMuxingApp = 0x4D80;
constexpr uint32_t kWritingApp = 0x5741;
constexpr uint32_t kTracks = 0x1654AE6B;
constexpr uint32_t kTrackEntry = 0xAE;
constexpr uint32_t kTrackNumber = 0xD7;
constexpr uint32_t kTrackUid = 0x73C5;
constexpr uint32_t kTrackType = 0x83;
constexpr uint32_t kCodecId = 0x86;
constexpr uint32_t kCodecPrivate = 0x63A2;
constexpr uint32_t kVideo = 0xE0;
constexpr uint32_t kPixelWidth = 0xB0;
constexpr uint32_t kPixelHeight = 0xBA;
constexpr uint32_t kCluster = 0x1F43B675;
constexpr uint32_t kTimecode = 0xE7;
constexpr uint32_t kSimpleBlock = 0xA3;

constexpr uint64_t kTrack = 1;
// A size field patched later is always written in 8 bytes.
constexpr size_t kLongSize = 8;

using Buf = std::vector<uint8_t>;

void put_id(Buf& b, uint32_t id) {
  int bytes = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
  for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(id >> (8 * i)));
}

void put_size(Buf& b, uint64_t size, size_t width = 0) {
  if (width == 0) {
    width = 1;
    while (width < 8 && size >= (uint64_t{1} << (7 * width)) - 1) ++width;
  }
  uint64_t v = size | (uint64_t{1} << (7 * width));
  for (size_t i = width; i-- > 0;) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_uint(Buf& b, uint32_t id, uint64_t value) {
  put_id(b, id);
  int bytes = 1;
  while (bytes < 8 && (value >> (8 * bytes)) != 0) ++bytes;
  put_size(b, static_cast<uint64_t>(bytes));
  for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void put_bytes(Buf& b, uint32_t id, std::span<const uint8_t> data) {
  put_id(b, id);
  put_size(b, data.size());
  b.insert(b.end(), data.begin(), data.end());
}

void put_string(Buf& b, uint32_t id, std::string_view s) {
  put_bytes(b, id, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

void put_master(Buf& b, uint32_t id, const Buf& body) { put_bytes(b, id, body); }

std::array<uint8_t, 8> float_bytes(double v) {
  auto bits = std::bit_cast<uint64_t>(v);
  std::array<uint8_t, 8> out{};
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * (7 - i)));
  return out;
}

std::string_view codec_id(codec::CodecFormat f) {
  switch (f) {
    case codec::CodecFormat::VP8: return "V_VP8";
    case codec::CodecFormat::VP9: return "V_VP9";
    case codec::CodecFormat::AV1: return "V_AV1";
    default: return "";
  }
}

}  // namespace

WebmWriter::WebmWriter(platform::UniqueFd fd, std::filesystem::path path, codec::CodecFormat format,
                       uint32_t width, uint32_t height)
    : fd_(std::move(fd)), path_(std::move(path)), format_(format), width_(width), height_(height) {}

WebmWriter::~WebmWriter() { (void)finish(); }

Result<void> WebmWriter::append(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Frame data goes out straight from the caller's buffer, next to its block header.
  std::array<iovec, 2> iov{iovec{const_cast<uint8_t*>(a.data()), a.size()},
                           iovec{const_cast<uint8_t*>(b.data()), b.size()}};
  size_t first = 0;
  while (first < iov.size()) {
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    ssize_t n = ::writev(fd_.get(), iov.data() + first, static_cast<int>(iov.size() - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return make_error(fmt::format("write {}: {}", path_.string(), std::strerror(errno)));
    }
    offset_ += static_cast<uint64_t>(n);
    auto left = static_cast<size_t>(n);
    while (left > 0 && first < iov.size()) {
      size_t take = std::min(left, iov[first].iov_len);
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + take;
      iov[first].iov_len -= take;
      left -= take;
      if (iov[first].iov_len == 0) ++first;
    }
  }
  return {};
}

Result<void> WebmWriter::patch(uint64_t offset, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(fmt::format("write {}: {}", path_.string(), std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> WebmWriter::write_header(std::span<const uint8_t> first_key_frame) {
  Buf codec_private;
  if (format_ == codec::CodecFormat::AV1) {
    auto priv = av1_codec_private(first_key_frame);
    if (!priv) return make_error("Failed to set codec private: " + priv.error().message);
    codec_private = std::move(*priv);
  }
  Buf b;
  Buf ebml;
  put_uint(ebml, kEbmlVersion, 1);
  put_uint(ebml, kEbmlReadVersion, 1);
  put_uint(ebml, kEbmlMaxIdLength, 4);
  put_uint(ebml, kEbmlMaxSizeLength, 8);
  put_string(ebml, kDocType, "webm");
  put_uint(ebml, kDocTypeVersion, 4);
  put_uint(ebml, kDocTypeReadVersion, 2);
  put_master(b, kEbml, ebml);

  put_id(b, kSegment);
  size_t segment_size_at = b.size();
  put_size(b, 0x00FFFFFFFFFFFFFF, kLongSize);  // unknown until the end
  segment_data_ = offset_ + b.size();
  (void)segment_size_at;

  Buf info;
  put_uint(info, kTimecodeScale, 1'000'000);
  put_id(info, kDuration);
  put_size(info, 8);
  size_t duration_in_info = info.size();
  auto zero = float_bytes(0.0);
  info.insert(info.end(), zero.begin(), zero.end());
  put_string(info, kMuxingApp, "PellamTarnovel");
  put_string(info, kWritingApp, "PellamTarnovel");
  put_id(b, kInfo);
  put_size(b, info.size());
  duration_offset_ = offset_ + b.size() + duration_in_info;
  b.insert(b.end(), info.begin(), info.end());

  Buf video;
  put_uint(video, kPixelWidth, width_);
  put_uint(video, kPixelHeight, height_);
  Buf entry;
  put_uint(entry, kTrackNumber, kTrack);
  put_uint(entry, kTrackUid, kTrack);
  put_uint(entry, kTrackType, 1);  // video
  put_string(entry, kCodecId, codec_id(format_));
  if (!codec_private.empty()) put_bytes(entry, kCodecPrivate, codec_private);
  put_master(entry, kVideo, video);
  Buf tracks;
  put_master(tracks, kTrackEntry, entry);
  put_master(b, kTracks, tracks);
  return append(b);
}

Result<void> WebmWriter::close_cluster() {
  if (!cluster_offset_) return {};
  Buf size;
  put_size(size, offset_ - (*cluster_offset_ + kLongSize), kLongSize);
  auto r = patch(*cluster_offset_, size);
  cluster_offset_.reset();
  return r;
}

Result<void> WebmWriter::start_cluster(int64_t rel_ms) {
  if (auto r = close_cluster(); !r) return r;
  Buf b;
  put_id(b, kCluster);
  uint64_t size_at = offset_ + b.size();
  put_size(b, 0x00FFFFFFFFFFFFFF, kLongSize);
  put_uint(b, kTimecode, static_cast<uint64_t>(rel_ms));
  if (auto r = append(b); !r) return r;
  cluster_offset_ = size_at;
  cluster_ms_ = rel_ms;
  return {};
}

Result<void> WebmWriter::write_frame(std::span<const uint8_t> data, int64_t pts_ms, bool key) {
  if (finished_ || failed_) return make_error(fmt::format("{} is no longer writable", path_.string()));
  if (key) {
    if (!key_seen_) {
      if (auto r = write_header(data); !r) {
        failed_ = true;
        return r;
      }
      start_pts_ = pts_ms;
    }
    key_seen_ = true;
  } else if (!key_seen_) {
    return {};
  }
  // Every file starts at 0 whatever the stream's clock said.
  int64_t rel = pts_ms - start_pts_;
  if (rel < last_rel_ms_) rel = last_rel_ms_;
  if (key || !cluster_offset_ || rel - cluster_ms_ > INT16_MAX) {
    if (auto r = start_cluster(rel); !r) return r;
  }
  auto offset = static_cast<uint16_t>(static_cast<int16_t>(rel - cluster_ms_));
  // The block header is built in place: no allocation per frame.
  std::array<uint8_t, 16> header{};
  size_t n = 0;
  header[n++] = static_cast<uint8_t>(kSimpleBlock);
  const uint64_t body = data.size() + 4;
  header[n++] = 0x01;  // an 8-byte size
  for (int i = 6; i >= 0; --i) header[n++] = static_cast<uint8_t>(body >> (8 * i));
  header[n++] = static_cast<uint8_t>(0x80 | kTrack);
  header[n++] = static_cast<uint8_t>(offset >> 8);
  header[n++] = static_cast<uint8_t>(offset & 0xFF);
  header[n++] = key ? 0x80 : 0x00;
  if (auto r = append(std::span(header.data(), n), data); !r) return r;
  last_rel_ms_ = rel;
  written_ = true;
  return {};
}

Result<void> WebmWriter::finish() {
  if (finished_) return {};
  finished_ = true;
  Result<void> result;
  if (key_seen_ && !failed_) {
    result = close_cluster();
    if (result) {
      Buf size;
      put_size(size, offset_ - segment_data_, kLongSize);
      result = patch(segment_data_ - kLongSize, size);
    }
    if (result) result = patch(duration_offset_, float_bytes(static_cast<double>(last_rel_ms_)));
  }
  fd_ = platform::UniqueFd();
  return result;
}

}  // namespace kestrel::common::record
