#pragma once

// DTLS records gathered while the loop handles one event and sent together: on a
// direct UDP route by one sendmmsg, runs of equal records cut by the kernel (UDP
// segmentation offload), which costs a fraction of one send per record.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace wyq_common::webrtc::stack {

// Records of one run: `count` of `segment` bytes, the last one possibly shorter.
struct SegmentRun {
  size_t first = 0;
  size_t count = 0;
  size_t segment = 0;
  size_t bytes = 0;
};

// The kernel's limits for one segmented send.
inline constexpr size_t kMaxSegments = 64;
inline constexpr size_t kMaxSegmentedBytes = 65000;

// Consecutive records grouped into runs the kernel can cut again.
std::vector<SegmentRun> plan_segments(std::span<const size_t> sizes);

class DatagramBatch {
 public:
  // Records queued past this go out at once.
  static constexpr size_t kMaxRecords = 128;

  void add(const void* data, size_t len);
  bool empty() const { return sizes_.empty(); }
  bool full() const { return sizes_.size() >= kMaxRecords; }
  std::span<const size_t> sizes() const { return sizes_; }
  const uint8_t* record(size_t index) const { return bytes_.data() + offsets_[index]; }
  void clear();

  // Sends every record to `peer` over `fd`, segmented while the kernel takes it
  // (`segmentation` turns false for good once it refuses). Records the socket
  // cannot take are dropped, as a datagram socket does.
  void send_to(int fd, const sockaddr* peer, socklen_t peer_len, bool& segmentation);

 private:
  std::vector<uint8_t> bytes_;
  std::vector<size_t> offsets_;
  std::vector<size_t> sizes_;
};

}  // namespace wyq_common::webrtc::stack
