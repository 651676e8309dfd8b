#include "wyq_common/websocket/frame.h"

#include <fmt/format.h>

#include "text/utf8.h"

namespace wyq_common::websocket {

namespace {

constexpr size_t kKeptBuffer = 64 * 1024;

}  // namespace

void MessageReader::set_budget(std::shared_ptr<tcp::FrameBudget> budget) {
  budget_.use(std::move(budget));
  (void)account();
}

bool MessageReader::account() {
  // A drained buffer that grew for one large frame goes back.
  if (pos_ == buf_.size() && buf_.capacity() > kKeptBuffer) {
    std::vector<uint8_t>().swap(buf_);
    pos_ = 0;
  }
  const size_t held = buf_.capacity() + partial_.capacity();
  if (held < budget_.held()) budget_.release();
  return budget_.hold(held);
}

void MessageReader::push(std::span<const uint8_t> bytes) {
  // Drops what was consumed before growing, so the buffer holds about one frame.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= kKeptBuffer)) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  if (!failed_ && !account()) failed_ = "Frame memory budget exhausted";
}

std::expected<std::optional<Message>, std::string> MessageReader::fail(std::string text) {
  failed_ = text;
  return std::unexpected(std::move(text));
}

std::expected<std::optional<Message>, std::string> MessageReader::next() {
  if (failed_) return std::unexpected(*failed_);
  for (;;) {
    const size_t avail = buf_.size() - pos_;
    if (avail < 2) return std::nullopt;
    const uint8_t* p = buf_.data() + pos_;
    const bool fin = p[0] & 0x80;
    const uint8_t rsv = p[0] & 0x70;
    const uint8_t op = p[0] & 0x0F;
    const bool masked = p[1] & 0x80;
    uint64_t len = p[1] & 0x7F;
    size_t header = 2;
    if (rsv) return fail("Reserved bits are non-zero");
    if (len == 126) {
      if (avail < 4) return std::nullopt;
      len = uint64_t{p[2]} << 8 | p[3];
      header = 4;
    } else if (len == 127) {
      if (avail < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
      header = 10;
      if (len >> 63) return fail("Invalid frame length");
    }
    const bool control = op >= 8;
    if (op != 0 && op != 1 && op != 2 && op != 8 && op != 9 && op != 10) {
      return fail(fmt::format("Encountered invalid opcode: {}", op));
    }
    if (control && !fin) return fail("Fragmented control frame");
    if (control && len > 125) return fail("Control frame too big (payload must be 125 bytes or less)");
    // Limits are checked on the announced length, before any payload is held.
    if (len > max_frame_) return fail(fmt::format("Space limit exceeded: Message too long: {} > {}", len, max_frame_));
    if (!control) {
      size_t so_far = op == 0 ? partial_.size() : 0;
      if (so_far + len > max_message_) {
        return fail(fmt::format("Space limit exceeded: Message too long: {} > {}", so_far + len, max_message_));
      }
    }
    if (masked) return fail("Received a masked frame from server");
    if (avail - header < len) return std::nullopt;
    const uint8_t* data = p + header;
    pos_ += header + static_cast<size_t>(len);

    if (control) {
      Message m{static_cast<Opcode>(op), std::vector<uint8_t>(data, data + len)};
      if (m.kind == Opcode::Close && m.payload.size() == 1) return fail("Invalid close frame payload");
      return m;
    }
    if (op == 0) {
      if (!partial_kind_) return fail("Continue frame but nothing to continue");
      partial_.insert(partial_.end(), data, data + len);
      if (!account()) return fail("Frame memory budget exhausted");
      if (!fin) continue;
    } else {
      if (partial_kind_) return fail("Received a new data frame while a fragmented message is unfinished");
      if (fin) {
        Message m{static_cast<Opcode>(op), std::vector<uint8_t>(data, data + len)};
        if (m.kind == Opcode::Text &&
            !text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(m.payload.data()), m.payload.size()))) {
          return fail("Text message is not valid UTF-8");
        }
        return m;
      }
      partial_kind_ = static_cast<Opcode>(op);
      partial_.assign(data, data + len);
      if (!account()) return fail("Frame memory budget exhausted");
      continue;
    }
    Message m{*partial_kind_, std::move(partial_)};
    partial_kind_.reset();
    partial_ = {};
    (void)account();
    if (m.kind == Opcode::Text &&
        !text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(m.payload.data()), m.payload.size()))) {
      return fail("Text message is not valid UTF-8");
    }
    return m;
  }
}

std::vector<uint8_t> encode_client_frame(Opcode kind, std::span<const uint8_t> payload,
                                         const std::array<uint8_t, 4>& mask) {
  std::vector<uint8_t> out;
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<uint8_t>(0x80 | static_cast<uint8_t>(kind)));
  const size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<uint8_t>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(0x80 | 126);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x80 | 127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(uint64_t{n} >> (8 * i)));
  }
  out.insert(out.end(), mask.begin(), mask.end());
  size_t start = out.size();
  out.insert(out.end(), payload.begin(), payload.end());
  for (size_t i = 0; i < n; ++i) out[start + i] ^= mask[i & 3];
  return out;
}

}  // namespace wyq_common::websocket
