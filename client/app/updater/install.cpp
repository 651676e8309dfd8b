/*
 * Asks the release feed for an offer and installs one that was accepted. check() gathers the
 * manifest and leaves the choice to offer_of(). download_and_install() judges key, signature and
 * signed version first, then streams the file through one sink that feeds both the signature check
 * and a Staged temporary file. Once the signature holds, an AppImage is renamed over the program
 * and restarted, while the installed case hands path and digest to a script. Staged's destructor
 * clears up after an early return.
 */
#include "updater/install.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "brand.h"
#include "platform/thread.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "updater/minisign.h"
#include "wyq_common/base64.h"
#include "wyq_common/log.h"

extern char** environ;

namespace updater {
namespace {

constexpr std::string_view kLogTarget = "pellamtarnovel::updater";

using wyq_common::make_error;
using wyq_common::Result;

std::string os_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// The Base64 text of a minisign file, as the text it decodes to.
std::optional<std::string> decoded_text(std::string_view b64) {
  // The Base64 here wraps a whole minisign file, whose key and signature lines are Base64 again
  // for the parser to undo. Bad Base64 and text that is not UTF-8 give the same empty result.
  auto bytes = wyq_common::base64_decode(text::trim(b64));
  if (!bytes) return std::nullopt;
  std::string out(bytes->begin(), bytes->end());
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(os_error(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The file the download goes to: private to this user, made anew (the installed
// case in a folder of its own, so that no other user's file can block its name).
struct Staged {
  std::string path;
  std::string dir;
  int fd = -1;
  std::string prefix;  // of write failures
  crypto_generichash_state digest{};
  // The order matters, since rmdir() removes only an empty folder. A descriptor of -1 or an empty
  // string marks what was not made or is no longer owned, so an early return undoes just the steps
  // already taken.
  ~Staged() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
  Result<void> fail(const std::string& text) const { return make_error(prefix + text); }
};

Result<void> open_staged(Staged& s, bool appimage, const std::string& program, const std::string& tmpdir) {
  if (!appimage) {
    std::string dir = tmpdir + "/pellamtarnovel-update-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return make_error(os_error(errno));
    s.dir = dir;
    const std::string path = dir + "/" + std::string(kTempName);
    s.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (s.fd < 0) return make_error(os_error(errno));
    s.path = path;
    return {};
  }
  s.prefix = "scrittura: ";
  // An empty APPIMAGE names no file; the name below would land in the working directory.
  if (program.empty()) return s.fail(os_error(ENOENT));
  // Beside the program, because rename() works only within one file system: "/opt/Tool.AppImage"
  // gives "/opt/Tool.update-new.XXXXXX", whose X's mkostemp() replaces in place.
  std::string name = with_extension(program, "update-new") + ".XXXXXX";
  s.fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (s.fd < 0) return s.fail(os_error(errno));
  s.path = name;
  return {};
}

// A rename is sure to outlast a power loss only once its directory is synced. Failure is merely
// logged, as the swap has already happened. A bare name such as "tool" has an empty parent, hence
// ".".
void sync_directory(const std::string& path) {
  const auto dir = std::filesystem::path(path).parent_path();
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) WLOG_WARN("the directory of {} was not synced: {}", path, os_error(errno));
  if (fd >= 0) ::close(fd);
}

// Splits at spaces and tabs: "timestamp:7 version:1.4.2" gives "1.4.2". When the token repeats,
// the last one is returned with `several` set, and check_signed_version() refuses the comment.
std::optional<std::string> version_token(std::string_view comment, bool& several) {
  std::optional<std::string> found;
  several = false;
  while (!comment.empty()) {
    const size_t start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const size_t end = comment.find_first_of(" \t");
    const std::string_view token = comment.substr(0, end);
    if (token.starts_with("version:")) {
      if (found) several = true;
      found = std::string(token.substr(8));
    }
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end);
  }
  return found;
}

}  // namespace

std::string with_extension(const std::string& path, std::string_view extension) {
  const size_t slash = path.rfind('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  std::string stem = path;
  // A dot counts only past the first character of the last component: "/a.b/tool" becomes
  // "/a.b/tool.update-old" and "/a/.tool" becomes "/a/.tool.update-old".
  if (dot != std::string::npos && dot > name_at) stem = path.substr(0, dot);
  return stem + "." + std::string(extension);
}

Result<void> check_signed_version(std::string_view trusted_comment, std::string_view offered,
                                  std::string_view running) {
  bool several = false;
  const auto token = version_token(trusted_comment, several);
  if (!token) return make_error("versione: il commento firmato non indica la versione");
  if (several) return make_error("versione: il commento firmato indica più versioni");
  const auto signed_version = parse_version(*token);
  const auto offered_version = parse_version(offered);
  // The offered text comes from the manifest, the token from the signed comment, so a genuine old
  // file announced under a newer number stops here. Compared as number lists, "v1.4.2" matches
  // "1.4.2", but "1.4" does not match "1.4.0".
  if (!signed_version || !offered_version || *signed_version != *offered_version)
    return make_error("versione: il file firmato è la " + *token + ", non la " + std::string(text::trim(offered)) +
                      " annunciata");
  const auto ours = parse_version(running);
  if (!ours || !is_newer(*signed_version, *ours))
    return make_error("versione: la " + *token + " firmata non è più recente della " + std::string(running));
  return {};
}

Result<std::optional<PendingUpdate>> check(const Settings& settings) {
  if (settings.feed_url.empty()) return make_error(std::string(kNoReleaseFeed));
  std::string body;
  FetchLimits limits;
  limits.max_body = kMaxManifestBytes;
  auto got = fetch(settings.feed_url, settings, limits, [&body](std::string_view piece) -> Result<void> {
    body.append(piece);
    return {};
  });
  if (!got) return std::unexpected(got.error());
  auto offer = offer_of(body, settings.running_version);
  // An offer that is present but empty inside is no error: it passes on as success with nothing
  // newer.
  if (!offer) return make_error("error decoding response body");
  return *offer;
}

Result<void> swap_into_place(const std::string& staged, const std::string& program,
                             const std::function<bool(SwapStep)>& stop_after) {
  const auto stopped = [&stop_after](SwapStep step) { return stop_after && stop_after(step); };
  const auto halted = [] { return make_error("sostituzione: interrotta"); };
  if (stopped(SwapStep::Synced)) return halted();
  const std::string backup = with_extension(program, "update-old");
  ::unlink(backup.c_str());
  // The link gives the old file a second name while `program` keeps its own, so the later rename
  // finds a target to replace. A stale backup had to go first, because link() fails on an existing
  // name.
  if (::link(program.c_str(), backup.c_str()) != 0) {
    const int e = errno;
    // A file system without hard links (FAT): the backup is moved instead.
    if (e != EPERM && e != EOPNOTSUPP) return make_error("sostituzione: " + os_error(e));
    if (::rename(program.c_str(), backup.c_str()) != 0) return make_error("sostituzione: " + os_error(errno));
    // When this second rename fails, the first is undone and the old program gets its name back.
    // The error number is saved first, as the undoing may change errno.
    if (::rename(staged.c_str(), program.c_str()) != 0) {
      const int r = errno;
      ::rename(backup.c_str(), program.c_str());
      return make_error("sostituzione: " + os_error(r));
    }
    sync_directory(program);
    return {};
  }
  if (stopped(SwapStep::Linked)) return halted();
  // rename() replaces its target atomically, so whoever opens the path gets the old file or the
  // new one. On failure the old program is untouched and its extra name is dropped.
  if (::rename(staged.c_str(), program.c_str()) != 0) {
    const int e = errno;
    ::unlink(backup.c_str());
    return make_error("sostituzione: " + os_error(e));
  }
  if (stopped(SwapStep::Renamed)) return halted();
  sync_directory(program);
  return {};
}

Result<void> restart_program(const std::string& program) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // Constant shell text; the path travels as an argument and is never parsed.
  std::vector<const char*> argv = {"sh", "-c", "sleep 2; exec \"$1\"", "sh", program.c_str(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, "/bin/sh", &fa, &attr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return make_error("riavvio: " + os_error(rc));
  // While this process lives on, a child that ends stays a zombie until someone waits for it. The
  // shell's exec keeps the pid, so the wait covers the restarted program too.
  platform::spawn_detached_thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

Result<void> download_and_install(const PendingUpdate& update, const InstallEnv& env) {
  // Everything that can be judged without the file is judged before it is fetched.
  const auto key_text = decoded_text(env.settings.public_key);
  if (!key_text) return make_error(std::string(kBadFormat));
  auto key = minisign::parse_public_key(*key_text);
  if (!key) return make_error("chiave: " + key.error().message);
  const auto sig_text = decoded_text(update.signature);
  if (!sig_text) return make_error(std::string(kBadFormat));
  auto sig = minisign::parse_signature(*sig_text);
  if (!sig) return make_error("firma: " + sig.error().message);
  if (auto r = minisign::check_signer(*key, *sig); !r) return make_error("firma non valida: " + r.error().message);
  if (auto r = check_signed_version(sig->trusted_comment, update.version, env.settings.running_version); !r) return r;

  if (!env.appimage && !env.install_script) return make_error("Si installa dall'AppImage del client");
  auto program = env.program_path();
  if (!program) return std::unexpected(program.error());
  Staged staged;
  if (auto r = open_staged(staged, env.appimage, *program, env.tmpdir); !r) return r;
  // This digest covers the bytes written to the staged file, the tail included, whereas FileCheck
  // sees just the downloaded ones. The install script compares its copy with this one.
  crypto_generichash_init(&staged.digest, nullptr, 0, crypto_generichash_BYTES_MAX);
  const auto put = [&staged](std::string_view piece) {
    crypto_generichash_update(&staged.digest, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    return write_all(staged.fd, piece);
  };

  minisign::FileCheck file_check(*key, *sig);
  // Kept apart from the result of fetch(), so that a full disk is reported as a write failure and
  // not as a failed download.
  std::optional<std::string> write_failure;
  auto got = fetch(update.url, env.settings, env.limits, [&](std::string_view piece) -> Result<void> {
    file_check.update(piece);
    if (auto w = put(piece); !w) {
      write_failure = w.error().message;
      return w;
    }
    return {};
  });
  if (write_failure) return staged.fail(*write_failure);
  if (!got) return make_error("scaricamento: " + got.error().message);
  if (auto r = file_check.finish(); !r) return make_error("firma non valida: " + r.error().message);

  // Appended after the signature check, because the signature covers the released bytes alone. It
  // goes through put(), so that digest and file stay in step.
  if (auto tail = brand::read_tail(*program)) {
    if (auto w = put(*tail); !w) return staged.fail(w.error().message);
  }
  if (env.appimage && ::fchmod(staged.fd, 0755) != 0) return staged.fail(os_error(errno));
  // The data must reach the disk before the rename, or a crash could leave the program's name on
  // an incomplete file.
  if (::fsync(staged.fd) != 0) return staged.fail(os_error(errno));
  ::close(staged.fd);
  // Keeps the destructor from closing a number that another thread may have been given since.
  staged.fd = -1;

  if (!env.appimage) {
    unsigned char sum[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&staged.digest, sum, sizeof sum);
    // 64 digest bytes make 128 hex digits, plus the closing zero that sodium_bin2hex() writes: 129
    // chars.
    char hex[2 * sizeof sum + 1];
    sodium_bin2hex(hex, sizeof hex, sum, sizeof sum);
    auto installed = env.install_script(text::utf8_lossy(staged.path), hex);
    if (!installed) return installed;
    if (env.launch_installed) env.launch_installed();
    return {};
  }
  if (auto r = swap_into_place(staged.path, *program, env.stop_after); !r) return r;
  staged.path.clear();  // it is the program now
  return env.restart(*program);
}

}  // namespace updater
