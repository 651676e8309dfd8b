#include "cm_events.h"

#include <mutex>
#include <utility>
#include <vector>

namespace main {
namespace {

struct Emitter {
  std::mutex mu;  // guards the setup, the backlog and the numbering
  std::string label = "main";
  std::shared_ptr<CmWindow> window = std::make_shared<HeadlessWindow>();
  std::function<void(const nlohmann::json&)> broadcast;
  std::vector<nlohmann::json> backlog;
  uint64_t emitted = 0;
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

void act_on_window(CmWindow& w, const std::string& label, const nlohmann::json& event) {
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
      w.show();
      w.unminimize();
      w.set_always_on_top(true);
      w.set_focus();
      w.request_attention();
    }
  } else if (kind == "remove") {
    if (label == "main" && w.exists()) w.set_always_on_top(false);
  } else if (kind == "chat") {
    if (!w.exists()) return;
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
      e.backlog.push_back(event);
    }
    label = e.label;
    window = e.window;
    broadcast = e.broadcast;
  }
  if (window) act_on_window(*window, label, event);
  if (broadcast) broadcast(event);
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
}

}  // namespace main
