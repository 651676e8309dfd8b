#pragma once

// The privilege helper's GTK half: the application, the password dialog and the
// error dialog, in a module beside the executable (or linked whole). Only the
// "-gtk-sudo gui" role shows them, so no other process links GTK at start-up.
// The half touches GTK alone: texts, passwords and the process's end stay with
// the caller, so the module shares no state with the program.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "wyq_common/error.h"

namespace gtk_sudo::gtk_half {

// Beside the program's executable.
inline constexpr const char* kModuleFile = "libpellamtarnovel_gtk_sudo.so";
inline constexpr const char* kModuleEntry = "pt_gtk_sudo_module";

// Raised whenever the table or the types it passes change shape.
inline constexpr uint32_t kModuleAbi = 1;

// What the dialogs show, translated by the caller.
struct Texts {
  std::string app_name;
  std::string title;
  std::string password_placeholder;
  std::string cancel;
  std::string authenticate;
};

// Given the user and the password while the entry still holds it, so that the
// caller keeps the only copy.
using PasswordTaker = std::function<void(std::string_view user, std::string_view password)>;

struct Table {
  uint32_t abi;
  size_t texts_size;
  size_t taker_size;
  bool (*open_display)();
  // False when cancelled or closed; `take` is called only on OK.
  bool (*password_dialog)(const Texts& texts, const std::string& user, const std::string& error_text,
                          bool allow_user_change, const PasswordTaker& take);
  void (*error_dialog)(const Texts& texts, const std::string& text);
  // Runs the application, calling `tick` every 50 ms while it returns true;
  // returns when the application's run does.
  void (*run_application)(std::function<bool()> tick);
};

inline Table table_of_this_build() {
  return Table{kModuleAbi, sizeof(Texts), sizeof(PasswordTaker), nullptr, nullptr, nullptr, nullptr};
}

// The half's own table (in the module, or linked whole).
const Table& built_table();

// The table the program uses: the module's, opened on the first call, or the
// half linked whole; an error when the module is missing or of another build.
wyq_common::Result<const Table*> table();

}  // namespace gtk_sudo::gtk_half
