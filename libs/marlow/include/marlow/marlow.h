#pragma once

// The input simulator: it injects through X11 on an X11 session, otherwise through
// the keyboard and mouse back-ends the server installs. One per process, behind a
// mutex held for one operation.

#include <memory>
#include <mutex>
#include <utility>

namespace marlow {

// Back-end interfaces; their operations come with input injection.
class KeyboardControl {
 public:
  virtual ~KeyboardControl() = default;
};
class MouseControl {
 public:
  virtual ~MouseControl() = default;
};

class Marlow {
 public:
  bool is_x11 = true;
  // Replaces (and drops) the custom back-end.
  void set_custom_keyboard(std::unique_ptr<KeyboardControl> keyboard);
  void set_custom_mouse(std::unique_ptr<MouseControl> mouse);
  KeyboardControl* custom_keyboard() const { return keyboard_.get(); }
  MouseControl* custom_mouse() const { return mouse_.get(); }

 private:
  std::unique_ptr<KeyboardControl> keyboard_;
  std::unique_ptr<MouseControl> mouse_;
};

struct SharedMarlow {
  std::mutex mu;
  Marlow value;
};
// The process's simulator, made on first use.
SharedMarlow& shared();

}  // namespace marlow
