// The privilege helper's conversation with sudo and su on a pseudo-terminal,
// the terminal relay, and the dispatcher between the GTK side and the thread.

#include "gtk_sudo/gtk_sudo.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sodium.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "gtk_sudo_log.h"
#include "platform/command.h"
#include "platform/processes.h"
#include "platform/session.h"
#include "platform/thread.h"
#include "text/strings.h"
#include "text/utf8.h"

extern char** environ;

namespace gtk_sudo {

using wyq_common::Error;
using wyq_common::Result;

namespace {

constexpr size_t kReadBuffer = 1024;
constexpr int kEmptyReadPauseMs = 50;
// su under LC_ALL=C; PAM's prompt for the account's password.
constexpr std::string_view kSuPrompt = "Password:";

std::string errno_text(int err) { return std::strerror(err); }

// The terminal state the relay changed, restored on every exit.
struct TerminalRestore {
  std::atomic<bool> saved{false};
  termios attrs{};
};
TerminalRestore& terminal_restore() {
  static TerminalRestore r;
  return r;
}

// Waits until the child's terminal no longer echoes, so a password written now
// never comes back in the output.
bool get_echo_turn_off(int master) {
  for (int i = 0;; ++i) {
    termios t{};
    if (::tcgetattr(master, &t) != 0) {
      GSLOG_ERROR("get_echo_turn_off error: {}", errno_text(errno));
      return false;
    }
    if ((t.c_lflag & ECHO) == 0) {
      GSLOG_DEBUG("get_echo_turn_off ok");
      return true;
    }
    if (i == 10) {
      GSLOG_WARN("get_echo_turn_off timeout");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Writes all of `parts` to the non-blocking master.
Result<void> write_all(int fd, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    while (!part.empty()) {
      ssize_t n = ::write(fd, part.data(), part.size());
      if (n > 0) {
        part.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 1000) > 0) continue;
        return std::unexpected(Error{"the terminal does not take input"});
      }
      return std::unexpected(Error{errno_text(errno)});
    }
  }
  return {};
}

Result<void> write_password(int master, const Secret& password) { return write_all(master, {password.view(), "\n"}); }

// Waits up to 50 ms for output; a read that would block after it counts as empty.
enum class ReadOutcome { Data, Empty, Eof, Failed };
ReadOutcome read_master(int master, std::string& out, int& err) {
  char buf[kReadBuffer];
  ssize_t n = ::read(master, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    pollfd p{master, POLLIN, 0};
    ::poll(&p, 1, kEmptyReadPauseMs);
    return ReadOutcome::Empty;
  }
  if (n < 0) {
    err = errno;
    return ReadOutcome::Failed;
  }
  if (n == 0) return ReadOutcome::Eof;
  out.assign(buf, static_cast<size_t>(n));
  sodium_memzero(buf, sizeof buf);
  return ReadOutcome::Data;
}

std::string_view last_line_of(std::string_view chunk) {
  size_t nl = chunk.rfind('\n');
  std::string_view line = nl == std::string_view::npos ? chunk : chunk.substr(nl + 1);
  return text::trim(line);
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::string status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return fmt::format("signal: {} (SIG{})", WTERMSIG(status), name ? name : "?");
  }
  return fmt::format("unrecognised wait status: {}", status);
}

// Sets the child's terminal to no echo before it runs anything.
void child_echo_off() {
  termios t{};
  if (::tcgetattr(STDIN_FILENO, &t) == 0) {
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
  }
}

[[noreturn]] void child_after_fork(const ChildExec& exec, const ExecArrays& arrays) {
  auto err = exec_child(exec, arrays);
  (void)err;  // exec_child wrote the reason to the terminal already
  ::_exit(255);
}

}  // namespace

// ---- Secret ----

Secret::Secret(std::string_view text) : data_(new char[text.size() + 1]), size_(text.size()) {
  std::memcpy(data_.get(), text.data(), text.size());
  data_[size_] = '\0';
}
Secret::Secret(Secret&& o) noexcept : data_(std::move(o.data_)), size_(std::exchange(o.size_, 0)) {}
Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    wipe();
    data_ = std::move(o.data_);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}
Secret::~Secret() { wipe(); }
void Secret::wipe() {
  if (data_) sodium_memzero(data_.get(), size_ + 1);
  data_.reset();
  size_ = 0;
}

// ---- texts of the child's command line ----

std::string quote_shell_arg(std::string_view text) {
  static constexpr std::string_view kSpecial = "][!\"#$&'()*,;<=>?^`{}|~";
  bool needs = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' ||
        kSpecial.find(c) != std::string_view::npos) {
      needs = true;
      break;
    }
  }
  if (!needs) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

std::string make_sudo_prompt() {
  unsigned char bytes[12];
  randombytes_buf(bytes, sizeof bytes);
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  // Letters, digits and blanks only: it passes through su's shell text untouched
  // and holds none of sudo's "%" escapes.
  return fmt::format("password for sudo {}:", hex);
}

std::vector<std::string> child_command_line(const std::optional<std::string>& su_user,
                                            const std::vector<std::string>& commands, std::string_view shell_path,
                                            std::string_view sudo_prompt) {
  std::string line;
  for (size_t i = 0; i < commands.size(); ++i) {
    if (i) line += ' ';
    line += commands[i];
  }
  if (!su_user) {
    return {"sudo", "-S", "-p", std::string(sudo_prompt), std::string(shell_path), "-c", line};
  }
  std::string inner = fmt::format("sudo -S -p '{}' {} -c '{}'", quote_shell_arg(sudo_prompt),
                                  quote_shell_arg(shell_path), quote_shell_arg(line));
  return {"su", "-", *su_user, "-c", inner};
}

Result<ChildExec> prepare_child(const std::optional<std::string>& su_user, const std::vector<std::string>& commands,
                                std::string_view sudo_prompt) {
  static const std::string shell = platform::locate_command("sh");
  ChildExec exec;
  exec.args = child_command_line(su_user, commands, shell, sudo_prompt);
  exec.program_path = platform::locate_command(exec.args[0]);
  for (const auto& a : exec.args) {
    if (a.find('\0') != std::string::npos) {
      return std::unexpected(Error{"nul byte found in provided data"});
    }
  }
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("LC_ALL=")) exec.env.emplace_back(entry);
  }
  exec.env.emplace_back("LC_ALL=C");
  return exec;
}

ExecArrays exec_arrays(const ChildExec& exec) {
  ExecArrays arrays;
  for (const auto& a : exec.args) arrays.argv.push_back(const_cast<char*>(a.c_str()));
  arrays.argv.push_back(nullptr);
  for (const auto& e : exec.env) arrays.envp.push_back(const_cast<char*>(e.c_str()));
  arrays.envp.push_back(nullptr);
  return arrays;
}

Result<void> exec_child(const ChildExec& exec, const ExecArrays& arrays) {
  ::setsid();  // fails when forkpty made us the session leader already
  child_echo_off();
  if (!exec.program_path.empty() && exec.program_path.front() == '/') {
    ::execve(exec.program_path.c_str(), arrays.argv.data(), arrays.envp.data());
  } else {
    ::execvpe(exec.program_path.c_str(), arrays.argv.data(), arrays.envp.data());
  }
  int err = errno;
  const char* desc = strerrordesc_np(err);
  if (!desc) desc = "unknown error";
  const char head[] = "sudo: execvp error: ";
  (void)!::write(STDERR_FILENO, head, sizeof head - 1);
  (void)!::write(STDERR_FILENO, desc, std::strlen(desc));
  (void)!::write(STDERR_FILENO, "\n", 1);
  ::_exit(255);
}

void kill_child(pid_t pid) {
  ::kill(pid, SIGINT);
  for (int i = 0; i < 10; ++i) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r != 0) return;  // ended, or cannot be checked
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != 0) return;
  GSLOG_INFO("Force killing child process");
  ::kill(pid, SIGKILL);
}

// ---- the conversation thread ----

namespace {

// The conversation of one run: the channels, the child and what its prompts
// need, each step a member. A step that ends the helper says so with its code,
// and run_child ends the process in one place.
class Conversation {
 public:
  Conversation(PromptSender to_dialog_first, PromptSender to_dialog_second, PromptReceiver to_thread,
               std::shared_ptr<SharedUserName> user_name)
      : first_(std::move(to_dialog_first)),
        second_(std::move(to_dialog_second)),
        to_thread_(std::move(to_thread)),
        user_name_(std::move(user_name)) {}

  // None when the thread just returns; else the helper's exit code.
  std::optional<int> run(const std::vector<std::string>& commands) {
    const std::string active = platform::linux::active_username();
    if (active != "root") {
      if (auto end = ask_first_password()) return end;
    }
    const std::string chosen = user_name_->get();
    if (chosen != active) su_user_ = chosen;
    sudo_prompt_ = make_sudo_prompt();
    auto exec = prepare_child(su_user_, commands, sudo_prompt_);
    if (!exec) return tell_second(exec.error().message);
    if (auto end = start_child(*exec); end || master_ < 0) return end;
    plain_first_prompt_ = !password_.has_value();
    converse();
    return finish();
  }

 private:
  // A channel failure ends the helper.
  static std::optional<int> channel_failed(const Error& e, int code) {
    GSLOG_ERROR("Channel error: {}", e.message);
    return code;
  }

  std::optional<int> tell_second(std::string text) {
    if (auto sent = second_.push(ErrorText{std::move(text)}); !sent) return channel_failed(sent.error(), -1);
    return std::nullopt;
  }

  // The user (and with it su or not) and the password, asked before the child starts.
  std::optional<int> ask_first_password() {
    if (auto sent = first_.push(PasswordPrompt{"", true}); !sent) return channel_failed(sent.error(), -1);
    auto answer = to_thread_.pop_blocking();
    if (answer && std::holds_alternative<PasswordAnswer>(*answer)) {
      auto& a = std::get<PasswordAnswer>(*answer);
      user_name_->set(a.user);
      password_.emplace(std::move(a.password));
      return std::nullopt;
    }
    if (answer && std::holds_alternative<Cancelled>(*answer)) {
      GSLOG_INFO("User canceled");
    } else {
      GSLOG_ERROR("Unexpected message");
    }
    return -1;
  }

  // The child on its pseudo-terminal; no master afterwards: the thread returns.
  std::optional<int> start_child(const ChildExec& exec) {
    int master = -1;
    const ExecArrays arrays = exec_arrays(exec);
    pid_ = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid_ < 0) {
      std::string err = errno_text(errno);
      GSLOG_ERROR("forkpty error: {}", err);
      return tell_second(fmt::format("Forkpty error: {}", err));
    }
    if (pid_ == 0) child_after_fork(exec, arrays);
    master_ = master;
    int flags = ::fcntl(master_, F_GETFL);
    if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) {
      std::string err = errno_text(errno);
      (void)first_.push(ErrorText{fmt::format("fcntl error: {}", err)});
      GSLOG_ERROR("Parent error: {}", err);
      kill_child(pid_);
      return -1;
    }
    return std::nullopt;
  }

  // Reads the child's output and answers its prompts until it ends.
  void converse() {
    for (;;) {
      std::string raw;
      int err = 0;
      auto got = read_master(master_, raw, err);
      if (got == ReadOutcome::Empty) continue;
      if (got == ReadOutcome::Failed) {
        GSLOG_DEBUG("Read error: {}", errno_text(err));
        return;
      }
      if (got == ReadOutcome::Eof) {
        GSLOG_INFO("read from child: EOF");
        return;
      }
      if (!take_output(raw)) return;
    }
  }

  // One piece of output; false ends the conversation.
  bool take_output(const std::string& raw) {
    const std::string chunk(text::trim(text::utf8_lossy(raw)));
    const std::string last_line(last_line_of(chunk));
    GSLOG_INFO("read from child: {}", chunk);
    if (last_line.starts_with("sudo:") || last_line.starts_with("su:")) {
      if (auto sent = first_.push(ErrorText{last_line}); !sent) {
        GSLOG_ERROR("Channel error: {}", sent.error().message);
        kill_child(pid_);
      }
      last_output_.clear();
      return false;
    }
    const bool is_sudo_prompt = last_line == text::trim(sudo_prompt_);
    const bool is_su_prompt = su_user_ && !su_prompt_seen_ && last_line == kSuPrompt;
    if (is_sudo_prompt || is_su_prompt) {
      if (is_su_prompt) su_prompt_seen_ = true;
      last_output_.clear();
      if (!get_echo_turn_off(master_)) return true;
      return password_ ? answer_with_first_password() : answer_from_dialog();
    }
    last_output_ = chunk;
    if (!last_line.empty() && password_) {
      GSLOG_ERROR("received not empty line: {}, clear initial password", last_line);
      password_.reset();
    }
    return true;
  }

  void fail_write(const Error& e) {
    if (auto sent = first_.push(ErrorText{fmt::format("Failed to send password: {}", e.message)}); !sent) {
      GSLOG_ERROR("Channel error: {}", sent.error().message);
    }
    kill_child(pid_);
  }

  // The password asked at the start: su's prompt and then sudo's take it once each.
  bool answer_with_first_password() {
    if (auto w = write_password(master_, *password_); !w) {
      fail_write(w.error());
      return false;
    }
    if (!su_user_ || reused_) {
      password_.reset();
    } else {
      reused_ = true;
    }
    return true;
  }

  bool answer_from_dialog() {
    std::string error_text = plain_first_prompt_ ? "" : "Sorry, try again.";
    if (auto sent = first_.push(PasswordPrompt{error_text, false}); !sent) {
      GSLOG_ERROR("Channel error: {}", sent.error().message);
      kill_child(pid_);
      return false;
    }
    auto answer = to_thread_.pop_blocking();
    if (answer && std::holds_alternative<PasswordAnswer>(*answer)) {
      const auto& a = std::get<PasswordAnswer>(*answer);
      if (auto w = write_password(master_, a.password); !w) {
        fail_write(w.error());
        return false;
      }
      plain_first_prompt_ = false;
      return true;
    }
    if (answer && std::holds_alternative<Cancelled>(*answer)) {
      GSLOG_INFO("User canceled");
      kill_child(pid_);
    } else {
      GSLOG_ERROR("Unexpected message");
    }
    return false;
  }

  // The child's end told to the dialog: its last output when it failed, else its code.
  std::optional<int> finish() {
    int status = 0;
    int code = -1;
    pid_t w = ::waitpid(pid_, &status, 0);
    if (w == pid_) {
      GSLOG_INFO("waitpid status: {}", status_text(status));
      code = exit_code_of(status);
    } else {
      GSLOG_INFO("waitpid status: {}", errno_text(errno));
    }
    Result<void> sent;
    if (code != 0 && !last_output_.empty()) {
      sent = first_.push(ErrorText{last_output_});
    } else {
      sent = first_.push(ExitCode{code});
    }
    if (!sent) return channel_failed(sent.error(), code);
    ::close(master_);
    return std::nullopt;
  }

  PromptSender first_;
  PromptSender second_;
  PromptReceiver to_thread_;
  std::shared_ptr<SharedUserName> user_name_;
  std::optional<Secret> password_;
  std::optional<std::string> su_user_;
  std::string sudo_prompt_;
  pid_t pid_ = -1;
  int master_ = -1;
  bool plain_first_prompt_ = true;
  bool reused_ = false;
  // su prints its prompt once; afterwards only sudo's own prompt is answered.
  bool su_prompt_seen_ = false;
  std::string last_output_;
};

}  // namespace

void run_child(PromptSender to_dialog_first, PromptSender to_dialog_second, PromptReceiver to_thread,
               std::vector<std::string> commands, std::shared_ptr<SharedUserName> user_name) {
  Conversation conversation(std::move(to_dialog_first), std::move(to_dialog_second), std::move(to_thread),
                            std::move(user_name));
  if (auto code = conversation.run(commands)) end_process(*code);
}

// ---- the dispatcher of the GTK side ----

bool dispatch_prompt_message(std::mutex& receiver_lock, PromptReceiver& to_dialog, SharedUserName& user_name,
                             const PromptSender& to_thread, const DialogOps& ops) {
  std::lock_guard lock(receiver_lock);
  std::optional<PromptMessage> msg = to_dialog.try_pop();
  if (!msg) return true;
  if (auto* p = std::get_if<PasswordPrompt>(&*msg)) {
    auto answer = ops.password_dialog(user_name.get(), p->error_text, p->allow_user_change);
    Result<void> sent;
    if (answer) {
      sent = to_thread.push(PasswordAnswer{std::move(answer->user), std::move(answer->password)});
    } else {
      sent = to_thread.push(Cancelled{});
    }
    if (!sent) ops.show_error(fmt::format("Channel error: {}", sent.error().message));
  } else if (auto* e = std::get_if<ErrorText>(&*msg)) {
    ops.show_error(e->text);
  } else if (auto* c = std::get_if<ExitCode>(&*msg)) {
    GSLOG_INFO("Exit code: {}", c->code);
    ops.exit_process(c->code);
  }
  return true;
}

// ---- the terminal relay ----

void stdin_reader(channel::MailboxSender<Secret> lines, pid_t child) {
  for (;;) {
    // One line with its break, read byte by byte so nothing of the next is taken.
    std::string line;
    bool eof = false;
    for (;;) {
      char c = 0;
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      if (n < 0) {
        GSLOG_INFO("Failed to read stdin: {}", errno_text(errno));
        sodium_memzero(line.data(), line.size());
        kill_child(child);
        return;
      }
      if (n == 0) {
        eof = true;
        break;
      }
      line += c;
      c = 0;
      if (line.back() == '\n') break;
    }
    if (eof && line.empty()) {
      kill_child(child);
      return;
    }
    Secret secret(line);
    sodium_memzero(line.data(), line.size());
    if (auto sent = lines.push(std::move(secret)); !sent) {
      GSLOG_ERROR("Channel error: {}", sent.error().message);
      kill_child(child);
      return;
    }
    if (eof) {
      kill_child(child);
      return;
    }
  }
}

namespace {

[[noreturn]] void run_terminal_relay(const std::vector<std::string>& commands) {
  auto exec = prepare_child(std::nullopt, commands, make_sudo_prompt());
  if (!exec) {
    GSLOG_ERROR("Child error: {}", exec.error().message);
    end_process(-1);
  }
  int master = -1;
  const ExecArrays arrays = exec_arrays(*exec);
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    GSLOG_ERROR("forkpty error: {}", errno_text(errno));
    end_process(-1);
  }
  if (pid == 0) child_after_fork(*exec, arrays);

  int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
    GSLOG_ERROR("Parent error: {}", fmt::format("fcntl error: {}", errno_text(errno)));
    kill_child(pid);
    end_process(-1);
  }
  auto& restore = terminal_restore();
  if (::tcgetattr(STDIN_FILENO, &restore.attrs) != 0) {
    GSLOG_ERROR("Parent error: {}", errno_text(errno));
    kill_child(pid);
    end_process(-1);
  }
  restore.saved = true;
  // Ctrl-C or a kill at the user's terminal must not leave it without echo.
  struct sigaction sa {};
  sa.sa_handler = [](int sig) {
    auto& r = terminal_restore();
    if (r.saved.exchange(false)) ::tcsetattr(STDIN_FILENO, TCSANOW, &r.attrs);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  };
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
  termios quiet = restore.attrs;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);

  channel::Mailbox<Secret> input;
  platform::spawn_detached_thread([tx = std::move(input.tx), pid]() mutable { stdin_reader(std::move(tx), pid); });
  for (;;) {
    std::string raw;
    int err = 0;
    auto got = read_master(master, raw, err);
    if (got == ReadOutcome::Failed) {
      GSLOG_INFO("Read child error: {}", errno_text(err));
      break;
    }
    if (got == ReadOutcome::Eof) {
      GSLOG_INFO("read from child: EOF");
      break;
    }
    if (got == ReadOutcome::Data) {
      std::string shown = text::utf8_lossy(raw);
      std::fwrite(shown.data(), 1, shown.size(), stdout);
      if (std::fflush(stdout) != 0) {
        GSLOG_ERROR("flush failed: {}", errno_text(errno));
        kill_child(pid);
        break;
      }
    }
    std::optional<Secret> line = input.rx.try_pop();
    if (line) {
      if (auto w = write_all(master, {line->view()}); !w) {
        GSLOG_ERROR("write error: {}", w.error().message);
        kill_child(pid);
        break;
      }
    } else if (input.rx.closed()) {
      GSLOG_ERROR("receive error: {}", "the input channel is closed");
      kill_child(pid);
      break;
    }
  }
  int status = 0;
  int code = -1;
  if (::waitpid(pid, &status, 0) == pid) {
    GSLOG_INFO("waitpid status: {}", status_text(status));
    code = exit_code_of(status);
  }
  end_process(code);
}

}  // namespace

void end_process(int code) {
  auto& restore = terminal_restore();
  if (restore.saved.exchange(false)) ::tcsetattr(STDIN_FILENO, TCSANOW, &restore.attrs);
  std::fflush(nullptr);
  ::_exit(code & 0xff);
}

// Defined with the dialogs: the GUI mode's application.
[[noreturn]] void run_gui(std::vector<std::string> commands, DialogTexts texts);

void run(DialogTexts texts) {
  auto args = platform::process_arguments(::getpid());
  // [program, "-gtk-sudo", mode, command...]
  if (args.size() < 4 || args[1] != "-gtk-sudo") {
    GSLOG_ERROR("usage: -gtk-sudo gui|cmd COMMAND...");
    end_process(-1);
  }
  std::vector<std::string> commands(args.begin() + 3, args.end());
  for (const auto& c : commands) {
    if (!text::is_valid_utf8(c)) {
      GSLOG_ERROR("a command text is not valid UTF-8");
      std::abort();
    }
  }
  if (args[2] == "cmd") run_terminal_relay(commands);
  run_gui(std::move(commands), std::move(texts));
}

}  // namespace gtk_sudo
