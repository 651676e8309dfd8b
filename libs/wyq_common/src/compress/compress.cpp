// One-shot zstd packing. Each thread keeps its own context so that a stream of
// payloads pays for the set-up once; a failed set-up is kept and reported on
// every call rather than retried.

#include <zstd.h>

#include <memory>
#include <new>
#include <string>

#include "wyq_common/compress/compress.h"
#include "wyq_common/log.h"

namespace wyq_common::compress {
namespace {

constexpr std::string_view kLogTarget = "wyq_common::compress";
constexpr int kLevel = 3;

struct CctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

struct Slot {
  std::unique_ptr<ZSTD_CCtx, CctxFree> ctx;
  std::string error;
  bool busy = false;
};

Slot make_slot() {
  Slot slot;
  slot.ctx.reset(ZSTD_createCCtx());
  if (!slot.ctx) {
    slot.error = "cannot create a zstd context";
    return slot;
  }
  size_t ret = ZSTD_CCtx_setParameter(slot.ctx.get(), ZSTD_c_compressionLevel, kLevel);
  if (!ZSTD_isError(ret)) ret = ZSTD_CCtx_loadDictionary(slot.ctx.get(), nullptr, 0);
  if (ZSTD_isError(ret)) {
    slot.error = ZSTD_getErrorName(ret);
    slot.ctx.reset();
  }
  return slot;
}

}  // namespace

size_t compress_into(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  thread_local Slot slot = make_slot();
  if (slot.busy) return 0;
  if (!slot.ctx) {
    WLOG_DEBUG("Failed to get compressor: {}", slot.error);
    return 0;
  }
  const size_t bound = ZSTD_compressBound(data.size());
  try {
    if (out.size() < bound) out.resize(bound);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  slot.busy = true;
  const size_t ret = ZSTD_compress2(slot.ctx.get(), out.data(), out.size(), data.data(), data.size());
  slot.busy = false;
  if (ZSTD_isError(ret)) {
    WLOG_DEBUG("Failed to compress: {}", ZSTD_getErrorName(ret));
    return 0;
  }
  return ret;
}

std::vector<uint8_t> compress(std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  const size_t n = compress_into(data, out);
  out.resize(n);
  return out;
}

}  // namespace wyq_common::compress
