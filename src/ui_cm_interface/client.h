#pragma once

// The connection manager's records of the incoming sessions, the table that holds
// them and the operations the page's commands invoke. The page's commands run on
// the shell's threads; they reach a session only through the table's lock and the
// session task's outgoing queue, which never blocks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "channel/mailbox.h"
#include "channel/slot.h"
#include "ipc/data.h"
#include "message.wyq.h"

namespace ui_cm_interface {

// The sending end of a session task's outgoing queue.
using CmSender = channel::MailboxSender<ipc::Data>;
using CmReceiver = channel::MailboxReceiver<ipc::Data>;

// Takes one event object for the page.
using CmEventFn = std::function<void(nlohmann::json)>;
using CmEventSink = std::shared_ptr<const CmEventFn>;
CmEventSink make_event_sink(CmEventFn fn);
// Hands `event` to the sink; a null sink drops it.
void emit_event(const CmEventSink& sink, nlohmann::json event);

struct CmClient {
  int32_t id = 0;
  bool authorized = false;
  bool disconnected = false;
  bool is_file_transfer = false;
  bool is_view_camera = false;
  bool is_terminal = false;
  std::string port_forward;
  std::string name;
  std::string avatar;
  std::string peer_id;
  bool keyboard = false;
  bool clipboard = false;
  bool audio = false;
  bool file = false;
  bool restart = false;
  bool recording = false;
  bool block_input = false;
  bool privacy_mode = false;
  bool from_switch = false;
  bool in_voice_call = false;
  bool incoming_voice_call = false;
  // Not shown to the page; empty only in records built by tests.
  std::optional<CmSender> sender;
};

using CmClients = std::unordered_map<int32_t, CmClient>;
using ClientTable = channel::Slot<CmClients, std::shared_mutex>;
ClientTable& client_table();

// A copy of every record (senders included), for the page's overview.
std::vector<CmClient> client_snapshot();

// Adds the record of a Login: first drops the disconnected records of the same
// peer (without an event), then inserts under `login.id`, replacing a record of
// that id, then hands "add" to the sink.
void add_client(const CmEventSink& sink, const ipc::Login& login, CmSender sender);
// `close`: removes the record, else marks it disconnected; "remove" goes to the
// sink in either case.
void remove_client(const CmEventSink& sink, int32_t id, bool close);

// The page's operations; an unknown id does nothing.
void authorize(int32_t id);
void send_chat(int32_t id, std::string text);
void switch_permission(int32_t id, std::string name, bool enabled);
// Closes a waiting request alone; for a running session, every connection of its peer.
void close(int32_t id);

// The session task's flag updates; a copy of the changed record, or nothing
// without a record.
std::optional<CmClient> set_privacy_mode(int32_t id, bool enabled);
void set_voice_call(int32_t id, bool in_call, bool incoming);

// Sends a peer message to the session server through `sender`.
void send_peer_message(message::Message msg, const CmSender& sender);

// Hands {"ev": "chat", "id": id, "text": text} to the sink.
void chat_event_json(const CmEventSink& sink, int32_t id, std::string text);

// Puts `data` on a queue; a closed queue is only noted at Debug.
void push_noted(const CmSender& sender, ipc::Data data);

}  // namespace ui_cm_interface
