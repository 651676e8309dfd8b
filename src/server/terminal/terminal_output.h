#pragma once

// A terminal's output history (kept line by line, bounded) and the cut of pty
// reads at UTF-8 character boundaries.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace server::terminal_service {

using Bytes = std::vector<uint8_t>;

// Not locked on its own: only touched under its session's lock.
struct OutputBuffer {
  static constexpr uint64_t MAX_TOTAL_SIZE = 1048576;
  static constexpr size_t MAX_LINES = 10000;
  static constexpr size_t SINGLE_LINE_KEEP = 524288;
  static constexpr size_t RECENT_OUTPUT_LIMIT = 8192;

  std::deque<Bytes> lines;  // oldest first; all but the newest end in '\n'; never empty
  uint64_t total_size = 0;
  bool last_line_incomplete = false;

  void append(std::span<const uint8_t> data);
  // The same as appending each piece in turn, without first building the lines
  // that the bounds drop at once: a burst of output costs no allocation per line.
  void append_all(std::span<const Bytes> pieces);
  Bytes recent_output(size_t limit = RECENT_OUTPUT_LIMIT) const;

 private:
  void trim();
};

// Where to cut a chunk so that no UTF-8 character is split: the position of an
// incomplete last character's lead byte, or nullopt to forward the whole chunk.
// `check_prefix` also requires the part before the cut to be valid UTF-8 (not
// asked when the chunk starts with a tail held back from the previous read).
std::optional<size_t> utf8_split_point(std::span<const uint8_t> chunk, bool check_prefix);

}  // namespace server::terminal_service
