/*
 * Gathers records back to back in one buffer and sends them with few system calls. send_to groups
 * the sizes into runs and has the kernel cut each run; if a run is refused, the records from there
 * on go out one datagram each. Sending does not empty the batch, so clear() must come before the
 * next round of add().
 */
#include "datagram_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace wyq_common::webrtc::stack {

// Sizes 1200, 1200, 700, 1200 give two runs: records 0 to 2 (3100 bytes, segment 1200) and record
// 3 alone. With 1200-byte records the byte limit ends a run at 54 (64800 bytes), before the limit
// of 64 segments.
std::vector<SegmentRun> plan_segments(std::span<const size_t> sizes) {
  std::vector<SegmentRun> runs;
  for (size_t i = 0; i < sizes.size();) {
    SegmentRun run{i, 1, sizes[i], sizes[i]};
    size_t j = i + 1;
    while (j < sizes.size() && run.count < kMaxSegments && run.bytes + sizes[j] <= kMaxSegmentedBytes) {
      // The kernel cuts at a fixed size, so a longer record would be split; it starts the next run
      // instead.
      if (sizes[j] > run.segment) break;
      run.bytes += sizes[j];
      ++run.count;
      // A shorter record can only end a run.
      if (sizes[j++] < run.segment) break;
    }
    runs.push_back(run);
    i = j;
  }
  return runs;
}

void DatagramBatch::add(const void* data, size_t len) {
  // An offset, not a pointer: the buffer may move as it grows.
  offsets_.push_back(bytes_.size());
  sizes_.push_back(len);
  const auto* p = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + len);
}

void DatagramBatch::clear() {
  bytes_.clear();
  offsets_.clear();
  sizes_.clear();
}

namespace {

struct Message {
  iovec iov{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
};

constexpr size_t kAllSent = SIZE_MAX;

// One message per run (or per record without segmentation); the first record of
// a segmented run the kernel refused, or kAllSent.
size_t send_runs(int fd, const sockaddr* peer, socklen_t peer_len, const DatagramBatch& batch,
                 const std::vector<SegmentRun>& runs, bool segmented) {
  // Sized once and not grown afterwards, since the headers point into these elements.
  std::vector<Message> messages(runs.size());
  std::vector<mmsghdr> headers(runs.size());
  for (size_t k = 0; k < runs.size(); ++k) {
    const SegmentRun& run = runs[k];
    Message& m = messages[k];
    m.iov.iov_base = const_cast<uint8_t*>(batch.record(run.first));
    m.iov.iov_len = run.bytes;
    msghdr& h = headers[k].msg_hdr;
    h.msg_name = const_cast<sockaddr*>(peer);
    h.msg_namelen = peer_len;
    h.msg_iov = &m.iov;
    h.msg_iovlen = 1;
    if (segmented && run.count > 1) {
      h.msg_control = m.control;
      h.msg_controllen = sizeof m.control;
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      // Fits 16 bits: a run of several records holds at most 65000 bytes.
      const auto segment = static_cast<uint16_t>(run.segment);
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
  }
  for (size_t done = 0; done < headers.size();) {
    const int n = ::sendmmsg(fd, headers.data() + done, static_cast<unsigned>(headers.size() - done), MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // sendmmsg fails only when its first message does, so errno belongs to runs[done]. The errors
    // listed here say nothing against segmentation and cost just that run.
    const bool refused = segmented && runs[done].count > 1 && errno != EAGAIN && errno != EWOULDBLOCK &&
                         errno != ENOBUFS && errno != ECONNREFUSED;
    if (refused) return runs[done].first;
    // Full or unreachable: this one is lost, as a datagram may be.
    ++done;
  }
  return kAllSent;
}

}  // namespace

void DatagramBatch::send_to(int fd, const sockaddr* peer, socklen_t peer_len, bool& segmentation) {
  size_t from = 0;
  if (segmentation) {
    // The result is a record index, not a run index; earlier records were sent or dropped and are
    // not repeated.
    from = send_runs(fd, peer, peer_len, *this, plan_segments(sizes_), true);
    if (from == kAllSent) return;
    segmentation = false;
  }
  std::vector<SegmentRun> single;
  single.reserve(sizes_.size() - from);
  for (size_t i = from; i < sizes_.size(); ++i) single.push_back({i, 1, sizes_[i], sizes_[i]});
  send_runs(fd, peer, peer_len, *this, single, false);
}

}  // namespace wyq_common::webrtc::stack
