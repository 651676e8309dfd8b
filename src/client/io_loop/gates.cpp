#include <chrono>
#include <utility>

#include <asio/post.hpp>

#include "channel/slot.h"
#include "client/io_loop/io_loop.h"
#include "client/io_loop/state.h"
#include "clipboard/clipboard_listener.h"
#include "clipboard/session_sync.h"
#include "platform/thread.h"
#include "wyq_common/log.h"

namespace client::io_loop {
namespace {
constexpr std::string_view kLogTarget = "libtarnovel::client::io_loop";

channel::Slot<IoLoop::InitialClipboardTask>& task_slot() {
  static channel::Slot<IoLoop::InitialClipboardTask> t;
  return t;
}

constexpr std::chrono::seconds kListenerReadyLimit{5};

}  // namespace

void read_initial_clipboard_blocking(const client::session::Session& session, const std::string& version,
                                     const std::string& platform) {
  // Read before the clipboard: a change during the read makes the result stale.
  const uint64_t sequence = client::session::clipboard_listener_sequence();
  std::optional<message::Message> msg;
  if (session.clipboard_sync_allowed()) {
    msg = clipboard::read_initial_clipboard(version, platform);
    // Switched off while it was read: nothing goes.
    if (!session.clipboard_sync_allowed()) msg.reset();
  }
  session.send(cmd::InitialClipboard{std::move(msg), sequence});
}

void initial_clipboard_task(client::session::Session session, std::string version, std::string peer_platform) {
  // The wait and the read block: they run beside the session's event loop, which
  // drops the result when it has gone meanwhile.
  platform::spawn_detached_thread([session = std::move(session), version = std::move(version),
                                   peer_platform = std::move(peer_platform)] {
    if (auto ready = clipboard::ClipboardListener::wait_ready(kListenerReadyLimit); !ready) {
      WLOG_ERROR("Failed to wait for clipboard listener readiness (limit {}): {}", "5s", ready.error().message);
      session.send(cmd::InitialClipboard{std::nullopt, client::session::clipboard_listener_sequence()});
      return;
    }
    read_initial_clipboard_blocking(session, version, peer_platform);
  });
}

void IoLoop::set_initial_clipboard_task(InitialClipboardTask task) { task_slot().set(std::move(task)); }

DecoderEntry& IoLoop::add_decoder_entry(int64_t display, media::MediaSender tx) {
  DecoderEntry& entry = state_->decoder_entries[display];
  entry = DecoderEntry{};
  entry.tx = std::move(tx);
  return entry;
}

bool IoLoop::accept_peer_info(const message::PeerInfo& pi) {
  client::session::note_peer_info(state_->peer_facts, pi);
  if (client::session::check_feature_gates(session_, state_->peer_facts, pi)) return true;
  // Kept, so that what follows the refusal knows the peer's version.
  session_.config()->write([&](SessionConfig& c) {
    c.peer_info = pi;
    c.handle_peer_info(pi);
    return 0;
  });
  return false;
}

void IoLoop::start_initial_clipboard_sync() {
  auto peer = session_.config()->read([](const SessionConfig& c) {
    return c.peer_info ? std::optional(std::pair(c.peer_info->version, c.peer_info->platform)) : std::nullopt;
  });
  if (!peer) {
    WLOG_ERROR("Cannot start initial clipboard sync without peer information");
    return;
  }
  state_->initial_clipboard_pending = true;
  InitialClipboardTask task = task_slot().get();
  if (!task) task = initial_clipboard_task;
  auto run = [task = std::move(task), session = session_, peer = std::move(*peer)]() mutable {
    task(std::move(session), std::move(peer.first), std::move(peer.second));
  };
  if (state_->waker) {
    asio::post(state_->waker->executor(), std::move(run));
  } else {
    run();
  }
}

void IoLoop::update_recording() {
  auto active = client::session::recording_state_change(session_.config(), state_->last_recording_state);
  if (!active) return;
  WLOG_INFO("record screen start: {}", *active ? "true" : "false");
  for (const auto& [display, entry] : state_->decoder_entries) {
    if (entry.tx) (void)entry.tx->push(media::MediaData{media::MediaData::RecordScreen{*active}});
  }
  message::Message msg;
  msg.mut_misc().set_client_record_status(*active);
  session_.send_message(std::move(msg));
}

}  // namespace client::io_loop
