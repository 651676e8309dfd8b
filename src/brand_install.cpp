#include "brand_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "brand.h"
#include "platform/command.h"
#include "platform/install_service.h"
#include "text/quote.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace brand {
namespace {

using wyq_common::make_error;
using wyq_common::Result;

constexpr std::string_view kUnitName = "pellamtarnovel";
// The runtime's program headers follow its ELF header; this is far more than it needs.
constexpr size_t kElfHeadLimit = 1 << 20;
constexpr std::string_view kSquashfsMagic = "hsqs";

std::string b2sum_hex(std::string_view bytes) {
  unsigned char sum[crypto_generichash_BYTES_MAX];
  crypto_generichash(sum, sizeof sum, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
  char hex[2 * sizeof sum + 1];
  sodium_bin2hex(hex, sizeof hex, sum, sizeof sum);
  return hex;
}

bool package_installed() { return ::access(std::string(platform::linux::kPackageUnitFile).c_str(), F_OK) == 0; }

std::unexpected<wyq_common::Error> bad_image(std::string_view why) {
  return make_error(fmt::format("AppImage non valida: {}", why));
}

// Little- or big-endian unsigned field of `size` bytes at `at`, when it fits in `head`.
std::optional<uint64_t> field(std::string_view head, size_t at, size_t size, bool big) {
  if (at > head.size() || head.size() - at < size) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(head[at + (big ? i : size - 1 - i)]);
    v = v << 8 | byte;
  }
  return v;
}

// The brand tail file in a directory of its own (0700), removed with it.
class TailFile {
 public:
  ~TailFile() {
    if (!path_.empty()) (void)::unlink(path_.c_str());
    if (!dir_.empty()) (void)::rmdir(dir_.c_str());
  }

  Result<void> create(std::string_view bytes) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/pellamtarnovel-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return make_error(std::strerror(errno));
    dir_ = dir;
    const std::string path = dir + "/" + std::string(kBrandTailName);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return make_error(std::strerror(errno));
    path_ = path;
    Result<void> written;
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        written = make_error(std::strerror(errno));
        break;
      }
      if (n == 0) {
        written = make_error("scrittura senza progressi");
        break;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0 && written) written = make_error(std::strerror(errno));
    return written;
  }

  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace

std::string unit_text() {
  return fmt::format(
      "[Unit]\n"
      "Description=Pellam-Tarnovel\n"
      "Documentation=https://pellamtarnovel.it\n"
      "Wants=network-online.target\n"
      "After=network-online.target systemd-user-sessions.service\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={} --service\n"
      "KillMode=mixed\n"
      "TimeoutStopSec=30\n"
      "User=root\n"
      "LimitNOFILE=100000\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kInstalledExe);
}

std::string desktop_entry_text() {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Pellam-Tarnovel\n"
      "Exec={}\n"
      "Icon={}/app/Pellam-Tarnovel.png\n"
      "Terminal=false\n"
      "Categories=Network;RemoteAccess;\n",
      kInstalledExe, kInstallDir);
}

Result<uint64_t> elf_end(std::string_view head) {
  if (head.size() < 16 || head.substr(0, 4) != "\177ELF") return bad_image("il runtime non è un programma ELF");
  const auto cls = static_cast<unsigned char>(head[4]);
  const auto data = static_cast<unsigned char>(head[5]);
  if ((cls != 1 && cls != 2) || (data != 1 && data != 2)) return bad_image("intestazione ELF sconosciuta");
  const bool wide = cls == 2;
  const bool big = data == 2;
  const size_t word = wide ? 8 : 4;
  const auto phoff = field(head, wide ? 0x20 : 0x1C, word, big);
  const auto shoff = field(head, wide ? 0x28 : 0x20, word, big);
  const auto phentsize = field(head, wide ? 0x36 : 0x2A, 2, big);
  const auto phnum = field(head, wide ? 0x38 : 0x2C, 2, big);
  const auto shentsize = field(head, wide ? 0x3A : 0x2E, 2, big);
  const auto shnum = field(head, wide ? 0x3C : 0x30, 2, big);
  if (!phoff || !shoff || !phentsize || !phnum || !shentsize || !shnum) return bad_image("intestazione ELF troncata");
  uint64_t end = 0;
  // Counts and sizes are 16-bit, so only the offsets can overflow.
  if (*shoff > UINT64_MAX - *shnum * *shentsize) return bad_image("tabella delle sezioni fuori dal file");
  end = *shoff + *shnum * *shentsize;
  if (*phnum > 0 && *phentsize < (wide ? 56u : 32u)) return bad_image("intestazioni di programma troppo corte");
  for (uint64_t i = 0; i < *phnum; ++i) {
    if (*phoff > head.size()) return bad_image("intestazioni di programma fuori dal file");
    const uint64_t at = *phoff + i * *phentsize;
    const auto offset = field(head, static_cast<size_t>(at) + (wide ? 0x08 : 0x04), word, big);
    const auto filesz = field(head, static_cast<size_t>(at) + (wide ? 0x20 : 0x10), word, big);
    if (!offset || !filesz) return bad_image("intestazioni di programma fuori dal file");
    if (*offset > UINT64_MAX - *filesz) return bad_image("segmento fuori dal file");
    end = std::max(end, *offset + *filesz);
  }
  if (end == 0) return bad_image("il runtime ELF non ha una fine");
  return end;
}

Result<uint64_t> appimage_squashfs_offset(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return make_error(fmt::format("{}: {}", path, std::strerror(errno)));
  std::string head(kElfHeadLimit, '\0');
  f.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (f.bad()) return make_error(fmt::format("{}: errore di lettura", path));
  head.resize(static_cast<size_t>(f.gcount()));
  auto end = elf_end(head);
  if (!end) return end;
  f.clear();
  char magic[4] = {};
  if (!f.seekg(static_cast<std::streamoff>(*end)) || !f.read(magic, sizeof magic) ||
      std::string_view(magic, sizeof magic) != kSquashfsMagic)
    return bad_image("nessun file system squashfs dopo il runtime");
  return *end;
}

std::string package_guard() {
  return fmt::format("if [ -e {} ]; then echo {} >&2; exit 1; fi\n", platform::linux::kPackageUnitFile,
                     text::shell_quoted(kManagedByPackage));
}

// Root's copy of `from` at `to`, refused unless it has the digest `sum`.
std::string checked_copy(std::string_view from, std::string_view to, std::string_view sum) {
  std::string out = fmt::format("cp {} \"{}\"\n", from, to);
  if (!sum.empty())
    out += fmt::format("[ \"$(b2sum < \"{}\")\" = \"{}  -\" ] || {{ echo {} >&2; exit 1; }}\n", to, sum,
                       text::shell_quoted(kChangedAfterCheck));
  return out;
}

std::string install_script_text(std::string_view app, uint64_t offset, std::string_view tail,
                                std::string_view tail_b2sum, std::string_view app_b2sum) {
  // Root works on copies in its own folder, so that nothing the user can change is
  // read after the check; unsquashfs keeps the image's owners, so the tree is given
  // to root before root runs it.
  return fmt::format(
      "set -e\n"
      "{guard}"
      "T=$(mktemp -d)\n"
      "trap 'rm -rf \"$T\"' EXIT\n"
      "{app_copy}"
      "{tail_copy}"
      "unsquashfs -no-xattrs -o {offset} -d \"$T/squashfs-root\" \"$T/client.AppImage\" >/dev/null\n"
      "cat \"$T/brand.tail\" >> \"$T/squashfs-root/usr/bin/pellam-tarnovel-client\"\n"
      "systemctl stop {unit} 2>/dev/null || true\n"
      "rm -rf {dir} {old_dir} {old_desktop}\n"
      "mkdir -p {dir} {desktop_dir}\n"
      "mv \"$T/squashfs-root\" {dir}/app\n"
      "chown -R root:root {dir}\n"
      "chmod -R u+rwX,go+rX,go-w {dir}\n"
      "rm -f {unit_file}\n"
      "cat > {unit_file} <<'UNIT_EOF'\n"
      "{unit_text}"
      "UNIT_EOF\n"
      "cat > {desktop_file} <<'DESKTOP_EOF'\n"
      "{desktop}"
      "DESKTOP_EOF\n"
      "systemctl daemon-reload\n"
      "systemctl enable {unit}\n"
      "systemctl restart {unit}\n",
      fmt::arg("guard", package_guard()),
      fmt::arg("app_copy", checked_copy(text::shell_quoted(app), "$T/client.AppImage", app_b2sum)),
      fmt::arg("tail_copy", checked_copy(text::shell_quoted(tail), "$T/brand.tail", tail_b2sum)), fmt::arg("offset", offset),
      fmt::arg("unit", kUnitName), fmt::arg("dir", kInstallDir), fmt::arg("old_dir", kOldInstallDir),
      fmt::arg("old_desktop", kOldDesktopEntryFile), fmt::arg("desktop_dir", kDesktopEntryDir),
      fmt::arg("unit_file", platform::linux::kServiceUnitFile), fmt::arg("unit_text", unit_text()),
      fmt::arg("desktop_file", kDesktopEntryFile), fmt::arg("desktop", desktop_entry_text()));
}

std::string uninstall_script_text() {
  // Processes are picked by the program they run, not by a command line anyone can
  // fake; this shell and pkexec run other programs.
  return fmt::format(
      "{guard}"
      "systemctl disable --now {unit} 2>/dev/null || true\n"
      "rm -f {unit_file} {desktop_file} {old_desktop}\n"
      "systemctl daemon-reload\n"
      "for p in /proc/[0-9]*; do case \"$(readlink \"$p/exe\" 2>/dev/null)\" in {dir}/*|{old_dir}/*) "
      "[ \"${{p#/proc/}}\" = \"$$\" ] || [ \"${{p#/proc/}}\" = \"$PPID\" ] || kill \"${{p#/proc/}}\" 2>/dev/null;; "
      "esac; done || true\n"
      "rm -rf {dir} {old_dir}\n",
      fmt::arg("guard", package_guard()), fmt::arg("unit", kUnitName),
      fmt::arg("unit_file", platform::linux::kServiceUnitFile), fmt::arg("desktop_file", kDesktopEntryFile),
      fmt::arg("old_desktop", kOldDesktopEntryFile), fmt::arg("dir", kInstallDir), fmt::arg("old_dir", kOldInstallDir));
}

Result<void> pkexec_outcome(int wait_status, std::string_view err) {
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return {};
  const std::string said(text::trim(text::utf8_lossy(err)));
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 126)
    return make_error(std::string(kAuthorizationCancelled));
  // pkexec's own words when the system bus has no polkit to ask.
  if (said.find("Error getting authority") != std::string::npos) return make_error(std::string(kNoAdminPasswordService));
  // 127 is also the shell's "command not found": only pkexec's own refusal is a cancel.
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 127 &&
      (said.empty() || said.find("Not authorized") != std::string::npos))
    return make_error(std::string(kAuthorizationCancelled));
  return make_error(said);
}

Result<void> run_privileged(const std::string& script) {
  const std::string pkexec = platform::locate_command("pkexec");
  // locate_command answers the bare name when it finds none.
  const int missing = pkexec.starts_with('/') ? (::access(pkexec.c_str(), X_OK) == 0 ? 0 : errno) : ENOENT;
  if (missing != 0) return make_error(fmt::format("pkexec non disponibile: {}", std::strerror(missing)));
  // The password prompt waits for the person as long as it takes.
  platform::RunBounds bounds;
  bounds.timeout = std::chrono::hours(24);
  auto ran = platform::run_program_bounded(pkexec, {"sh", "-c", script}, "pkexec", bounds);
  if (!ran) return make_error(fmt::format("pkexec non disponibile: {}", ran.error().message));
  return pkexec_outcome(ran->wait_status, ran->err);
}

Result<void> check_unsquashfs(std::string_view folders) {
  while (!folders.empty()) {
    const size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    folders.remove_prefix(colon == std::string_view::npos ? folders.size() : colon + 1);
    if (folder.empty()) continue;
    const std::string path = std::string(folder) + "/unsquashfs";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return {};
  }
  return make_error(std::string(kNoUnsquashfs));
}

Result<void> install_script(const std::string& appimage, const std::string& b2sum) {
  // Before the prompt: the package's copy is the package manager's to replace.
  if (package_installed()) return make_error(std::string(kManagedByPackage));
  auto offset = appimage_squashfs_offset(appimage);
  if (!offset) return std::unexpected(offset.error());
  if (auto found = check_unsquashfs(kRootCommandPath); !found) return found;
  TailFile tail;
  const std::string payload = read_tail(appimage).value_or(std::string());
  if (auto made = tail.create(payload); !made) return made;
  return run_privileged(
      install_script_text(appimage, *offset, text::utf8_lossy(tail.path()), b2sum_hex(payload), b2sum));
}

Result<void> uninstall() {
  if (package_installed()) return make_error(std::string(kManagedByPackage));
  return run_privileged(uninstall_script_text());
}

void launch_installed() {
  platform::linux::start_after_delay(std::string(kInstalledExe),
                                     {"APPIMAGE", "APPDIR", "OWD", "ARGV0", "LD_LIBRARY_PATH"});
}

}  // namespace brand
