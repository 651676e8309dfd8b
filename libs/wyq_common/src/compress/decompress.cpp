// Streaming zstd expansion that never produces more than the cap plus one byte,
// so a small hostile payload cannot claim unbounded memory.

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "wyq_common/compress/compress.h"

namespace wyq_common::compress {
namespace {

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

Result<std::vector<uint8_t>> decompress(std::span<const uint8_t> data) {
  return decompress(data, kMaxDecompressedSize);
}

Result<std::vector<uint8_t>> decompress(std::span<const uint8_t> data, size_t max_size) {
  max_size = std::min(max_size, kMaxDecompressedSize);
  // zstd's own output for a bare empty payload is a frame; empty input is a frame cut short.
  if (data.empty()) return make_error("unexpected end of compressed data");
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return make_error("cannot create a zstd decoder");

  const size_t limit = max_size + 1;
  const size_t in_piece = ZSTD_DStreamInSize();
  const size_t out_piece = ZSTD_DStreamOutSize();
  std::vector<uint8_t> out;
  try {
    size_t offset = 0;
    for (;;) {
      ZSTD_inBuffer in{data.data() + offset, std::min(in_piece, data.size() - offset), 0};
      const size_t before = out.size();
      const size_t room = std::min(out_piece, limit - before);
      out.resize(before + room);
      ZSTD_outBuffer ob{out.data() + before, room, 0};
      // 0 only once a frame is decoded and fully flushed; more frames may follow.
      const size_t ret = ZSTD_decompressStream(dctx.get(), &ob, &in);
      out.resize(before + ob.pos);
      offset += in.pos;
      if (ZSTD_isError(ret)) return make_error(fmt::format("zstd: {}", ZSTD_getErrorName(ret)));
      if (out.size() > max_size) return make_error("decompressed data exceeds size limit");
      if (offset == data.size()) {
        if (ret == 0) break;
        // Input used up inside a frame: go on only while buffered output still drains.
        if (ob.pos == 0) return make_error("unexpected end of compressed data");
      }
    }
  } catch (const std::bad_alloc&) {
    return make_error("out of memory while decompressing");
  }
  return out;
}

}  // namespace wyq_common::compress
