// The privilege helper's dialogs as the program sees them: their texts, the GUI
// mode's state and its tick, over the GTK half (gtk/half.h).

#include <cstdio>
#include <shared_mutex>

#include "gtk_sudo/gtk/half.h"
#include "gtk_sudo/gtk_sudo.h"
#include "gtk_sudo_log.h"
#include "platform/session.h"
#include "platform/thread.h"

namespace gtk_sudo {

namespace {

gtk_half::Texts dialog_texts(const DialogTexts& t) {
  auto tr = [&](std::string_view s) { return t.translate ? t.translate(s) : std::string(s); };
  return {t.app_name, tr("Authentication Required"), tr("Password"), tr("Cancel"), tr("Authenticate")};
}

// The GTK side's state, alive for the whole process.
struct GuiState {
  std::mutex receiver_lock;
  std::optional<PromptReceiver> to_dialog;
  std::optional<PromptSender> to_thread;
  std::shared_ptr<SharedUserName> user_name;
  DialogOps ops;
};

[[noreturn]] void fail_without_dialogs(const std::string& why) {
  // Said on the terminal too: whoever started us without a display gets no dialog.
  GSLOG_ERROR("{}", why);
  std::fprintf(stderr, "-gtk-sudo: %s\n", why.c_str());
  end_process(-1);
}

}  // namespace

std::optional<PasswordDialogResult> password_dialog(const DialogTexts& texts, const std::string& user,
                                                    const std::string& error_text, bool allow_user_change) {
  auto half = gtk_half::table();
  if (!half) {
    GSLOG_ERROR("{}", half.error().message);
    return std::nullopt;
  }
  std::optional<PasswordDialogResult> out;
  (*half)->password_dialog(dialog_texts(texts), user, error_text, allow_user_change,
                           [&](std::string_view u, std::string_view password) {
                             out = PasswordDialogResult{std::string(u), Secret(password)};
                           });
  return out;
}

void show_error(const DialogTexts& texts, const std::string& text) {
  GSLOG_ERROR("Error dialog: {}, exit code: {}", text, -1);
  if (auto half = gtk_half::table()) (*half)->error_dialog(dialog_texts(texts), text);
  end_process(-1);
}

[[noreturn]] void run_gui(std::vector<std::string> commands, DialogTexts texts) {
  auto half = gtk_half::table();
  if (!half) fail_without_dialogs(half.error().message);
  if (!(*half)->open_display()) fail_without_dialogs("cannot open the display for the password dialog");

  auto* st = new GuiState;  // lives until the process ends
  PromptReceiver dialog_rx;
  PromptSender dialog_tx = dialog_rx.sender();
  PromptReceiver thread_rx;
  st->to_dialog.emplace(std::move(dialog_rx));
  st->to_thread.emplace(thread_rx.sender());
  st->user_name = std::make_shared<SharedUserName>();
  st->user_name->set(platform::linux::active_username());
  st->ops.password_dialog = [texts](const std::string& u, const std::string& e, bool allow) {
    return password_dialog(texts, u, e, allow);
  };
  st->ops.show_error = [texts](const std::string& t) { show_error(texts, t); };
  st->ops.exit_process = [](int code) { end_process(code); };

  PromptSender second = dialog_tx;
  platform::spawn_detached_thread([first = std::move(dialog_tx), second = std::move(second), rx = std::move(thread_rx),
                                   commands = std::move(commands), user = st->user_name]() mutable {
    run_child(std::move(first), std::move(second), std::move(rx), std::move(commands), std::move(user));
  });

  (*half)->run_application([st] {
    return dispatch_prompt_message(st->receiver_lock, *st->to_dialog, *st->user_name, *st->to_thread, st->ops);
  });
  GSLOG_DEBUG("exit from gtk::Application::run_with_args");
  end_process(-1);
}

}  // namespace gtk_sudo
