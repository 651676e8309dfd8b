#pragma once

// Back-ends that only write down what they were asked, one line per call, so
// callers of the simulator can be checked without a desktop.

#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "marlow/marlow.h"

namespace marlow {

struct CallLog {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string line) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

class RecordingKeyboard : public KeyboardControl {
 public:
  explicit RecordingKeyboard(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void key_sequence(std::string_view text) override { log_->add(fmt::format("key_sequence {}", text)); }
  InjectResult key_down(Key key) override {
    log_->add("key_down " + key_debug(key));
    return {};
  }
  void key_up(Key key) override { log_->add("key_up " + key_debug(key)); }
  void key_click(Key key) override { log_->add("key_click " + key_debug(key)); }
  bool get_key_state(Key key) override {
    std::lock_guard lock(state_mu);
    for (const auto& k : down) {
      if (k == key) return true;
    }
    return false;
  }
  // Keys get_key_state answers true for.
  std::mutex state_mu;
  std::vector<Key> down;

 private:
  std::shared_ptr<CallLog> log_;
};

class RecordingMouse : public MouseControl {
 public:
  explicit RecordingMouse(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void mouse_move_to(int32_t x, int32_t y) override { log_->add(fmt::format("move_to {} {}", x, y)); }
  void mouse_move_relative(int32_t dx, int32_t dy) override { log_->add(fmt::format("move_relative {} {}", dx, dy)); }
  InjectResult mouse_down(MouseButton b) override {
    log_->add(fmt::format("down {}", mouse_button_name(b)));
    return {};
  }
  void mouse_up(MouseButton b) override { log_->add(fmt::format("up {}", mouse_button_name(b))); }
  void mouse_click(MouseButton b) override { log_->add(fmt::format("click {}", mouse_button_name(b))); }
  void mouse_scroll_x(int32_t n) override { log_->add(fmt::format("scroll_x {}", n)); }
  void mouse_scroll_y(int32_t n) override { log_->add(fmt::format("scroll_y {}", n)); }

 private:
  std::shared_ptr<CallLog> log_;
};

}  // namespace marlow
