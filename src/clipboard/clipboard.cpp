// Conversion of received items, the owner marker, the shared context and the
// writer of received content.

#include "clipboard/clipboard.h"

#include <thread>
#include <utility>

#include "clipboard/x11_clipboard.h"
#include "platform/thread.h"
#include "text/utf8.h"
#include "wyq_common/compress.h"
#include "wyq_common/log.h"

namespace clipboard {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::clipboard";

std::mutex& opener_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
ContextOpener& opener_slot() {
  static auto* o = new ContextOpener;
  return *o;
}

std::string as_text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

std::string_view side_name(ClipboardSide side) { return side == ClipboardSide::Host ? "host" : "client"; }

ClipboardData owner_marker(ClipboardSide side) {
  const uint8_t byte = side == ClipboardSide::Host ? 1 : 2;
  return Special{std::string(kOwnerFormat), {byte}};
}

Result<std::unique_ptr<ClipboardContext>> open_clipboard_context() { return x11::open_context(); }

void set_context_opener(ContextOpener opener) {
  std::lock_guard lock(opener_mutex());
  opener_slot() = std::move(opener);
}

Result<std::unique_ptr<ClipboardContext>> new_clipboard_context_with_retry(
    const std::function<void(std::chrono::milliseconds)>& pause) {
  ContextOpener opener;
  {
    std::lock_guard lock(opener_mutex());
    opener = opener_slot();
  }
  constexpr int kAttempts = 5;
  Result<std::unique_ptr<ClipboardContext>> last = wyq_common::make_error("no attempt made");
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    last = opener ? opener() : open_clipboard_context();
    if (last) return last;
    if (attempt < kAttempts) pause(std::chrono::milliseconds(30 * attempt));
  }
  return last;
}

Result<std::unique_ptr<ClipboardContext>> new_clipboard_context_with_retry() {
  return new_clipboard_context_with_retry([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

ClipboardContextHolder& clipboard_context_holder() {
  // Never destroyed: detached writers may still hold it while the process exits.
  static auto* holder = new ClipboardContextHolder;
  return *holder;
}

std::optional<ClipboardData> message_to_clipboard_data(const message::Clipboard& msg) {
  std::vector<uint8_t> payload;
  if (msg.compress) {
    // A payload that fails to expand (corrupt, or past the size cap) counts as empty.
    if (auto out = wyq_common::compress::decompress(msg.content.span())) payload = std::move(*out);
  } else {
    payload.assign(msg.content.data(), msg.content.data() + msg.content.size());
  }
  using F = message::ClipboardFormat;
  switch (msg.format) {
    case F::Text:
    case F::Rtf:
    case F::Html: {
      std::string s = as_text(payload);
      if (!text::is_valid_utf8(s)) return std::nullopt;
      if (msg.format == F::Text) return Text{std::move(s)};
      if (msg.format == F::Rtf) return Rtf{std::move(s)};
      return Html{std::move(s)};
    }
    case F::ImageRgba: {
      if (msg.width <= 0 || msg.height <= 0) return std::nullopt;
      // In 64 bits: 65536 x 16384 x 4 is 2^32 and wraps to 0 in 32.
      const uint64_t expected = uint64_t(msg.width) * uint64_t(msg.height) * 4;
      if (payload.size() != expected) return std::nullopt;
      return Image{Rgba{std::move(payload), uint32_t(msg.width), uint32_t(msg.height)}};
    }
    case F::ImagePng: return Image{Png{std::move(payload)}};
    case F::ImageSvg: {
      std::string s = as_text(payload);
      if (!text::is_valid_utf8(s)) s.clear();
      return Image{Svg{std::move(s)}};
    }
    case F::Special:
      // Only this program writes its marker; a received one would hide the content from the watcher.
      if (msg.special_name == kOwnerFormat) return std::nullopt;
      return Special{msg.special_name, std::move(payload)};
  }
  return std::nullopt;
}

void apply_clipboard_items(std::vector<message::Clipboard> items, ClipboardSide side) {
  std::vector<ClipboardData> data;
  data.reserve(items.size() + 1);
  for (const auto& m : items) {
    if (auto d = message_to_clipboard_data(m)) data.push_back(std::move(*d));
  }
  items.clear();
  if (data.empty()) return;

  auto& holder = clipboard_context_holder();
  std::lock_guard holder_lock(holder.mutex);
  if (!holder.context) {
    auto ctx = new_clipboard_context_with_retry();
    if (!ctx) {
      WLOG_ERROR("Failed to create clipboard context: {}", ctx.error().what());
      return;
    }
    holder.context = std::move(*ctx);
  }
  data.push_back(owner_marker(side));
  AccessResult<void> written;
  {
    std::lock_guard access_lock(CLIPBOARD_ACCESS_LOCK);
    written = holder.context->set(std::move(data));
  }
  if (written) {
    WLOG_DEBUG("{} updated on {}", "clipboard", side_name(side));
  } else {
    WLOG_DEBUG("Failed to set clipboard: {}", written.error().message);
  }
}

void update_clipboard_in_thread(std::vector<message::Clipboard> items, ClipboardSide side) {
  platform::spawn_detached_thread(
      [items = std::move(items), side]() mutable { apply_clipboard_items(std::move(items), side); });
}

}  // namespace clipboard
