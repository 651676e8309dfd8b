#include "ui_cm_interface/client.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "channel/noted.h"
#include "common/identity/app.h"
#include "ui_cm_interface/cm_events.h"
#include "ui_cm_interface/page_text.h"
#include "wyq_common/log.h"

namespace ui_cm_interface {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::ui_cm_interface";

// The page's operations read their sender under the lock and push after it:
// pushing never blocks, but the wake-up it runs should not hold the table.
std::optional<CmSender> sender_of(int32_t id) {
  return client_table().with([&](const CmClients& clients) -> std::optional<CmSender> {
    auto it = clients.find(id);
    if (it == clients.end()) return std::nullopt;
    return it->second.sender;
  });
}

// A refused request is that request alone. The end of a running session is the end
// of everything that peer has open here (picture, files, terminal, port forward):
// a person reads "Termina la sessione" so, and a connection left behind went on.
std::vector<CmSender> senders_to_close(int32_t id) {
  return client_table().with([&](const CmClients& clients) -> std::vector<CmSender> {
    auto it = clients.find(id);
    if (it == clients.end() || !it->second.sender) return {};
    const CmClient& shown = it->second;
    if (!shown.authorized || shown.peer_id.empty()) return {*shown.sender};
    std::vector<CmSender> out;
    for (const auto& entry : clients) {
      const CmClient& c = entry.second;
      if (c.peer_id == shown.peer_id && !c.disconnected && c.sender) out.push_back(*c.sender);
    }
    return out;
  });
}

}  // namespace

CmEventSink make_event_sink(CmEventFn fn) { return std::make_shared<const CmEventFn>(std::move(fn)); }

void emit_event(const CmEventSink& sink, nlohmann::json event) {
  if (sink && *sink) (*sink)(std::move(event));
}

ClientTable& client_table() {
  // Never destroyed: the status worker still ends the clients (`quit_cm`) while
  // the window process exits.
  static auto* table = new ClientTable;
  return *table;
}

std::vector<CmClient> client_snapshot() {
  return client_table().with([&](const CmClients& clients) -> std::vector<CmClient> {
    std::vector<CmClient> out;
    out.reserve(clients.size());
    for (const auto& [id, c] : clients) out.push_back(c);
    std::sort(out.begin(), out.end(), [](const CmClient& a, const CmClient& b) { return a.id < b.id; });
    return out;
  });
}

void push_noted(const CmSender& sender, ipc::Data data) {
  if (auto r = sender.push(std::move(data)); !r) channel::note_failure(kLogTarget, r.error().message);
}

void add_client(const CmEventSink& sink, const ipc::Login& l, CmSender sender) {
  CmClient c;
  c.id = l.id;
  c.authorized = l.authorized;
  c.is_file_transfer = l.is_file_transfer;
  c.is_view_camera = l.is_view_camera;
  c.is_terminal = l.is_terminal;
  c.port_forward = l.port_forward;
  c.name = l.name;
  c.avatar = l.avatar;
  c.peer_id = l.peer_id;
  c.keyboard = l.keyboard;
  c.clipboard = l.clipboard;
  c.audio = l.audio;
  c.file = l.file;
  c.restart = l.restart;
  c.recording = l.recording;
  c.block_input = l.block_input;
  c.privacy_mode = l.privacy_mode;
  c.from_switch = l.from_switch;
  c.sender = std::move(sender);
  auto& t = client_table();
  t.with([&](CmClients& clients) {
    std::erase_if(clients, [&](const auto& e) { return e.second.disconnected && e.second.peer_id == c.peer_id; });
  });
  CmClient copy = c;
  t.with([&](CmClients& clients) { clients.insert_or_assign(c.id, std::move(c)); });
  ui_cm_interface::cm_client_event(sink, copy);
}

void remove_client(const CmEventSink& sink, int32_t id, bool close) {
  std::optional<CmSender> dropped;
  client_table().with([&](CmClients& clients) {
    auto it = clients.find(id);
    if (it != clients.end()) {
      if (close) {
        // The sender goes after the lock: its last copy may wake a task.
        dropped = std::move(it->second.sender);
        clients.erase(it);
      } else {
        it->second.disconnected = true;
      }
    }
  });
  dropped.reset();
  emit_event(sink, nlohmann::json{{"ev", "remove"}, {"id", id}, {"close", close}});
}

void authorize(int32_t id) {
  std::optional<CmSender> sender;
  client_table().with([&](CmClients& clients) {
    auto it = clients.find(id);
    if (it == clients.end()) return;
    it->second.authorized = true;
    sender = it->second.sender;
  });
  if (sender) push_noted(*sender, ipc::Data{ipc::Data::Authorize{}});
}

void send_chat(int32_t id, std::string text) {
  if (auto s = sender_of(id)) push_noted(*s, ipc::Data{ipc::Data::ChatMessage{std::move(text)}});
}

void switch_permission(int32_t id, std::string name, bool enabled) {
  if (common::get_builtin_option("enable-perm-change-in-accept-window") == "N") {
    WLOG_INFO("blocked cm switch_permission by policy, conn_id={}, permission={}, enabled={}", id, name, enabled);
    return;
  }
  if (auto s = sender_of(id)) {
    push_noted(*s, ipc::Data{ipc::Data::SwitchPermission{std::move(name), enabled}});
  }
}

void close(int32_t id) {
  for (const auto& s : senders_to_close(id)) push_noted(s, ipc::Data{ipc::Data::Close{}});
}

std::optional<CmClient> set_privacy_mode(int32_t id, bool enabled) {
  return client_table().with([&](CmClients& clients) -> std::optional<CmClient> {
    auto it = clients.find(id);
    if (it == clients.end()) return std::nullopt;
    it->second.privacy_mode = enabled;
    return it->second;
  });
}

void set_voice_call(int32_t id, bool in_call, bool incoming) {
  client_table().with([&](CmClients& clients) {
    auto it = clients.find(id);
    if (it == clients.end()) return;
    it->second.in_voice_call = in_call;
    it->second.incoming_voice_call = incoming;
  });
}

void send_peer_message(message::Message msg, const CmSender& sender) {
  const auto bytes = msg.write_to_bytes();
  push_noted(sender, ipc::Data{ipc::Data::RawMessage{ipc::Bytes(bytes.begin(), bytes.end())}});
}

void chat_event_json(const CmEventSink& sink, int32_t id, std::string text) {
  emit_event(sink, nlohmann::json{{"ev", "chat"}, {"id", id}, {"text", page_chat(text)}});
}

}  // namespace ui_cm_interface
