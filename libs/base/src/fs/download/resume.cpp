// What the receiving side already holds of an announced file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs/digest.h"
#include "base/fs/names.h"
#include "target_path.h"

namespace base::fs {
namespace {

using download::kDigestSuffix;
using download::kStagingSuffix;
using message::FileTransferDigest;
using wyq_common::make_error;
using wyq_common::Result;

// A real side file holds a few dozen bytes; anything far larger is not one.
constexpr size_t kMaxDigestRecord = 4096;

std::string with(const std::string& leaf, std::string_view suffix) { return leaf + std::string(suffix); }

std::optional<std::string> read_record(int dir, const std::string& name) {
  auto fd = beneath::open_in(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || out.size() + static_cast<size_t>(n) > kMaxDigestRecord) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

FileTransferDigest local_digest(const FileTransferDigest& peer) {
  FileTransferDigest d;
  d.id = peer.id;
  d.file_num = peer.file_num;
  return d;
}

struct Judgement {
  bool look_for_staging = false;  // resuming is asked for
  bool staging_needs_no_target = false;
  bool leftovers = false;  // report leftovers of an earlier attempt
};

Result<std::optional<FileTransferDigest>> judge(const download::TargetPath& t, const FileTransferDigest& peer,
                                                Judgement how) {
  using Out = std::optional<FileTransferDigest>;
  auto at = beneath::locate(t.walk, false);
  if (!at) return std::unexpected(at.error());
  if (!*at) return Out();
  const int dir = (*at)->dir.get();
  const std::string& leaf = (*at)->leaf;
  auto target = beneath::stat_in(dir, leaf);
  if (!target) return std::unexpected(target.error());

  if (how.look_for_staging && !(how.staging_needs_no_target && *target)) {
    auto side = beneath::stat_in(dir, with(leaf, kDigestSuffix));
    auto staging = beneath::stat_in(dir, with(leaf, kStagingSuffix));
    if (side && *side && staging && *staging) {
      auto text = read_record(dir, with(leaf, kDigestSuffix));
      auto record = text ? parse_digest_record(*text) : std::nullopt;
      const uint64_t held = S_ISREG((*staging)->st_mode) ? static_cast<uint64_t>((*staging)->st_size) : 0;
      if (record && record->size == peer.file_size && record->modified == peer.last_modified && held > 0) {
        FileTransferDigest d = local_digest(peer);
        d.last_modified = peer.last_modified;
        d.file_size = peer.file_size;
        d.transferred_size = held;
        d.is_identical = true;
        return Out(d);
      }
    }
  }

  if (*target && S_ISREG((*target)->st_mode)) {
    const struct timespec& m = (*target)->st_mtim;
    if (m.tv_nsec < 0 || m.tv_nsec >= 1000000000) return make_error("invalid timestamp");
    if (m.tv_sec < 0) return make_error(fmt::format("modification time of {} lies before 1970", quoted_path(t.text)));
    FileTransferDigest d = local_digest(peer);
    d.last_modified = static_cast<uint64_t>(m.tv_sec);
    d.file_size = static_cast<uint64_t>((*target)->st_size);
    // A time with a fraction of a second was not set by a transfer, so it never matches.
    d.is_identical = d.file_size == peer.file_size && d.last_modified == peer.last_modified && m.tv_nsec == 0;
    return Out(d);
  }

  if (how.leftovers) {
    for (auto suffix : {kStagingSuffix, kDigestSuffix}) {
      auto st = beneath::stat_in(dir, with(leaf, suffix));
      if (!st) return std::unexpected(st.error());
      if (*st) return Out(local_digest(peer));
    }
  }
  return Out();
}

}  // namespace

Result<std::optional<FileTransferDigest>> TransferJob::check_partial_download(bool peer_resumes,
                                                                              const FileTransferDigest& digest) {
  if (digest.file_num != file_num && stream) {
    auto finished = finish_download();
    stream.reset();
    if (!finished) return std::unexpected(finished.error());
  }
  if (digest.file_num < 0 || static_cast<size_t>(digest.file_num) >= files.size())
    return make_error("Wrong file number");
  const auto* dest = std::get_if<JobPath>(&data_source);
  if (!dest) return make_error("download destination is not a file path");
  auto t = download::resolve_target(dest->path, files[static_cast<size_t>(digest.file_num)].name);
  if (!t) return std::unexpected(t.error());
  return judge(*t, digest, {.look_for_staging = peer_resumes && is_resume, .staging_needs_no_target = true,
                            .leftovers = true});
}

Result<std::optional<FileTransferDigest>> read_digest_file(bool resume, const std::string& target,
                                                           const FileTransferDigest& digest) {
  auto t = download::plain_target(target);
  if (!t) return std::optional<FileTransferDigest>();
  return judge(*t, digest, {.look_for_staging = resume, .staging_needs_no_target = false, .leftovers = false});
}

}  // namespace base::fs
