#include "marlow/marlow.h"

namespace marlow {

void Marlow::set_custom_keyboard(std::unique_ptr<KeyboardControl> keyboard) {
  auto old = std::exchange(keyboard_, std::move(keyboard));
}

void Marlow::set_custom_mouse(std::unique_ptr<MouseControl> mouse) { auto old = std::exchange(mouse_, std::move(mouse)); }

SharedMarlow& shared() {
  static SharedMarlow* instance = new SharedMarlow;
  return *instance;
}

}  // namespace marlow
