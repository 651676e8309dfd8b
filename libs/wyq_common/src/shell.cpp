#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "wyq_common/lib.h"

extern char** environ;

namespace wyq_common {

namespace {

bool path_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The shell, located once for the life of the process.
const std::string& sh_path() {
  static const std::string path = locate_command("sh");
  return path;
}

// Invalid sequences become U+FFFD, one per maximal prefix of a well-formed sequence.
std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint8_t>(in[k]); };
  while (i < in.size()) {
    uint8_t b0 = byte(i);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    size_t len = 1;
    bool ok = need > 0;
    for (size_t k = 1; ok && k <= need; ++k) {
      if (i + k >= in.size()) {
        ok = false;
        break;
      }
      uint8_t b = byte(i + k);
      uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) {
        ok = false;
        break;
      }
      ++len;
    }
    if (ok) {
      out.append(in.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    i += len;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace

Result<ProgramOutput> run_program(const std::string& path, const std::vector<std::string>& args) {
  // A relative path would depend on the working directory or PATH of whoever starts us.
  if (path.empty() || path.front() != '/') {
    return make_error(fmt::format("Cannot run '{}': not an absolute path", path));
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return make_error(fmt::format("Cannot run '{}': pipe: {}", path, std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return make_error(fmt::format("Cannot run '{}': {}", path, std::strerror(rc)));
  }

  ProgramOutput result;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);

  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  result.exit_ok = waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

std::string locate_command(std::string_view name) {
  std::string in_bin = fmt::format("/bin/{}", name);
  if (path_exists(in_bin)) return in_bin;
  std::string in_usr_bin = fmt::format("/usr/bin/{}", name);
  if (path_exists(in_usr_bin)) return in_usr_bin;
  for (const char* which : {"/usr/bin/which", "/bin/which"}) {
    if (!path_exists(which)) continue;
    auto found = run_program(which, {std::string(name)});
    if (found && found->exit_ok) return std::string(trim(found->out));
    break;
  }
  return std::string(name);
}

Result<std::string> run_shell_command(std::string_view command_line) {
  auto ran = run_program(sh_path(), {"-c", std::string(command_line)});
  if (!ran) return std::unexpected(ran.error());
  std::string text = utf8_lossy(ran->out);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace wyq_common
