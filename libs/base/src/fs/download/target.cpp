// Download targets, the commit of a finished file, file lists of write jobs.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs/file_names.h"
#include "target_path.h"
#include "text/utf8.h"
#include "wyq_common/log.h"

namespace base::fs {
namespace download {

namespace {
constexpr std::string_view kLogTarget = "base::fs";
}  // namespace

using wyq_common::make_error;
using wyq_common::Result;

std::optional<std::pair<std::string, std::string>> split_last(std::string_view path) {
  std::string p(path);
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.size() >= 2 && p.ends_with("/.")) {
      p.resize(p.size() - 2);
      if (p.empty()) p = "/";
      continue;
    }
    break;
  }
  if (p.empty() || p.find_first_not_of('/') == std::string::npos) return std::nullopt;
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return std::pair{std::string(), p};
  std::string parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  if (parent.empty()) parent = "/";
  return std::pair{parent, p.substr(slash + 1)};
}

std::string digest_record(uint64_t size, uint64_t modified, bool size_first) {
  if (size_first) return fmt::format(R"({{"size":{},"modified":{}}})", size, modified);
  return fmt::format(R"({{"modified":{},"size":{}}})", modified, size);
}

Result<TargetPath> resolve_target(const std::string& destination, std::string_view name) {
  auto split = split_last(destination);
  if (!split) return make_error("download destination has no parent");
  const auto& [parent, last] = *split;
  if (last == "." || last == ".." || !text::is_valid_utf8(last)) return make_error("invalid download destination");
  if (!check_file_name(last) || last.empty() || last.find('/') != std::string::npos)
    return make_error(fmt::format("invalid download file name: {}", last));
  if (auto ok = check_path_components(parent, last); !ok) return std::unexpected(ok.error());
  const std::string dest = parent.empty() ? last : (parent == "/" ? "/" + last : parent + "/" + last);
  auto joined = safe_join(dest, name);
  if (!joined) return std::unexpected(joined.error());
  auto target_split = split_last(*joined);
  if (!target_split) return make_error("download file has no parent");
  const std::string& leaf = target_split->second;
  if (leaf.empty() || leaf == "." || leaf == ".." || !text::is_valid_utf8(leaf))
    return make_error("invalid download file name");
  // The staging and digest names are reached the same way as the target.
  for (auto suffix : {kStagingSuffix, kDigestSuffix}) {
    if (auto ok = check_path_components(target_split->first, leaf + std::string(suffix)); !ok)
      return std::unexpected(ok.error());
  }
  TargetPath t;
  t.walk.anchor = parent.empty() ? std::string(".") : parent;
  t.walk.steps.push_back(last);
  for (auto& step : beneath::components(name)) t.walk.steps.push_back(std::move(step));
  // A name that ends in a separator would give a staging file inside the target.
  if (t.walk.steps.back() != leaf) return make_error("invalid download file name");
  t.text = *joined;
  return t;
}

Result<TargetPath> joined_target(const std::string& destination, std::string_view name) {
  auto joined = safe_join(destination, name);
  if (!joined) return std::unexpected(joined.error());
  TargetPath t;
  t.text = *joined;
  auto steps = beneath::components(name);
  if (steps.empty()) {
    auto p = plain_target(destination);
    if (!p) return make_error("invalid download file name");
    return *p;
  }
  auto target_split = split_last(*joined);
  if (!target_split || target_split->second != steps.back()) return make_error("invalid download file name");
  t.walk.anchor = destination.empty() ? std::string(".") : destination;
  t.walk.steps = std::move(steps);
  return t;
}

std::optional<TargetPath> plain_target(const std::string& path) {
  auto split = split_last(path);
  if (!split || split->second == "." || split->second == "..") return std::nullopt;
  TargetPath t;
  t.text = path;
  t.walk.anchor = split->first.empty() ? std::string(".") : split->first;
  t.walk.steps.push_back(split->second);
  return t;
}

std::optional<TargetPath> job_target(const TransferJob& job, const std::string& destination, std::string_view name) {
  Result<TargetPath> t = make_error("invalid download file name");
  if (job.type == JobType::Printer) {
    std::string p = name.empty() ? destination : destination + "/" + std::string(name);
    if (auto plain = plain_target(p)) t = std::move(*plain);
  } else if (job.tracked()) {
    t = resolve_target(destination, name);
  } else {
    t = joined_target(destination, name);
  }
  if (!t) {
    WLOG_ERROR("Invalid file name in transfer job {}: {}", job.id, t.error().message);
    return std::nullopt;
  }
  return std::move(*t);
}

}  // namespace download

using download::kDigestSuffix;
using download::kStagingSuffix;
using wyq_common::make_error;
using wyq_common::Result;

namespace {
constexpr std::string_view kLogTarget = "base::fs";

std::string with(const std::string& leaf, std::string_view suffix) { return leaf + std::string(suffix); }
}  // namespace

Result<std::string> resolve_download_target(const std::string& destination, std::string_view name) {
  auto t = download::resolve_target(destination, name);
  if (!t) return std::unexpected(t.error());
  return t->text;
}

Result<std::string> TransferJob::download_target(int32_t n) const {
  if (n < 0 || static_cast<size_t>(n) >= files.size()) return make_error("Wrong file number");
  const auto* p = std::get_if<JobPath>(&data_source);
  if (!p) return make_error("download destination is not a file path");
  return resolve_download_target(p->path, files[static_cast<size_t>(n)].name);
}

std::optional<std::string> TransferJob::join(const std::string& destination, std::string_view name) const {
  auto t = download::job_target(*this, destination, name);
  if (!t) return std::nullopt;
  return t->text;
}

Result<void> TransferJob::finish_download() {
  if (!tracked()) return commit_download();
  if (failure) return make_error(*failure);
  if (!stream) return {};
  if (file_num < 0 || static_cast<size_t>(file_num) >= files.size()) return make_error("Wrong file number");
  const auto* p = std::get_if<JobPath>(&data_source);
  if (!p) return make_error("download destination is not a file path");
  const auto& entry = files[static_cast<size_t>(file_num)];
  auto t = download::resolve_target(p->path, entry.name);
  if (!t) return std::unexpected(t.error());
  auto at = beneath::locate(t->walk, false);
  if (!at) return std::unexpected(at.error());
  if (!*at) return make_error(beneath::os_error(ENOENT));
  const int dir = (*at)->dir.get();
  const std::string& leaf = (*at)->leaf;
  auto existing = beneath::stat_in(dir, leaf);
  if (!existing) return std::unexpected(existing.error());
  if (*existing && !(confirmation.state == Confirmation::State::accepted && confirmation.file_num == file_num &&
                     confirmation.offset == 0))
    return make_error("download overwrite requires confirmation");
  if (auto ok = beneath::rename_in(dir, with(leaf, kStagingSuffix), leaf); !ok) return ok;
  if (auto ok = beneath::remove_in(dir, with(leaf, kDigestSuffix)); !ok) return ok;
  // The stream is the staging file itself, now under the target's name.
  if (stream->is_on_disk()) return beneath::set_mtime(stream->fd(), entry.modified_time);
  return {};
}

Result<void> TransferJob::commit_download() {
  if (tracked()) {
    auto ok = finish_download();
    if (!ok) WLOG_ERROR("Failed to finish download {}: {}", id, ok.error().message);
    return ok;
  }
  if (failure) return make_error(*failure);
  if (type == JobType::Printer) return {};
  const auto* p = std::get_if<JobPath>(&data_source);
  // No block arrived: there is nothing to commit.
  if (!p || file_num < 0 || static_cast<size_t>(file_num) >= files.size()) return {};
  const auto& entry = files[static_cast<size_t>(file_num)];
  auto t = download::job_target(*this, p->path, entry.name);
  if (!t) return make_error("invalid download file name");
  auto at = beneath::locate(t->walk, false);
  if (!at) return std::unexpected(at.error());
  if (!*at) return make_error(beneath::os_error(ENOENT));
  const int dir = (*at)->dir.get();
  const std::string& leaf = (*at)->leaf;
  (void)beneath::remove_in(dir, with(leaf, kDigestSuffix));
  if (auto ok = beneath::rename_in(dir, with(leaf, kStagingSuffix), leaf); !ok) return ok;
  if (stream && stream->is_on_disk()) {
    (void)beneath::set_mtime(stream->fd(), entry.modified_time);
  } else if (auto fd = beneath::open_in(dir, leaf, O_RDONLY | O_NONBLOCK | O_NOCTTY)) {
    (void)beneath::set_mtime(fd->get(), entry.modified_time);
  }
  return {};
}

Result<void> remove_if_exists(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return make_error(beneath::os_error(errno));
}

Result<void> TransferJob::set_files(std::vector<message::FileEntry> list) {
  if (tracked() && !files.empty()) return make_error("cannot replace an accepted download file list");
  if (auto ok = check_file_list(list); !ok) return ok;
  if (const auto* p = std::get_if<JobPath>(&data_source)) {
    for (const auto& e : list)
      if (auto ok = check_path_components(p->path, e.name); !ok) return ok;
  }
  uint64_t total = 0;
  for (const auto& e : list) total += e.size;
  total_size = total;
  files = std::move(list);
  return {};
}

void TransferJob::remove_download_file() {
  if (tracked() && !stream) return;
  if (type != JobType::Generic) return;
  const auto* p = std::get_if<JobPath>(&data_source);
  if (!p || file_num < 0 || static_cast<size_t>(file_num) >= files.size()) return;
  auto t = download::job_target(*this, p->path, files[static_cast<size_t>(file_num)].name);
  if (!t) return;
  auto at = beneath::locate(t->walk, false);
  if (!at || !*at) return;
  (void)beneath::remove_in((*at)->dir.get(), with((*at)->leaf, kStagingSuffix));
  (void)beneath::remove_in((*at)->dir.get(), with((*at)->leaf, kDigestSuffix));
}

}  // namespace base::fs
