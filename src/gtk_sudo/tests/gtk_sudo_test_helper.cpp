// The privilege helper as the tests run it: "-gtk-sudo MODE COMMAND..." is the
// role itself; "--conversation ANSWER... -- COMMAND..." runs the conversation with
// a scripted GTK side that prints what it is shown and answers from the list
// ("user:password" or "cancel").

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gtk_sudo/gtk_sudo.h"
#include "platform/log.h"
#include "platform/session.h"
#include "platform/thread.h"

namespace gs = gtk_sudo;

namespace {

void log_to_stderr(platform::LogLevel, std::string_view, std::string_view, uint32_t, std::string_view message) {
  std::string line = fmt::format("log: {}\n", message);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void say(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(STDOUT_FILENO, l.data(), l.size());
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_log_hook(&log_to_stderr);
  // No seat manager here: the desktop user is the one running the helper.
  if (const passwd* pw = ::getpwuid(::geteuid())) {
    platform::linux::set_active_user_cache(std::make_pair(std::to_string(pw->pw_uid), std::string(pw->pw_name)));
  }
  if (argc >= 2 && std::strcmp(argv[1], "-gtk-sudo") == 0) {
    gs::run({.app_name = "PtSudoTest", .translate = nullptr});
  }
  if (argc < 2 || std::strcmp(argv[1], "--conversation") != 0) return 2;
  std::vector<std::string> answers;
  std::vector<std::string> commands;
  int i = 2;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) answers.emplace_back(argv[i]);
  for (++i; i < argc; ++i) commands.emplace_back(argv[i]);

  auto [dialog_rx, dialog_tx] = channel::Mailbox<gs::PromptMessage>();
  auto [thread_rx, thread_tx] = channel::Mailbox<gs::PromptMessage>();
  auto user = std::make_shared<gs::SharedUserName>();
  user->set(platform::linux::active_username());
  gs::PromptSender second = dialog_tx;
  platform::spawn_detached_thread(
      [first = std::move(dialog_tx), second = std::move(second), rx = std::move(thread_rx), commands, user]() mutable {
        gs::run_child(std::move(first), std::move(second), std::move(rx), std::move(commands), user);
      });

  size_t next = 0;
  gs::DialogOps ops;
  ops.password_dialog = [&](const std::string& shown, const std::string& error,
                            bool allow) -> std::optional<gs::PasswordDialogResult> {
    say(fmt::format("prompt|{}|{}|{}", shown, error, allow ? "allow" : "fixed"));
    if (next >= answers.size() || answers[next] == "cancel") {
      ++next;
      return std::nullopt;
    }
    const std::string& a = answers[next++];
    size_t colon = a.find(':');
    gs::PasswordDialogResult r;
    r.user = a.substr(0, colon);
    r.password = gs::Secret(std::string_view(a).substr(colon + 1));
    return r;
  };
  ops.show_error = [](const std::string& text) {
    say("error|" + text);
    gs::end_process(-1);
  };
  ops.exit_process = [](int code) {
    say(fmt::format("exit|{}", code));
    gs::end_process(code);
  };
  std::mutex lock;
  for (;;) {
    gs::dispatch_prompt_message(lock, dialog_rx, *user, thread_tx, ops);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the GTK side's tick
  }
}
