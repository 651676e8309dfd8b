#include "platform/crash.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/command.h"
#include "platform/processes.h"
#include "plog.h"

extern char** environ;

namespace platform {

using wyq_common::Result;

namespace {

// Everything the signal handler touches is prepared at installation time.
std::atomic<CrashCallback> crash_callback{nullptr};
std::atomic<bool> in_crash{false};
int stack_fd = -1;
std::vector<std::string>* reporter_args = nullptr;  // kept alive for the argv below
std::vector<char*>* reporter_argv = nullptr;        // ends with the signal slot, then nullptr
char signal_text[12];

std::mutex& setter_mutex() {
  static std::mutex m;
  return m;
}
CrashOptionSetter& setter() {
  static CrashOptionSetter s;
  return s;
}
std::vector<std::string>& configured_reporter() {
  static std::vector<std::string> r;
  return r;
}

size_t format_unsigned(char* out, unsigned v) {
  char digits[12];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && n < sizeof digits);
  for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void set_crash_callback(CrashCallback callback) { crash_callback.store(callback); }

void set_crash_option_setter(CrashOptionSetter s) {
  std::lock_guard lock(setter_mutex());
  setter() = std::move(s);
}

// Takes effect at the next installation of the handler.
void set_crash_reporter(std::vector<std::string> argv) { configured_reporter() = std::move(argv); }

void install_crash_handler() {
  // Loads the unwinder now, outside any signal.
  void* warm[1];
  ::backtrace(warm, 1);
  if (stack_fd < 0) stack_fd = ::memfd_create("crash-stack", MFD_CLOEXEC);
  // The reporter's argument vector, built once per installation and never freed,
  // since a crash may come at any time.
  if (!configured_reporter().empty()) {
    auto* args = new std::vector<std::string>(configured_reporter());
    auto* argv = new std::vector<char*>();
    for (auto& a : *args) argv->push_back(a.data());
    argv->push_back(signal_text);
    argv->push_back(nullptr);
    reporter_args = args;
    reporter_argv = argv;
  } else {
    reporter_argv = nullptr;
  }
  // An overflowed stack has no room for the handler: it runs on a stack of its own.
  static constexpr size_t kAltStackSize = 256 * 1024;
  static char* alt_stack = new char[kAltStackSize];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = kAltStackSize;
  int flags = SA_RESETHAND;
  if (::sigaltstack(&ss, nullptr) == 0) flags |= SA_ONSTACK;
  struct sigaction sa {};
  sa.sa_handler = crash_signal_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  ::sigaction(SIGSEGV, &sa, nullptr);
}

void crash_signal_handler(int sig) {
  // A second fault while handling the first ends the process at once.
  if (in_crash.exchange(true)) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    ::_exit(128 + sig);
  }
  char head[64] = "Got signal ";
  size_t len = std::strlen(head);
  len += format_unsigned(head + len, static_cast<unsigned>(sig));
  static const char tail[] = " and exit. stack:\n";
  std::memcpy(head + len, tail, sizeof tail - 1);
  len += sizeof tail - 1;
  write_all(STDERR_FILENO, head, len);
  void* frames[64];
  const int depth = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);

  if (reporter_argv != nullptr && stack_fd >= 0) {
    if (::ftruncate(stack_fd, 0) == 0 && ::lseek(stack_fd, 0, SEEK_SET) == 0) {
      ::backtrace_symbols_fd(frames, depth, stack_fd);
      ::lseek(stack_fd, 0, SEEK_SET);
      signal_text[format_unsigned(signal_text, static_cast<unsigned>(sig))] = '\0';
      // _Fork runs no fork handlers and takes no allocator lock, unlike fork.
      pid_t pid = ::_Fork();
      if (pid == 0) {
        ::dup2(stack_fd, STDIN_FILENO);
        ::execve((*reporter_argv)[0], reporter_argv->data(), environ);
        ::_exit(127);
      }
    }
  }

  if (CrashCallback cb = crash_callback.load()) {
    // A callback that blocks on a lock of the crashed thread must not keep the process alive.
    ::alarm(5);
    cb();
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  ::_exit(128 + sig);
}

CrashVerdict check_crash_stack(const std::vector<std::string>& names) {
  CrashVerdict v;
  for (const auto& n : names) {
    const std::string l = lower(n);
    if (contains(n, "nouveau_pushbuf_kick") || contains(l, "nvidia") || contains(n, "gdk_window_end_draw_frame") ||
        contains(n, "glGetString")) {
      v.software_render = true;
      v.message = "Always use software rendering will be set.";
      break;
    }
  }
  for (const auto& n : names) {
    const std::string l = lower(n);
    if (contains(n, "cuProfilerStop") || contains(l, "nvidia") || contains(l, "amf") || contains(l, "mfx")) {
      v.disable_hwcodec = true;
      v.message = "Perhaps hwcodec causing the crash, disable it first";
      break;
    }
  }
  return v;
}

std::vector<std::string> parse_stack_names(std::string_view text) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    size_t open = line.find('(');
    if (open == std::string_view::npos) continue;
    size_t close = line.find_first_of("+)", open + 1);
    if (close == std::string_view::npos || close == open + 1) continue;
    std::string raw(line.substr(open + 1, close - open - 1));
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(raw.c_str(), nullptr, nullptr, &status),
                                                     std::free);
    names.push_back(status == 0 && demangled ? std::string(demangled.get()) : raw);
  }
  return names;
}

void report_crash(int sig, const std::vector<std::string>& names) {
  const CrashVerdict v = check_crash_stack(names);
  CrashOptionSetter set;
  {
    std::lock_guard lock(setter_mutex());
    set = setter();
  }
  if (v.software_render) {
    if (set) set("allow-always-software-render", "Y");
    PLOG_INFO("Always use software rendering will be set.");
  }
  if (v.disable_hwcodec) {
    if (set) set("enable-hwcodec", "N");
    PLOG_INFO("Perhaps hwcodec causing the crash, disable it first");
  }
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) joined += "\n";
    joined += names[i];
  }
  PLOG_ERROR("Got signal {} and exit. stack:\n{}", sig, joined);
  if (!v.message.empty()) (void)show_system_message(fmt::format("Got signal {} and exit.{}", sig, v.message));
}

int run_crash_reporter(int sig, int fd) {
  std::string text;
  char buf[4096];
  // The stack of 64 frames is small; the bound keeps a bad input from growing it.
  while (text.size() < (1u << 20)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  report_crash(sig, parse_stack_names(text));
  return 0;
}

Result<void> show_system_message(std::string_view text) {
  const std::string t(text);
  const std::vector<std::pair<std::string, std::vector<std::string>>> tools{
      {"notify-send", {"Tarnovel", t}},
      {"zenity", {"--info", "--timeout", "0", "--title", "Tarnovel", "--text", t}},
      {"kdialog", {"--title", "Tarnovel", "--msgbox", t}},
      {"xmessage", {"-center", "-timeout", "0", "Tarnovel", t}},
  };
  for (const auto& [name, args] : tools) {
    const std::string path = locate_command(name);
    if (path.empty() || path.front() != '/') continue;
    if (start_program(path, args)) return {};
  }
  return wyq_common::make_error("failed to post system message");
}

}  // namespace platform
