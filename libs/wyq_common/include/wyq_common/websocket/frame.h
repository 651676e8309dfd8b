#pragma once

// RFC 6455 framing of the client end: frames the server sends are read and
// joined into messages under the client's limits; frames the client sends are
// masked.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wyq_common/tcp/frame_budget.h"

namespace wyq_common::websocket {

enum class Opcode : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

struct Message {
  Opcode kind = Opcode::Binary;  // never Continuation
  std::vector<uint8_t> payload;
};

inline constexpr size_t kMaxMessageSize = 64u << 20;
inline constexpr size_t kMaxFrameSize = 16u << 20;

class MessageReader {
 public:
  explicit MessageReader(size_t max_message = kMaxMessageSize, size_t max_frame = kMaxFrameSize)
      : max_message_(max_message), max_frame_(max_frame) {}

  // Bytes from the connection, in order.
  void push(std::span<const uint8_t> bytes);
  // The next whole message, none while more bytes are needed, or the protocol
  // error's text. After an error the reader stays failed.
  std::expected<std::optional<Message>, std::string> next();

  void set_max_message(size_t bytes) { max_message_ = bytes; }
  // What the reader holds counts against `budget` (the process's by default); past
  // it the reader fails with "Frame memory budget exhausted".
  void set_budget(std::shared_ptr<tcp::FrameBudget> budget);
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::expected<std::optional<Message>, std::string> fail(std::string text);
  // Counts the buffers as they stand; false when the budget refuses them.
  bool account();

  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  // A fragmented data message being joined.
  std::optional<Opcode> partial_kind_;
  std::vector<uint8_t> partial_;
  size_t max_message_;
  size_t max_frame_;
  std::optional<std::string> failed_;
  tcp::FrameBudgetHold budget_;
};

// One final frame of `kind` with `payload`, masked with `mask`.
std::vector<uint8_t> encode_client_frame(Opcode kind, std::span<const uint8_t> payload,
                                         const std::array<uint8_t, 4>& mask);

}  // namespace wyq_common::websocket
