// The first clipboard sync of a session and the single-item gate.

#include "clipboard/session_sync.h"

#include "clipboard/clipboard.h"
#include "clipboard/clipboard_listener.h"
#include "wyq_common/log.h"
#include "wyq_common/version.h"

namespace clipboard {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::clipboard";

std::optional<message::Message> first_text(const message::MultiClipboards& list) {
  for (const auto& c : list.clipboards) {
    if (c.format != message::ClipboardFormat::Text) continue;
    message::Message msg;
    msg.mut_clipboard() = c;
    return msg;
  }
  return std::nullopt;
}

}  // namespace

bool peer_supports_multi_clipboards(std::string_view version, std::string_view platform) {
  const int64_t v = wyq_common::version_to_number(version);
  if (v < wyq_common::version_to_number("1.3.0")) return false;
  if (platform.empty() || platform == "iOS") return false;
  if (platform == "Android") return v >= wyq_common::version_to_number("1.3.3");
  return true;
}

std::optional<message::Message> single_clipboard_for_old_peer(std::string_view version, std::string_view platform,
                                                              const message::MultiClipboards& list) {
  if (peer_supports_multi_clipboards(version, platform)) return std::nullopt;
  return first_text(list);
}

std::optional<message::Message> read_initial_clipboard(std::string_view version, std::string_view platform) {
  {
    std::lock_guard lock(clipboard_listener_lock());
    if (!listener_ready_locked(clipboard_listener_record())) {
      WLOG_ERROR("Cannot read initial clipboard before the listener is ready");
      return std::nullopt;
    }
  }
  auto ctx = new_clipboard_context_with_retry();
  if (!ctx) {
    WLOG_ERROR("Failed to create clipboard context for initial sync: {}", ctx.error().message);
    return std::nullopt;
  }
  std::unique_ptr<ClipboardContext> slot = std::move(*ctx);
  auto read = read_clipboard_message(slot, true);
  if (!read) return std::nullopt;
  if (peer_supports_multi_clipboards(version, platform)) return std::move(read->message);
  return first_text(read->list);
}

}  // namespace clipboard
