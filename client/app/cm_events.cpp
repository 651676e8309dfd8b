#include "cm_events.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "text/utf8.h"
#include "ui_cm_interface/start.h"

namespace main {
namespace {

struct Emitter {
  std::mutex mu;  // guards the setup, the backlog and the numbering
  std::string label = "main";
  std::shared_ptr<CmWindow> window = std::make_shared<HeadlessWindow>();
  std::function<void(const nlohmann::json&)> broadcast;
  std::vector<nlohmann::json> backlog;
  uint64_t emitted = 0;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::optional<std::chrono::steady_clock::time_point> last_raise;
  // The clients accepted and not yet removed: a session runs while there is one.
  std::set<int64_t> in_session;
  // Every client not yet removed for good, and whether there was one.
  std::set<int64_t> present;
  bool seen = false;
};

Emitter& emitter() {
  static Emitter e;
  return e;
}

bool holds_id(const nlohmann::json& event, const nlohmann::json& id) {
  if (event.contains("id") && event["id"] == id) return true;
  if (event.contains("client") && event["client"].is_object()) {
    const auto& c = event["client"];
    return c.contains("id") && c["id"] == id;
  }
  return false;
}

bool is_ev(const nlohmann::json& event, const char* kind) {
  const auto ev = event.find("ev");
  return ev != event.end() && *ev == kind;
}

// The id of an "add" (in its client) or of a "chat"; null for other events.
nlohmann::json client_id(const nlohmann::json& event) {
  const nlohmann::json* holder = &event;
  if (is_ev(event, "add")) {
    const auto c = event.find("client");
    if (c == event.end() || !c->is_object()) return nullptr;
    holder = &*c;
  } else if (!is_ev(event, "chat")) {
    return nullptr;
  }
  if (const auto id = holder->find("id"); id != holder->end()) return *id;
  return nullptr;
}

// A request to accept, or a chat: the window comes to the front.
bool raises(const nlohmann::json& event) {
  if (is_ev(event, "chat")) return true;
  if (!is_ev(event, "add")) return false;
  const auto c = event.find("client");
  if (c == event.end() || !c->is_object()) return true;
  const auto a = c->find("authorized");
  return !(a != c->end() && *a == true);
}

// Keeps what a page that loads now needs: one "add" per client, its recent chats,
// the latest elevation prompt.
void keep(std::vector<nlohmann::json>& backlog, nlohmann::json event) {
  const nlohmann::json id = client_id(event);
  const bool add = is_ev(event, "add");
  const bool chat = is_ev(event, "chat");
  if (add && !id.is_null()) {
    std::erase_if(backlog, [&](const nlohmann::json& old) { return is_ev(old, "add") && client_id(old) == id; });
  }
  // Only the latest elevation prompt still means something to a page.
  if (is_ev(event, "elevation"))
    std::erase_if(backlog, [](const nlohmann::json& old) { return is_ev(old, "elevation"); });
  backlog.push_back(std::move(event));
  if (chat && !id.is_null()) {
    const auto same = [&](const nlohmann::json& old) { return is_ev(old, "chat") && client_id(old) == id; };
    if (static_cast<size_t>(std::count_if(backlog.begin(), backlog.end(), same)) > kCmChatsKept) {
      backlog.erase(std::find_if(backlog.begin(), backlog.end(), same));
    }
  }
}

// Follows the clients the page lists: an "add" puts one in, a "remove" takes it
// out. True for either.
bool follow_presence(std::set<int64_t>& present, const nlohmann::json& event) {
  const bool add = is_ev(event, "add");
  if (!add && !is_ev(event, "remove")) return false;
  const nlohmann::json id = add ? client_id(event) : event.value("id", nlohmann::json());
  if (!id.is_number_integer()) return false;
  if (add) {
    present.insert(id.get<int64_t>());
  } else {
    present.erase(id.get<int64_t>());
  }
  return true;
}

// Follows the accepted clients; true when the event started or ended the last session.
bool session_flipped(std::set<int64_t>& in_session, const nlohmann::json& event) {
  const bool before = !in_session.empty();
  if (is_ev(event, "add")) {
    const auto c = event.find("client");
    if (c == event.end() || !c->is_object()) return false;
    const auto id = c->find("id");
    const auto a = c->find("authorized");
    if (id == c->end() || !id->is_number_integer()) return false;
    if (a != c->end() && *a == true) {
      in_session.insert(id->get<int64_t>());
    } else {
      in_session.erase(id->get<int64_t>());
    }
  } else if (is_ev(event, "remove")) {
    const auto id = event.find("id");
    if (id == event.end() || !id->is_number_integer()) return false;
    in_session.erase(id->get<int64_t>());
  }
  return before != !in_session.empty();
}

void act_on_window(CmWindow& w, const std::string& label, const nlohmann::json& event, bool may_raise) {
  const auto ev = event.find("ev");
  if (ev == event.end() || !ev->is_string()) return;
  const std::string& kind = ev->get_ref<const std::string&>();
  if (kind == "add") {
    if (!w.exists()) return;
    bool authorized = false;
    if (auto c = event.find("client"); c != event.end() && c->is_object()) {
      if (auto a = c->find("authorized"); a != c->end() && a->is_boolean()) authorized = a->get<bool>();
    }
    if (authorized) {
      if (label == "main") w.set_always_on_top(false);
      w.minimize();
    } else {
      if (!may_raise) {
        w.set_always_on_top(true);
        return;
      }
      w.show();
      w.unminimize();
      w.set_always_on_top(true);
      w.set_focus();
      w.request_attention();
    }
  } else if (kind == "remove") {
    if (label == "main" && w.exists()) w.set_always_on_top(false);
  } else if (kind == "chat") {
    if (!w.exists() || !may_raise) return;
    w.show();
    w.unminimize();
    w.set_focus();
  }
}

}  // namespace

void set_cm_emitter(std::string label, std::shared_ptr<CmWindow> window,
                    std::function<void(const nlohmann::json&)> broadcast) {
  auto& e = emitter();
  std::lock_guard lock(e.mu);
  e.label = std::move(label);
  e.window = window ? std::move(window) : std::make_shared<HeadlessWindow>();
  e.broadcast = std::move(broadcast);
}

void emit_cm_event(nlohmann::json event) {
  if (!event.is_object()) return;
  auto& e = emitter();
  std::string label;
  std::shared_ptr<CmWindow> window;
  std::function<void(const nlohmann::json&)> broadcast;
  bool may_raise = false;
  std::optional<bool> session;
  bool last_gone = false;
  if (is_ev(event, "chat")) {
    auto t = event.find("text");
    if (t != event.end() && t->is_string() && t->get_ref<const std::string&>().size() > kMaxCmChatBytes) {
      *t = std::string(text::utf8_prefix(t->get_ref<const std::string&>(), kMaxCmChatBytes));
    }
  }
  {
    std::lock_guard lock(e.mu);
    // Numbers keep rising when the backlog loses events: the page skips by "seq".
    event["seq"] = ++e.emitted;
    const auto ev = event.find("ev");
    const auto close = event.find("close");
    const bool closed = ev != event.end() && *ev == "remove" && close != event.end() && close->is_boolean() &&
                        close->get<bool>() && event.contains("id");
    if (closed) {
      const nlohmann::json id = event["id"];
      std::erase_if(e.backlog, [&](const nlohmann::json& old) { return holds_id(old, id); });
    } else {
      keep(e.backlog, event);
    }
    if (raises(event)) {
      const auto now = e.now();
      may_raise = !e.last_raise || now - *e.last_raise >= kCmRaiseGap;
      if (may_raise && e.window->exists()) e.last_raise = now;
    }
    if (session_flipped(e.in_session, event)) session = !e.in_session.empty();
    // The manager's window closes with its last client, as its page would close
    // it: a page still busy with the session it showed must not hold it open.
    if (e.label == "cm" && follow_presence(e.present, event)) {
      if (is_ev(event, "add")) e.seen = true;
      last_gone = is_ev(event, "remove") && e.seen && e.present.empty();
    }
    label = e.label;
    window = e.window;
    broadcast = e.broadcast;
  }
  if (window) act_on_window(*window, label, event, may_raise);
  if (window && session) window->show_session(*session);
  if (broadcast) broadcast(event);
  // A connection that came meanwhile keeps the window; the close waits for it.
  if (window && last_gone && window->exists()) ui_cm_interface::quit_when_idle([window] { window->close(); });
}

ui_cm_interface::CmEventSink cm_event_sink() { return ui_cm_interface::make_event_sink(emit_cm_event); }

nlohmann::json cm_backlog() {
  auto& e = emitter();
  std::lock_guard lock(e.mu);
  return nlohmann::json(e.backlog);
}

nlohmann::json cm_authorize(int32_t id) {
  ui_cm_interface::authorize(id);
  return nullptr;
}

size_t cm_backlog_size() {
  auto& e = emitter();
  std::lock_guard lock(e.mu);
  return e.backlog.size();
}

void reset_cm_events_for_test() {
  auto& e = emitter();
  std::lock_guard lock(e.mu);
  e.backlog.clear();
  e.emitted = 0;
  e.last_raise.reset();
  e.in_session.clear();
  e.present.clear();
  e.seen = false;
}

void set_cm_clock_for_test(std::function<std::chrono::steady_clock::time_point()> now) {
  auto& e = emitter();
  std::lock_guard lock(e.mu);
  e.now = now ? std::move(now) : [] { return std::chrono::steady_clock::now(); };
}

}  // namespace main
