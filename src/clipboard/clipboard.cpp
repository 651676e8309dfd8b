// Conversion of received items, the owner marker, the shared context and the
// writer of received content.

#include "clipboard/clipboard.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <utility>

#include "clipboard/wayland_clipboard.h"
#include "clipboard/x11_clipboard.h"
#include "platform/thread.h"
#include "text/utf8.h"
#include "wyq_common/compress/compress.h"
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

// One block copy: a received item may hold tens of MiB.
std::string as_text(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string_view side_name(ClipboardSide side) { return side == ClipboardSide::Host ? "host" : "client"; }

ClipboardData owner_marker(ClipboardSide side) {
  const uint8_t byte = side == ClipboardSide::Host ? 1 : 2;
  return Special{std::string(kOwnerFormat), {byte}};
}

AccessResult<void> ClipboardContext::set_primary(std::vector<ClipboardData>) {
  return std::unexpected(AccessError{AccessError::Kind::Other, "this clipboard has no primary selection"});
}

Result<std::unique_ptr<ClipboardContext>> open_clipboard_context() {
  // The session type decides as for the watcher; without data control, XWayland's X11 serves.
  if (std::getenv("WAYLAND_DISPLAY") != nullptr) {
    auto wl = wayland::open_context();
    if (wl) return wl;
    auto x = x11::open_context();
    if (x) return x;
    return wyq_common::make_error(fmt::format("{}; {}", wl.error().message, x.error().message));
  }
  return x11::open_context();
}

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

std::optional<ClipboardData> message_to_clipboard_data(const message::Clipboard& msg, uint64_t budget) {
  using F = message::ClipboardFormat;
  const bool image = msg.format == F::ImageRgba || msg.format == F::ImagePng || msg.format == F::ImageSvg;
  const uint64_t cap = std::min(image ? kMaxReceivedImageBytes : kMaxReceivedTextBytes, budget);
  std::vector<uint8_t> payload;
  if (msg.compress) {
    // A payload that fails to expand (corrupt, or past the item's cap, where the
    // expansion stops) is dropped, never written as an empty item over the user's
    // clipboard.
    auto out = wyq_common::compress::decompress(msg.content.span(), cap);
    if (!out) {
      WLOG_WARN("Received clipboard item dropped: {}", out.error().message);
      return std::nullopt;
    }
    payload = std::move(*out);
  } else {
    payload.assign(msg.content.data(), msg.content.data() + msg.content.size());
  }
  if (payload.size() > cap) {
    WLOG_WARN("Received clipboard item of {} bytes exceeds the limit, dropped", payload.size());
    return std::nullopt;
  }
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
      if (expected > kMaxReceivedImageBytes || payload.size() != expected) return std::nullopt;
      return Image{Rgba{std::move(payload), uint32_t(msg.width), uint32_t(msg.height)}};
    }
    case F::ImagePng: return Image{Png{std::move(payload)}};
    case F::ImageSvg: {
      std::string s = as_text(payload);
      if (!text::is_valid_utf8(s)) return std::nullopt;
      return Image{Svg{std::move(s)}};
    }
    case F::Special:
      // Only what a read produces: a received marker would hide the content from the
      // watcher, and a file list could make a file manager paste files.
      if (msg.special_name != kSpreadsheetFormat) return std::nullopt;
      return Special{msg.special_name, std::move(payload)};
  }
  return std::nullopt;
}

uint64_t clipboard_data_size(const ClipboardData& item) {
  return std::visit(
      [](const auto& d) -> uint64_t {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, Image>) {
          return std::visit(
              [](const auto& i) -> uint64_t {
                using I = std::decay_t<decltype(i)>;
                if constexpr (std::is_same_v<I, Rgba>) return i.pixels.size();
                if constexpr (std::is_same_v<I, Png>) return i.bytes.size();
                if constexpr (std::is_same_v<I, Svg>) return i.text.size();
                return 0;
              },
              d.data);
        } else if constexpr (std::is_same_v<T, Special>) {
          return d.bytes.size();
        } else if constexpr (requires { d.text; }) {
          return d.text.size();
        } else {
          return 0;
        }
      },
      item);
}

std::vector<ClipboardData> message_items_to_clipboard_data(const std::vector<message::Clipboard>& items) {
  using F = message::ClipboardFormat;
  std::vector<ClipboardData> data;
  uint64_t left = kMaxReceivedMessageBytes;
  for (const auto& m : items) {
    if (left == 0) {
      WLOG_WARN("Received clipboard items dropped: the message holds more than {} MiB ({} of {} items kept)",
                kMaxReceivedMessageBytes >> 20, data.size(), items.size());
      break;
    }
    if (auto d = message_to_clipboard_data(m, left)) {
      left -= std::min(left, clipboard_data_size(*d));
      data.push_back(std::move(*d));
    } else if (m.compress) {
      // The expansion may have run up to the cap before it failed: it counts as
      // that much, so that failing items cannot cost an expansion each either.
      const bool image = m.format == F::ImageRgba || m.format == F::ImagePng || m.format == F::ImageSvg;
      left -= std::min(left, image ? kMaxReceivedImageBytes : kMaxReceivedTextBytes);
    }
  }
  return data;
}

namespace {

// Compressed only when the result is non-empty and strictly shorter.
void set_payload(message::Clipboard& c, std::span<const uint8_t> bytes) {
  auto packed = wyq_common::compress::compress(bytes);
  if (!packed.empty() && packed.size() < bytes.size()) {
    c.content = base::wire::Bytes(std::span<const uint8_t>(packed));
    c.compress = true;
  } else {
    c.content = base::wire::Bytes(bytes);
    c.compress = false;
  }
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

message::Clipboard text_clipboard_message(std::string_view text, message::ClipboardFormat format) {
  message::Clipboard c;
  c.format = format;
  set_payload(c, bytes_of(text));
  return c;
}

std::optional<message::Clipboard> clipboard_data_to_message(const ClipboardData& item) {
  using F = message::ClipboardFormat;
  if (const auto* t = std::get_if<Text>(&item)) return text_clipboard_message(t->text, F::Text);
  if (const auto* h = std::get_if<Html>(&item)) return text_clipboard_message(h->text, F::Html);
  if (const auto* r = std::get_if<Rtf>(&item)) return text_clipboard_message(r->text, F::Rtf);
  if (const auto* im = std::get_if<Image>(&item)) {
    message::Clipboard c;
    if (const auto* x = std::get_if<Rgba>(&im->data)) {
      c.format = F::ImageRgba;
      set_payload(c, x->pixels);
      c.width = int32_t(x->width);
      c.height = int32_t(x->height);
    } else if (const auto* p = std::get_if<Png>(&im->data)) {
      c.format = F::ImagePng;
      c.content = base::wire::Bytes(std::span<const uint8_t>(p->bytes));
    } else if (const auto* s = std::get_if<Svg>(&im->data)) {
      c.format = F::ImageSvg;
      set_payload(c, bytes_of(s->text));
    }
    return c;
  }
  if (const auto* sp = std::get_if<Special>(&item)) {
    message::Clipboard c;
    c.format = F::Special;
    c.special_name = sp->name;
    set_payload(c, sp->bytes);
    return c;
  }
  return std::nullopt;
}

bool is_own_marker(const ClipboardData& item) {
  const auto* sp = std::get_if<Special>(&item);
  return sp && sp->name == kOwnerFormat && !sp->bytes.empty() && (sp->bytes[0] & 3) != 0;
}

std::optional<ReadClipboard> read_clipboard_message(std::unique_ptr<ClipboardContext>& slot, bool force,
                                                    const std::function<void(std::chrono::milliseconds)>& pause) {
  if (!slot) {
    auto opened = new_clipboard_context_with_retry();
    if (!opened) return std::nullopt;
    slot = std::move(*opened);
  }
  std::vector<ClipboardData> items;
  {
    std::unique_lock lock(CLIPBOARD_ACCESS_LOCK);
    constexpr int kOccupiedTries = 3;
    std::optional<std::string> failed;
    for (int attempt = 1;; ++attempt) {
      auto got = slot->get(READ_FORMATS);
      if (got) {
        items = std::move(*got);
        break;
      }
      if (got.error().kind != AccessError::Kind::Occupied) {
        WLOG_ERROR("Failed to get clipboard formats, {}", got.error().message);
        failed = got.error().message;
        break;
      }
      WLOG_DEBUG("Failed to get clipboard formats, clipboard is occupied, retrying... {}", attempt);
      pause(std::chrono::milliseconds(33));
      if (attempt == kOccupiedTries) {
        failed = fmt::format("Failed to get clipboard formats, clipboard is occupied, {} retries failed", kOccupiedTries);
        break;
      }
    }
    if (failed) {
      lock.unlock();
      WLOG_ERROR("Failed to get clipboard content. {}", *failed);
      return std::nullopt;
    }
    std::erase_if(items, [](const ClipboardData& d) { return std::holds_alternative<Empty>(d); });
    if (items.empty()) return std::nullopt;
    if (!force && std::any_of(items.begin(), items.end(), is_own_marker)) return std::nullopt;
    std::erase_if(items, [](const ClipboardData& d) {
      if (const auto* sp = std::get_if<Special>(&d)) return sp->name == kOwnerFormat;
      if (const auto* t = std::get_if<Text>(&d)) return t->text.empty();
      return false;
    });
  }
  if (items.empty()) return std::nullopt;
  ReadClipboard out;
  for (const auto& item : items) {
    if (auto c = clipboard_data_to_message(item)) out.list.clipboards.push_back(std::move(*c));
  }
  out.message.mut_multi_clipboards() = out.list;
  return out;
}

std::optional<ReadClipboard> read_clipboard_message(std::unique_ptr<ClipboardContext>& slot, bool force) {
  return read_clipboard_message(slot, force, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

void apply_clipboard_items(std::vector<message::Clipboard> items, ClipboardSide side) {
  std::vector<ClipboardData> data = message_items_to_clipboard_data(items);
  items.clear();
  if (data.empty()) return;

  auto& holder = clipboard_context_holder();
  std::lock_guard holder_lock(holder.mutex);
  // A context whose display went away (a restarted compositor) cannot write again.
  if (!holder.context || !holder.context->alive()) {
    holder.context.reset();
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

namespace {

// One writer thread for the process. A write waits for the one before it, and a
// newer write replaces one still waiting: only the latest content matters, and a
// burst of items costs one thread and at most two items in memory, not a thread
// and an expansion each.
class ClipboardWriter {
 public:
  void submit(std::move_only_function<void()> job) {
    std::lock_guard lock(mu_);
    waiting_ = std::move(job);
    if (!running_) {
      running_ = true;
      platform::spawn_detached_thread([this] { run(); });
    }
    ready_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      // An idle writer ends after a while; the next write starts another.
      if (!ready_.wait_for(lock, std::chrono::seconds(30), [this] { return static_cast<bool>(waiting_); })) {
        running_ = false;
        return;
      }
      auto job = std::exchange(waiting_, nullptr);
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  // Not a Mailbox: a newer job replaces the waiting one, and the idle thread ends
  // under the same lock that decides whether a submit starts another.
  std::condition_variable ready_;
  std::move_only_function<void()> waiting_;
  bool running_ = false;
};

ClipboardWriter& clipboard_writer() {
  // Never destroyed: its thread may still be writing while the process exits.
  static auto* writer = new ClipboardWriter;
  return *writer;
}

}  // namespace

void run_clipboard_write(std::move_only_function<void()> job) { clipboard_writer().submit(std::move(job)); }

void update_clipboard_in_thread(std::vector<message::Clipboard> items, ClipboardSide side) {
  run_clipboard_write([items = std::move(items), side]() mutable { apply_clipboard_items(std::move(items), side); });
}

}  // namespace clipboard
