#pragma once

// The privilege helper ("-gtk-sudo"): runs shell commands as root through sudo
// (or su, then sudo) on a pseudo-terminal, asks for passwords with a GTK dialog
// ("gui") or on its own terminal ("cmd"), and reports only through its exit status.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "channel/mailbox.h"
#include "wyq_common/error.h"

namespace gtk_sudo {

// A password in memory: wiped when it goes, never copied implicitly, moved by
// handing over its buffer so that no stray copy stays behind.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text);
  Secret(Secret&& o) noexcept;
  Secret& operator=(Secret&& o) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  Secret clone() const { return Secret(view()); }
  std::string_view view() const { return {data_.get(), size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void wipe();

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
};

// The messages between the GTK side and the conversation thread, in this order.
struct PasswordPrompt {
  std::string error_text;
  bool allow_user_change = false;
};
struct PasswordAnswer {
  std::string user;
  Secret password;
};
struct ErrorText {
  std::string text;
};
struct Cancelled {};
struct ExitCode {
  int32_t code = 0;
};
using PromptMessage = std::variant<PasswordPrompt, PasswordAnswer, ErrorText, Cancelled, ExitCode>;

// The channels between the two sides, and from the relay's input thread: unbounded
// mailboxes. Sending fails once the receiver is gone; receiving finds nothing more,
// and the receiver is closed(), once every sender is gone and nothing is left.
using PromptSender = channel::MailboxSender<PromptMessage>;
using PromptReceiver = channel::MailboxReceiver<PromptMessage>;

// The name shown in the password dialog, shared by both sides.
struct SharedUserName {
  std::mutex mutex;
  std::string name;
  std::string get() {
    std::lock_guard lock(mutex);
    return name;
  }
  void set(std::string n) {
    std::lock_guard lock(mutex);
    name = std::move(n);
  }
};

// Suitable to stand between single quotes in shell text.
std::string quote_shell_arg(std::string_view text);

// A fresh random sudo prompt; the conversation answers only this exact prompt.
std::string make_sudo_prompt();

// The child's program and arguments: sudo mode without `su_user`, su mode with it.
std::vector<std::string> child_command_line(const std::optional<std::string>& su_user,
                                            const std::vector<std::string>& commands, std::string_view shell_path,
                                            std::string_view sudo_prompt);

// Everything the forked child needs, prepared before the fork (after it only
// async-signal-safe calls are made).
struct ChildExec {
  std::string program_path;
  std::vector<std::string> args;  // args[0] is the program's name
  std::vector<std::string> env;   // "NAME=value", LC_ALL=C among them
};
// The exec's argument and environment arrays over a ChildExec, made before the
// fork: the child of a threaded process must not allocate.
struct ExecArrays {
  std::vector<char*> argv;
  std::vector<char*> envp;
};
ExecArrays exec_arrays(const ChildExec& exec);
wyq_common::Result<ChildExec> prepare_child(const std::optional<std::string>& su_user,
                                            const std::vector<std::string>& commands, std::string_view sudo_prompt);
// Runs in the forked child: replaces the process image; only returns after a
// failure, having written "sudo: execvp error: ..." to standard error.
wyq_common::Result<void> exec_child(const ChildExec& exec, const ExecArrays& arrays);

// SIGINT, then up to ten checks 100 ms apart, then SIGKILL.
void kill_child(pid_t pid);

// The conversation thread: starts the child, answers its prompts, reports the outcome.
void run_child(PromptSender to_dialog_first, PromptSender to_dialog_second, PromptReceiver to_thread,
               std::vector<std::string> commands, std::shared_ptr<SharedUserName> user_name);

// The input thread of the terminal relay: lines of standard input onto `lines`.
void stdin_reader(channel::MailboxSender<Secret> lines, pid_t child);

// What the dispatcher shows; the GTK dialogs, or a script in tests.
struct PasswordDialogResult {
  std::string user;
  Secret password;
};
struct DialogOps {
  std::function<std::optional<PasswordDialogResult>(const std::string& user, const std::string& error_text,
                                                    bool allow_user_change)>
      password_dialog;
  std::function<void(const std::string& text)> show_error;  // ends the process
  std::function<void(int code)> exit_process;
};

// One tick of the GTK side: handles at most one message. Returns true to keep the timer.
bool dispatch_prompt_message(std::mutex& receiver_lock, PromptReceiver& to_dialog, SharedUserName& user_name,
                             const PromptSender& to_thread, const DialogOps& ops);

// Texts the dialogs take from above the platform layer: the application name and
// the translations (none: English).
struct DialogTexts {
  std::string app_name = "PellamTarnovel";
  std::function<std::string(std::string_view)> translate;
};

// The GTK dialogs. None when cancelled or closed.
std::optional<PasswordDialogResult> password_dialog(const DialogTexts& texts, const std::string& user,
                                                    const std::string& error_text, bool allow_user_change);
[[noreturn]] void show_error(const DialogTexts& texts, const std::string& text);

// The "-gtk-sudo" role: reads the process's own command line and never returns.
[[noreturn]] void run(DialogTexts texts = {});

// Ends the process now with `code`, restoring the terminal when the relay changed it.
[[noreturn]] void end_process(int code);

}  // namespace gtk_sudo
