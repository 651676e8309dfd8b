/*
 * Filters text in one pass over a repaired copy. utf8_lossy has to run first: the helpers take
 * length and value bits from the lead byte without checking what follows. Each character is then
 * dropped, appended whole, or ends the output.
 */
#include "text/terminal.h"

#include <cstdint>

#include "text/utf8.h"

namespace text {
namespace {

// The length of the well-formed sequence starting with `lead`.
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

uint32_t code_point(std::string_view seq) {
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(seq[i])); };
  switch (seq.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_hidden(uint32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  // Bidirectional embeddings, overrides and isolates reorder what follows them.
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string for_terminal(std::string_view in, size_t max_bytes) {
  const std::string clean = utf8_lossy(in);
  std::string out;
  for (size_t i = 0; i < clean.size();) {
    const size_t n = sequence_length(static_cast<unsigned char>(clean[i]));
    const std::string_view seq = std::string_view(clean).substr(i, n);
    i += n;
    if (is_hidden(code_point(seq))) continue;
    // Dropped characters cost nothing of the limit. The first one that does not fit ends the text,
    // even when a shorter one follows; skipping it would leave a gap.
    if (out.size() + seq.size() > max_bytes) break;
    out += seq;
  }
  return out;
}

}  // namespace text
