#pragma once

// A message box of the controlling side's session interface.

#include <string>

namespace base::session {

struct MsgBox {
  std::string type;  // "error", "input-password", "custom-nocancel", ...
  std::string title;
  std::string text;
  bool operator==(const MsgBox&) const = default;
};

}  // namespace base::session
