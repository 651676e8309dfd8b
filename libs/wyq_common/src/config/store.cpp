// Configuration directories and the atomic, private file store.

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "config/store_internal.h"
#include "platform/users.h"
#include "text/utf8.h"
#include "wyq_common/error.h"
#include "platform/file_read.h"
#include "wyq_common/log.h"

namespace wyq_common::config {
namespace {

constexpr std::string_view kLogTarget = "wyq_common::config";

// Far above any record file; an endless source stops here.
constexpr size_t kConfigFileCap = 4 * platform::kMiB;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// HOME when set and non-empty, else the real user's entry in the user database.
std::string home_dir() {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  auto entry = platform::user_by_uid(getuid());
  return entry ? entry->home : std::string();
}

std::optional<fs::path> config_dir() {
  std::string home = home_dir();
  if (home.empty()) return std::nullopt;
  std::string name = detail::dir_name(get_app_name());
  std::string xdg = env("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return fs::path(xdg) / name;
  return fs::path(home) / ".config" / name;
}

// A folder of the user's that is wider open than 0700 becomes 0700.
void keep_private(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 077) != 0) (void)::chmod(dir.c_str(), st.st_mode & 0700);
}

// The settings folder and every folder in it (peers/ above all: a peer file's name
// tells whom the user contacted) are made 0700 and kept so; anything else as
// create_directories makes it.
bool make_parent_dirs(const fs::path& dir) {
  std::error_code ec;
  const auto root = config_dir();
  const auto below = root ? dir.lexically_relative(*root) : fs::path();
  if (!root || below.empty() || *below.begin() == "..") {
    fs::create_directories(dir, ec);
    return !ec;
  }
  fs::create_directories(root->parent_path(), ec);
  if (ec) return false;
  fs::path level = *root;
  for (auto part = below.begin();; ++part) {
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return false;
    keep_private(level);
    if (part == below.end() || *part == ".") break;
    level /= *part;
  }
  keep_private(*root / "peers");
  return true;
}

// Files whose load failed: the first store keeps the old file aside as NAME.bad.
// `seen` keeps every such file of the process for the notice of a command.
struct BadFiles {
  std::mutex mu;
  std::set<fs::path> paths;
  std::map<fs::path, UnreadableFile> seen;
};
BadFiles& bad_files() {
  static BadFiles* b = new BadFiles();
  return *b;
}

}  // namespace

void detail::forget_bad_files() {
  BadFiles& b = bad_files();
  std::lock_guard lock(b.mu);
  b.paths.clear();
  b.seen.clear();
}

namespace {

void keep_bad_file_aside(const fs::path& target) {
  BadFiles& b = bad_files();
  std::lock_guard lock(b.mu);
  auto it = b.paths.find(target);
  if (it == b.paths.end()) return;
  b.paths.erase(it);
  std::error_code ec;
  if (!fs::exists(target, ec)) return;
  fs::path aside = target;
  aside += ".bad";
  for (int n = 1; fs::exists(aside, ec); ++n) {
    aside = target;
    aside += fmt::format(".bad.{}", n);
  }
  fs::rename(target, aside, ec);
  if (ec) {
    WLOG_ERROR("Failed to keep unreadable config '{}' aside: {}", target.string(), ec.message());
  } else {
    WLOG_WARN("Unreadable config '{}' kept as '{}'", target.string(), aside.string());
    if (auto seen = b.seen.find(target); seen != b.seen.end()) seen->second.kept_as = aside;
  }
}

uint64_t thread_number() {
  static std::atomic<uint64_t> next{1};
  thread_local uint64_t mine = next.fetch_add(1);
  return mine;
}

std::string quoted(const fs::path& p) {
  std::ostringstream os;
  os << p;  // std::quoted form
  return os.str();
}

}  // namespace

std::string detail::dir_name(std::string_view app) {
  std::string out;
  for (unsigned char c : app) {
    if (std::isspace(c)) continue;
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

// ---- application name ----

channel::Slot<std::string, std::shared_mutex>& APP_NAME() {
  static auto* a = new channel::Slot<std::string, std::shared_mutex>("Tarnovel");
  return *a;
}

std::string get_app_name() { return APP_NAME().get(); }

void set_app_name(std::string name) { APP_NAME().set(std::move(name)); }

// ---- settings maps ----

std::optional<std::string> SettingsMap::get(std::string_view key) const {
  std::shared_lock lock(mu);
  auto it = map.find(std::string(key));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

void SettingsMap::set(std::string key, std::string value) {
  std::unique_lock lock(mu);
  map[std::move(key)] = std::move(value);
}

void SettingsMap::clear() {
  std::unique_lock lock(mu);
  map.clear();
}

std::map<std::string, std::string> SettingsMap::copy() const {
  std::shared_lock lock(mu);
  return map;
}

#define WYQ_SETTINGS_MAP(NAME)                   \
  SettingsMap& NAME() {                          \
    static SettingsMap* m = new SettingsMap();   \
    return *m;                                   \
  }
WYQ_SETTINGS_MAP(OVERRIDE_SETTINGS)
WYQ_SETTINGS_MAP(DEFAULT_SETTINGS)
WYQ_SETTINGS_MAP(BUILTIN_SETTINGS)
WYQ_SETTINGS_MAP(FIXED_SETTINGS)
WYQ_SETTINGS_MAP(OVERRIDE_LOCAL_SETTINGS)
WYQ_SETTINGS_MAP(DEFAULT_LOCAL_SETTINGS)
WYQ_SETTINGS_MAP(OVERRIDE_DISPLAY_SETTINGS)
WYQ_SETTINGS_MAP(DEFAULT_DISPLAY_SETTINGS)
#undef WYQ_SETTINGS_MAP

// ---- paths ----

fs::path store_path(std::string_view name) {
  auto dir = config_dir();
  if (!dir) return {};
  return *dir / fs::path(name);
}

fs::path with_toml_extension(fs::path p) {
  if (p.empty()) return p;
  fs::path name = p.filename();
  name += ".toml";
  p.replace_filename(name);
  return p;
}

fs::path store_file_path(std::string_view suffix) {
  return with_toml_extension(store_path(get_app_name() + std::string(suffix)));
}

fs::path correct_root_home(const fs::path& p) {
  if (p.string() != "/root") return p;
  const std::string user = platform::effective_user_name();
  if (user == "root") return p;
  auto entry = platform::user_by_name(user);
  if (!entry) return fs::path();
  return fs::path(entry->home);
}

fs::path store_base_dir() {
  std::string home = home_dir();
  if (!home.empty()) return correct_root_home(fs::path(home));
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) return cwd;
  return fs::temp_directory_path(ec);
}

fs::path store_log_path() {
  fs::path p = store_base_dir() / ".local/share/logs" / get_app_name();
  std::error_code ec;
  fs::create_directories(p, ec);
  return p;
}

// ---- loading and writing ----

namespace detail {
Result<toml::table> parse_toml(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (toml_nesting_depth(text, kMaxTomlDepth) > kMaxTomlDepth) return make_error("Bad TOML data");
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return make_error("Bad TOML data");
  }
}
}  // namespace detail

namespace detail {

std::optional<Result<std::string>> read_config_text(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  std::error_code open_error;
  auto read = platform::read_regular_file(path, kConfigFileCap, &open_error);
  if (!read) {
    if (open_error == std::errc::no_such_file_or_directory) return std::nullopt;
    if (open_error) return Result<std::string>(make_error("Failed to load configuration file"));
    // A FIFO, a device, a directory or an endless file: never read to its end.
    return Result<std::string>(make_error("Failed to read configuration file: " + read.error().message));
  }
  std::string text = std::move(*read);
  if (!text::is_valid_utf8(text)) return Result<std::string>(make_error("Failed to read configuration file"));
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return Result<std::string>(std::move(text));
}

void note_load_failure(const fs::path& path, const Error& error) {
  WLOG_ERROR("Failed to load config '{}': {}", path.string(), error.message);
  BadFiles& b = bad_files();
  std::lock_guard lock(b.mu);
  b.paths.insert(path);
  b.seen.try_emplace(path, UnreadableFile{path, {}, error.message});
}

void keep_aside_before_next_store(const fs::path& path, std::string reason) {
  BadFiles& b = bad_files();
  std::lock_guard lock(b.mu);
  if (b.paths.insert(path).second) WLOG_WARN("Config '{}' will be kept aside: {}", path.string(), reason);
  b.seen.try_emplace(path, UnreadableFile{path, {}, std::move(reason)});
}

void KnownStamp::remember(const FileStamp& stamp) {
  // A window well past the coarse clock's tick (1 to 10 ms).
  constexpr int64_t kRacyNs = 50'000'000;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  stamp_ = stamp;
  racy_ = stamp != FileStamp{} && int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec - std::get<0>(stamp) < kRacyNs;
}

FileStamp file_stamp_of(const fs::path& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return {int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, int64_t(st.st_size), uint64_t(st.st_ino)};
}

// ---- the cross-process lock ----

namespace {

struct HeldLock {
  int fd = -1;
  int count = 0;
};

// Locks held by this thread, by lock-file path.
std::map<std::string, HeldLock>& held_locks() {
  thread_local std::map<std::string, HeldLock> held;
  return held;
}

}  // namespace

Result<FileLock> FileLock::acquire(const fs::path& file) {
  fs::path lock_path = file;
  lock_path += ".lock";
  std::string key = lock_path.string();
  auto& held = held_locks();
  if (auto it = held.find(key); it != held.end()) {
    ++it->second.count;
    return FileLock(std::move(key));
  }
  std::error_code ec;
  fs::create_directories(lock_path.parent_path(), ec);
  if (ec) return make_error("Failed to create directory");
  // The last holder removes the file: a lock taken on a file that was removed
  // meanwhile is given up and taken again on the new one.
  for (;;) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return make_error(fmt::format("Failed to lock configuration file: {}", std::strerror(errno)));
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      int err = errno;
      ::close(fd);
      return make_error(fmt::format("Failed to lock configuration file: {}", std::strerror(err)));
    }
    struct stat held_st{}, path_st{};
    if (::fstat(fd, &held_st) == 0 && ::lstat(lock_path.c_str(), &path_st) == 0 &&
        held_st.st_dev == path_st.st_dev && held_st.st_ino == path_st.st_ino) {
      held.emplace(key, HeldLock{fd, 1});
      return FileLock(std::move(key));
    }
    ::close(fd);
  }
}

FileLock::FileLock(FileLock&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }

FileLock::~FileLock() {
  if (key_.empty()) return;
  auto& held = held_locks();
  auto it = held.find(key_);
  if (it == held.end() || --it->second.count > 0) return;
  // Removed while still locked, so no other process is left holding a lock on a removed file unseen.
  ::unlink(key_.c_str());
  ::close(it->second.fd);
  held.erase(it);
}

}  // namespace detail

Result<void> write_config_file(const fs::path& path, std::string_view toml_text) {
  fs::path parent = path.parent_path();
  if (path.empty() || parent.empty() || path == path.root_path()) {
    return make_error(fmt::format("Bad configuration directory: {} is a root or prefix", quoted(path)));
  }
  if (!make_parent_dirs(parent)) return make_error("Failed to create directory");
  std::error_code ec;
  // Waits for a read-modify-write of another process; re-entrant for one of this thread.
  auto file_lock = detail::FileLock::acquire(path);
  if (!file_lock) return std::unexpected(file_lock.error());

  fs::path tmp;
  for (uint64_t attempt = 1;; ++attempt) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    std::string stamp = ns >= 0 ? std::to_string(ns) : std::to_string(attempt);
    tmp = path;
    tmp.replace_extension(fmt::format("{}_{}_{}", ::getpid(), thread_number(), stamp));
    if (!fs::exists(fs::symlink_status(tmp, ec))) break;
  }

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return make_error("Failed to open configuration file");
  // A failed write leaves no temporary file behind.
  auto fail = [&](const char* text) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return make_error(text);
  };
  while (::fchmod(fd, 0600) != 0) {
    if (errno != EINTR) return fail("Failed to set configuration file permissions");
  }
  const char* data = toml_text.data();
  size_t left = toml_text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("Failed to write configuration file");
    data += n;
    left -= static_cast<size_t>(n);
  }
  // The new content must be on disk before the rename makes it the file.
  if (::fsync(fd) != 0) return fail("Failed to write configuration file");
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail("Failed to write configuration file");

  keep_bad_file_aside(path);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("Failed to write configuration file");
  return {};
}

std::vector<UnreadableFile> unreadable_files() {
  BadFiles& b = bad_files();
  std::lock_guard lock(b.mu);
  std::vector<UnreadableFile> out;
  for (const auto& [path, file] : b.seen) out.push_back(file);
  return out;
}

Result<void> store_config_text(std::string_view suffix, std::string_view toml_text) {
  auto r = write_config_file(store_file_path(suffix), toml_text);
  if (!r) WLOG_ERROR("Failed to store {} config: {}", suffix, r.error().message);
  return r;
}

}  // namespace wyq_common::config
