#pragma once

// Clipboard items as the access layer takes and gives them, their conversion
// from received peer messages, the owner marker and the process-wide locks, and
// the writer of content received from the other side of a session.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "message.wyq.h"
#include "wyq_common/error.h"

namespace clipboard {

using wyq_common::Error;
using wyq_common::Result;

struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Html {
  std::string text;
  bool operator==(const Html&) const = default;
};
struct Rtf {
  std::string text;
  bool operator==(const Rtf&) const = default;
};
struct Rgba {
  std::vector<uint8_t> pixels;  // width * height * 4 bytes, row by row
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Rgba&) const = default;
};
struct Png {
  std::vector<uint8_t> bytes;
  bool operator==(const Png&) const = default;
};
struct Svg {
  std::string text;
  bool operator==(const Svg&) const = default;
};
struct Image {
  std::variant<Rgba, Png, Svg> data;
  bool operator==(const Image&) const = default;
};
struct Special {
  std::string name;
  std::vector<uint8_t> bytes;
  bool operator==(const Special&) const = default;
};
struct FileUrl {
  std::vector<std::string> paths;
  bool operator==(const FileUrl&) const = default;
};
struct Empty {
  bool operator==(const Empty&) const = default;
};

// One clipboard item.
using ClipboardData = std::variant<Text, Html, Rtf, Image, Special, FileUrl, Empty>;

// A kind a read asks for; `name` only for Special.
struct ReadFormat {
  enum class Kind : uint8_t { Text, Html, Rtf, ImageRgba, ImagePng, ImageSvg, Special };
  Kind kind;
  std::string_view name = {};
};

// The name of the owner marker format, visible to every program on the desktop.
inline constexpr std::string_view kOwnerFormat = "dyn.com.tarnovel.owner";

// What every read asks for, in this order.
inline constexpr std::array<ReadFormat, 8> READ_FORMATS = {{
    {ReadFormat::Kind::Text},
    {ReadFormat::Kind::Html},
    {ReadFormat::Kind::Rtf},
    {ReadFormat::Kind::ImageRgba},
    {ReadFormat::Kind::ImagePng},
    {ReadFormat::Kind::ImageSvg},
    {ReadFormat::Kind::Special, "XML Spreadsheet"},
    {ReadFormat::Kind::Special, kOwnerFormat},
}};

// Which end of a session wrote content.
enum class ClipboardSide : uint8_t { Host = 0, Client = 1 };

// "host" or "client".
std::string_view side_name(ClipboardSide side);

// The marker item a write of the given side appends: byte 1 for Host, 2 for Client.
ClipboardData owner_marker(ClipboardSide side);

// A failure of the access layer; callers retry only when the clipboard is occupied.
struct AccessError {
  enum class Kind : uint8_t { Occupied, Other };
  Kind kind = Kind::Other;
  std::string message;
};
template <typename T>
using AccessResult = std::expected<T, AccessError>;

// An open handle to the system clipboard; used by one thread at a time.
class ClipboardContext {
 public:
  virtual ~ClipboardContext() = default;
  // One item per requested kind, in the order asked; Empty where nothing is there.
  virtual AccessResult<std::vector<ClipboardData>> get(std::span<const ReadFormat> formats) = 0;
  // Replaces the clipboard with all the items at once.
  virtual AccessResult<void> set(std::vector<ClipboardData> items) = 0;
  // The same for the PRIMARY selection; an error where the desktop has none.
  virtual AccessResult<void> set_primary(std::vector<ClipboardData> items);
  // False once the connection to the display is gone for good: a new context is needed.
  virtual bool alive() { return true; }
};

using ContextOpener = std::function<Result<std::unique_ptr<ClipboardContext>>()>;

// Opens a context on the desktop the process runs on: Wayland data control when
// WAYLAND_DISPLAY is set and the compositor has it, X11 otherwise.
Result<std::unique_ptr<ClipboardContext>> open_clipboard_context();

// Replaces the opener used by new_clipboard_context_with_retry; an empty
// function restores the desktop's own.
void set_context_opener(ContextOpener opener);

// Up to 5 attempts, pausing 30, 60, 90 and 120 ms between them; the last error.
Result<std::unique_ptr<ClipboardContext>> new_clipboard_context_with_retry();
// The same with the pause given, for tests.
Result<std::unique_ptr<ClipboardContext>> new_clipboard_context_with_retry(
    const std::function<void(std::chrono::milliseconds)>& pause);

// Serialises every read and write of the system clipboard in the process.
// Taken after the context holder's mutex.
inline std::mutex CLIPBOARD_ACCESS_LOCK;

// The context the writers of received content share, opened on first need and
// kept for the life of the process.
struct ClipboardContextHolder {
  std::mutex mutex;
  std::unique_ptr<ClipboardContext> context;
};
ClipboardContextHolder& clipboard_context_holder();

// The one named format that travels besides the standard kinds.
inline constexpr std::string_view kSpreadsheetFormat = "XML Spreadsheet";

// The most a received item may hold once expanded: texts (and named formats) and images.
inline constexpr uint64_t kMaxReceivedTextBytes = 32ull << 20;
inline constexpr uint64_t kMaxReceivedImageBytes = 64ull << 20;

// The item a received message gives, or nothing when it cannot be written: a
// payload that does not expand or decode is dropped rather than written as an
// empty item, and only the named formats a read produces are accepted (never the
// owner marker nor a file manager's list), within the size limits above.
// `budget` lowers the cap further: an item that expands past it is dropped.
std::optional<ClipboardData> message_to_clipboard_data(const message::Clipboard& msg, uint64_t budget = UINT64_MAX);

// The most one received message may hold once its items are expanded, all together.
inline constexpr uint64_t kMaxReceivedMessageBytes = 96ull << 20;

// The items of one received message within kMaxReceivedMessageBytes in all: the
// first item that would go past it ends the message, it and every later item
// dropped, so that a message of many small items that each expand to their own
// cap neither holds gigabytes nor costs an expansion per item.
std::vector<ClipboardData> message_items_to_clipboard_data(const std::vector<message::Clipboard>& items);

// The bytes an item holds once expanded.
uint64_t clipboard_data_size(const ClipboardData& item);

// The message of one item; nothing for file lists and empty items.
std::optional<message::Clipboard> clipboard_data_to_message(const ClipboardData& item);
// Text, Html and Rtf: UTF-8 bytes, compressed when that saves bytes.
message::Clipboard text_clipboard_message(std::string_view text, message::ClipboardFormat format);

// A marker of this program's own write: at least one byte, bit 0 or 1 set.
bool is_own_marker(const ClipboardData& item);

// A read's result: the message (member multi_clipboards) and the same list.
struct ReadClipboard {
  message::Message message;
  message::MultiClipboards list;
};
// Reads, filters and converts the current clipboard. `slot` is the caller's
// context, opened when empty and kept. Without `force`, content this program
// wrote gives nothing. Blocks.
std::optional<ReadClipboard> read_clipboard_message(std::unique_ptr<ClipboardContext>& slot, bool force);
// The same with the pause between occupied answers given, for tests.
std::optional<ReadClipboard> read_clipboard_message(std::unique_ptr<ClipboardContext>& slot, bool force,
                                                    const std::function<void(std::chrono::milliseconds)>& pause);

// Writes a received batch with the side's marker; blocks while the clipboard is
// written. Nothing convertible: the clipboard is not touched.
void apply_clipboard_items(std::vector<message::Clipboard> items, ClipboardSide side);

// Runs apply_clipboard_items on the writer thread (run_clipboard_write); returns at once.
void update_clipboard_in_thread(std::vector<message::Clipboard> items, ClipboardSide side);
// Runs a clipboard write on the process's one writer thread, where a newer write
// replaces one still waiting.
void run_clipboard_write(std::move_only_function<void()> job);

}  // namespace clipboard
