#include "headless_cm.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "cm_events.h"
#include "ui_cm_interface/cm_events.h"
#include "text/utf8.h"
#include "ui_cm_interface/client.h"
#include "ui_cm_interface/quit.h"
#include "ui_cm_interface/start.h"

namespace main {
namespace {

// Commands arrive one line at a time; a longer line is refused whole.
constexpr size_t kMaxLine = 1 << 20;

std::mutex& out_mu() {
  static std::mutex mu;
  return mu;
}

void write_line(const nlohmann::json& j) {
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(out_mu());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

nlohmann::json error_line(std::string text) { return {{"ev", "error"}, {"text", std::move(text)}}; }

wyq_common::Result<int32_t> id_member(const nlohmann::json& j) {
  auto it = j.find("id");
  if (it == j.end() || !it->is_number_integer()) return wyq_common::make_error("\"id\" must be an integer");
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return wyq_common::make_error("\"id\" is out of range");
    }
    return static_cast<int32_t>(v);
  }
  const auto v = it->get<int64_t>();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return wyq_common::make_error("\"id\" is out of range");
  }
  return static_cast<int32_t>(v);
}

const std::string* string_member(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

bool headless_cm_selected() {
  const char* v = std::getenv("TARNOVEL_HEADLESS_CM");
  return v != nullptr && std::string_view(v) == "1";
}

std::optional<nlohmann::json> run_headless_cm_command(std::string_view line) {
  if (!text::is_valid_utf8(line)) return error_line("the command line is not UTF-8");
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return error_line("malformed command line");
  const std::string* cmd = string_member(j, "cmd");
  if (cmd == nullptr) return error_line("command without \"cmd\"");
  if (*cmd == "info") {
    nlohmann::json clients = nlohmann::json::array();
    for (const auto& c : ui_cm_interface::client_snapshot()) clients.push_back(ui_cm_interface::cm_client_json(c));
    return nlohmann::json{{"ev", "info"}, {"clients", std::move(clients)}, {"backlog", cm_backlog_size()}};
  }
  if (*cmd != "authorize" && *cmd != "chat" && *cmd != "permission" && *cmd != "close") {
    return error_line("unknown command \"" + *cmd + "\"");
  }
  auto id = id_member(j);
  if (!id) return error_line(id.error().message);
  if (*cmd == "authorize") {
    (void)cm_authorize(*id);
  } else if (*cmd == "chat") {
    const std::string* t = string_member(j, "text");
    if (t == nullptr) return error_line("chat needs a \"text\" text");
    ui_cm_interface::send_chat(*id, *t);
  } else if (*cmd == "permission") {
    const std::string* name = string_member(j, "name");
    auto enabled = j.find("enabled");
    if (name == nullptr || enabled == j.end() || !enabled->is_boolean()) {
      return error_line("permission needs a \"name\" text and an \"enabled\" flag");
    }
    ui_cm_interface::switch_permission(*id, *name, enabled->get<bool>());
  } else {
    ui_cm_interface::close(*id);
  }
  return std::nullopt;
}

int run_cm_window() {
  if (!headless_cm_selected()) {
    std::fprintf(stderr, "The headless connection manager needs TARNOVEL_HEADLESS_CM=1\n");
    return 1;
  }
  int quit_pipe[2];
  if (::pipe2(quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("pipe");
    return 1;
  }
  // Quitting is asked from any thread; the loop below leaves on the pipe.
  ui_cm_interface::set_quit_hook([fd = quit_pipe[1]] { (void)!::write(fd, "q", 1); });
  set_cm_emitter("cm", std::make_shared<HeadlessWindow>(), write_line);

  std::atomic<bool> listener_failed{false};
  std::thread cm([&] { listener_failed = ui_cm_interface::start_ipc_thread(cm_event_sink()); });

  std::string pending;
  bool skipping = false;  // inside a line that grew past kMaxLine
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {quit_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        if (!skipping) pending.push_back(buf[i]);
        if (pending.size() > kMaxLine) {
          pending.clear();
          skipping = true;
        }
        continue;
      }
      if (skipping) {
        write_line(error_line("command line too long"));
      } else {
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        if (!pending.empty()) {
          if (auto answer = run_headless_cm_command(pending)) write_line(*answer);
        }
      }
      pending.clear();
      skipping = false;
    }
  }
  ui_cm_interface::stop_ipc_thread();
  cm.join();
  // The pipe stays open: a quit asked on another thread just now may still write.
  ui_cm_interface::set_quit_hook({});
  return listener_failed ? 1 : 0;
}

}  // namespace main
