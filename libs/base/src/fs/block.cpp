#include "base/fs/block.h"

#include <unistd.h>
#include <zstd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "wyq_common/compress/compress.h"

namespace base::fs {
namespace {

using wyq_common::make_error;
using wyq_common::Result;

constexpr std::array<std::string_view, 9> kCompressedFormats = {"zip", "rar", "bz2", "tgz", "png",
                                                                 "jpg", "xz",  "gz",  "7z"};

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

std::span<uint8_t> block_scratch() {
  thread_local std::vector<uint8_t> buf(kBlockSize);
  return buf;
}

void pack_block(std::span<const uint8_t> content, std::string_view file_name, message::FileTransferBlock& block) {
  block.compressed = false;
  if (!content.empty() && !is_never_compressed(file_name)) {
    thread_local std::vector<uint8_t> packed;
    const size_t n = wyq_common::compress::compress_into(content, packed);
    if (n > 0 && n < content.size()) {
      block.data = base::wire::Bytes(packed.data(), n);
      block.compressed = true;
      return;
    }
  }
  block.data = base::wire::Bytes(content);
}

Result<std::vector<uint8_t>> expand_block(std::span<const uint8_t> data) {
  thread_local std::unique_ptr<ZSTD_DCtx, DctxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return make_error("cannot decompress block: no zstd context");
  if (data.empty()) return make_error("cannot decompress block: no data");
  ZSTD_DCtx_reset(ctx.get(), ZSTD_reset_session_only);
  // One byte of room past the limit tells a block that is too large.
  std::vector<uint8_t> out(kBlockSize + 1);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  for (;;) {
    const size_t in_before = in.pos;
    const size_t out_before = o.pos;
    const size_t ret = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(ret)) return make_error(fmt::format("cannot decompress block: {}", ZSTD_getErrorName(ret)));
    if (o.pos > kBlockSize) return make_error(fmt::format("decompressed block exceeds {} bytes", kBlockSize));
    if (in.pos == in.size && ret == 0) break;
    if (in.pos == in_before && o.pos == out_before) return make_error("cannot decompress block: truncated frame");
  }
  out.resize(o.pos);
  return out;
}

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
  std::span<uint8_t> buf = block_scratch();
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

  message::FileTransferBlock block;
  block.id = id;
  block.file_num = file_num;
  block.blk_id = 0;
  pack_block(buf.first(filled), file_name, block);
  return block;
}

Result<std::vector<uint8_t>> block_content(const message::FileTransferBlock& block, int32_t job_id,
                                           size_t file_count) {
  if (block.id != job_id) return make_error("Wrong id");
  if (block.file_num < 0 || static_cast<size_t>(block.file_num) >= file_count) return make_error("Wrong file number");
  if (!block.compressed) return std::vector<uint8_t>(block.data.data(), block.data.data() + block.data.size());
  // A piece that does not expand is an error, never an empty write.
  return expand_block(block.data.span());
}

}  // namespace base::fs
