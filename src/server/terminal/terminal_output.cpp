// The output history of a terminal and the UTF-8 cut of its reads.

#include "server/terminal/terminal_output.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/terminal/terminal.h"
#include "text/utf8.h"
#include "wyq_common/log.h"

namespace server::terminal_service {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::terminal_service";

bool valid_utf8(std::span<const uint8_t> s) {
  return text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

}  // namespace

void OutputBuffer::append(std::span<const uint8_t> data) {
  if (data.empty()) return;
  if (last_line_incomplete && !lines.empty()) {
    auto nl = std::find(data.begin(), data.end(), uint8_t{'\n'});
    if (nl == data.end()) {
      lines.back().insert(lines.back().end(), data.begin(), data.end());
      total_size += data.size();
      trim();
      return;
    }
    size_t take = static_cast<size_t>(nl - data.begin()) + 1;
    lines.back().insert(lines.back().end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    total_size += take;
    last_line_incomplete = false;
    data = data.subspan(take);
    if (data.empty()) {
      trim();
      return;
    }
  }
  while (!data.empty()) {
    auto nl = std::find(data.begin(), data.end(), uint8_t{'\n'});
    if (nl == data.end()) {
      lines.emplace_back(data.begin(), data.end());
      total_size += data.size();
      last_line_incomplete = true;
      break;
    }
    size_t take = static_cast<size_t>(nl - data.begin()) + 1;
    lines.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    total_size += take;
    data = data.subspan(take);
  }
  trim();
}

namespace {

// Where the newest lines of the pieces begin that together stay within both
// bounds, as (piece, offset), when the line before them, which the bounds
// refuse, lies wholly in the pieces and is no longer than the byte bound: such a
// line was never cut short one append at a time, so it and all before it go
// either way. Nothing otherwise. Only the kept tail is walked.
std::optional<std::pair<size_t, size_t>> history_kept_start(std::span<const Bytes> pieces, uint64_t max_bytes,
                                                            size_t max_lines) {
  uint64_t kept_bytes = 0;
  size_t kept_lines = 0;
  uint64_t line = 0;  // bytes of the line being walked back over
  bool last_byte = true;
  std::optional<std::pair<size_t, size_t>> oldest_kept;
  for (size_t p = pieces.size(); p-- > 0;) {
    const Bytes& piece = pieces[p];
    for (size_t i = piece.size(); i-- > 0;) {
      // A newline before the last byte ends the line walked over.
      if (piece[i] == '\n' && !last_byte) {
        if (kept_bytes + line > max_bytes || kept_lines + 1 > max_lines) {
          return oldest_kept && line <= max_bytes ? oldest_kept : std::nullopt;
        }
        kept_bytes += line;
        ++kept_lines;
        oldest_kept = std::pair{p, i + 1};
        line = 0;
      }
      last_byte = false;
      ++line;
    }
  }
  return std::nullopt;
}

}  // namespace

void OutputBuffer::append_all(std::span<const Bytes> pieces) {
  const auto start = history_kept_start(pieces, MAX_TOTAL_SIZE, MAX_LINES);
  if (!start) {
    for (const auto& piece : pieces) append(piece);
    return;
  }
  lines.clear();
  total_size = 0;
  last_line_incomplete = false;
  append(std::span<const uint8_t>(pieces[start->first]).subspan(start->second));
  for (size_t p = start->first + 1; p < pieces.size(); ++p) append(pieces[p]);
}

void OutputBuffer::trim() {
  while (total_size > MAX_TOTAL_SIZE || lines.size() > MAX_LINES) {
    if (lines.size() == 1 && last_line_incomplete) {
      Bytes& only = lines.front();
      if (only.size() > SINGLE_LINE_KEEP) {
        only.erase(only.begin(), only.end() - static_cast<std::ptrdiff_t>(SINGLE_LINE_KEEP));
      }
      total_size = only.size();
      return;
    }
    if (lines.empty()) {
      WLOG_ERROR("OutputBuffer trim invariant broken: total_size={}, lines_len=0", total_size);
      total_size = 0;
      last_line_incomplete = false;
      return;
    }
    size_t removed = lines.front().size();
    lines.pop_front();
    if (total_size < removed) {
      WLOG_ERROR("OutputBuffer total_size underflow avoided: total_size={}, removed_len={}, lines_len={}", total_size,
                 removed, lines.size());
      total_size = 0;
      for (const auto& l : lines) total_size += l.size();
      if (lines.empty()) last_line_incomplete = false;
    } else {
      total_size -= removed;
      if (lines.empty()) last_line_incomplete = false;
    }
  }
}

Bytes OutputBuffer::recent_output(size_t limit) const { return base::terminal::replay_output(lines, limit); }

std::optional<size_t> utf8_split_point(std::span<const uint8_t> chunk, bool check_prefix) {
  const auto split = text::utf8_cut_char(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
  if (!split) return std::nullopt;
  if (check_prefix && *split > 0 && !valid_utf8(chunk.first(*split))) return std::nullopt;
  return split;
}

}  // namespace server::terminal_service
