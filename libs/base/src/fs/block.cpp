#include "base/fs/block.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "wyq_common/compress.h"

namespace base::fs {
namespace {

using wyq_common::make_error;
using wyq_common::Result;

constexpr std::array<std::string_view, 9> kCompressedFormats = {"zip", "rar", "bz2", "tgz", "png",
                                                                 "jpg", "xz",  "gz",  "7z"};

}  // namespace

bool is_never_compressed(std::string_view file_name) {
  size_t slash = file_name.rfind('/');
  std::string_view last = slash == file_name.npos ? file_name : file_name.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == last.npos) return false;
  std::string_view ext = last.substr(dot + 1);
  for (auto known : kCompressedFormats)
    if (ext == known) return true;
  return false;
}

Result<message::FileTransferBlock> read_block(int fd, int32_t id, int32_t file_num, std::string_view file_name) {
  std::vector<uint8_t> buf(kBlockSize);
  size_t filled = 0;
  while (filled < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + filled, buf.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      return make_error(fmt::format("{} (os error {})", std::strerror(e), e));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  buf.resize(filled);

  message::FileTransferBlock block;
  block.id = id;
  block.file_num = file_num;
  block.blk_id = 0;
  if (!buf.empty() && !is_never_compressed(file_name)) {
    std::vector<uint8_t> packed = wyq_common::compress::compress(buf);
    if (!packed.empty() && packed.size() < buf.size()) {
      block.data = base::wire::Bytes(std::span<const uint8_t>(packed));
      block.compressed = true;
      return block;
    }
  }
  block.data = base::wire::Bytes(std::span<const uint8_t>(buf));
  return block;
}

Result<std::vector<uint8_t>> block_content(const message::FileTransferBlock& block, int32_t job_id,
                                           size_t file_count) {
  if (block.id != job_id) return make_error("Wrong id");
  if (block.file_num < 0 || static_cast<size_t>(block.file_num) >= file_count) return make_error("Wrong file number");
  if (!block.compressed) return std::vector<uint8_t>(block.data.data(), block.data.data() + block.data.size());
  // A piece that does not expand is an error, never an empty write.
  auto content = wyq_common::compress::decompress(block.data.span());
  if (!content) return make_error(fmt::format("cannot decompress block: {}", content.error().message));
  return std::move(*content);
}

}  // namespace base::fs
