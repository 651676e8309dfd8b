#pragma once

// A minimal WebM muxer for one video track: EBML header, Segment with Info and
// Tracks, a Cluster per key frame (or when the 16-bit block offset would
// overflow), SimpleBlocks. Sizes and the Duration are patched in place when the
// file ends.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrel/codec/codec.h"
#include "platform/fd.h"
#include "wyq_common/error.h"

namespace kestrel::common::record {

class WebmWriter {
 public:
  // Takes an open, empty file; nothing is written before the first key frame.
  WebmWriter(platform::UniqueFd fd, std::filesystem::path path, codec::CodecFormat format, uint32_t width,
             uint32_t height);
  ~WebmWriter();  // ends the file (patches sizes, closes)
  WebmWriter(const WebmWriter&) = delete;
  WebmWriter& operator=(const WebmWriter&) = delete;

  // Frames before the first key frame are skipped (no error). `pts_ms` may start
  // anywhere: the file's times are counted from its first written frame.
  wyq_common::Result<void> write_frame(std::span<const uint8_t> data, int64_t pts_ms, bool key);

  // Patches the sizes and the Duration and closes the file; idempotent.
  wyq_common::Result<void> finish();

  bool written() const { return written_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  wyq_common::Result<void> write_header(std::span<const uint8_t> first_key_frame);
  wyq_common::Result<void> start_cluster(int64_t rel_ms);
  wyq_common::Result<void> close_cluster();
  wyq_common::Result<void> append(std::span<const uint8_t> a, std::span<const uint8_t> b = {});
  wyq_common::Result<void> patch(uint64_t offset, std::span<const uint8_t> bytes);

  platform::UniqueFd fd_;
  std::filesystem::path path_;
  codec::CodecFormat format_;
  uint32_t width_;
  uint32_t height_;
  uint64_t offset_ = 0;            // bytes written so far
  uint64_t segment_data_ = 0;      // offset of the Segment's payload
  uint64_t duration_offset_ = 0;   // offset of the Duration's 8-byte float
  std::optional<uint64_t> cluster_offset_;  // offset of the open Cluster's size field
  int64_t cluster_ms_ = 0;
  int64_t start_pts_ = 0;
  int64_t last_rel_ms_ = 0;
  bool key_seen_ = false;
  bool written_ = false;
  bool finished_ = false;
  bool failed_ = false;
};

}  // namespace kestrel::common::record
