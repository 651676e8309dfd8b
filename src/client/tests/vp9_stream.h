#pragma once
// VP9 streams for the viewer's video tests, made and read back by the codec's own
// command-line tools (vpxenc, vpxdec), so that the viewer's decoder is compared
// with an independent one.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "message.wyq.h"
#include "run_program.h"

namespace test {

// One I420 picture: Y plane, then U and V at half size.
struct I420 {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bytes;
  uint8_t& y(uint32_t x, uint32_t row) { return bytes[size_t{row} * width + x]; }
  uint8_t y(uint32_t x, uint32_t row) const { return bytes[size_t{row} * width + x]; }
  uint8_t u(uint32_t x, uint32_t row) const { return bytes[size_t{width} * height + size_t{row / 2} * (width / 2) + x / 2]; }
  uint8_t v(uint32_t x, uint32_t row) const {
    return bytes[size_t{width} * height * 5 / 4 + size_t{row / 2} * (width / 2) + x / 2];
  }
};

// A picture with detail everywhere, so that every tile has something to compare.
inline I420 pattern(uint32_t w, uint32_t h) {
  I420 p{w, h, std::vector<uint8_t>(size_t{w} * h * 3 / 2)};
  for (uint32_t r = 0; r < h; ++r)
    for (uint32_t x = 0; x < w; ++x) p.y(x, r) = static_cast<uint8_t>(40 + (x * 3 + r * 2) % 170);
  for (size_t i = size_t{w} * h; i < p.bytes.size(); ++i) p.bytes[i] = static_cast<uint8_t>(100 + (i * 7) % 60);
  return p;
}

// A scratch directory removed with the object.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    // Not under /tmp: the viewer under test has a private one.
    char tmpl[] = "/var/tmp/pt-vp9-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The frames of an IVF file.
inline std::vector<std::vector<uint8_t>> ivf_frames(const std::vector<uint8_t>& file) {
  std::vector<std::vector<uint8_t>> out;
  if (file.size() < 32) return out;
  const size_t header = file[6] | (file[7] << 8);
  for (size_t at = header; at + 12 <= file.size();) {
    const size_t n = file[at] | (file[at + 1] << 8) | (file[at + 2] << 16) | (size_t{file[at + 3]} << 24);
    at += 12;
    if (at + n > file.size()) break;
    out.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return out;
}

// Lossless VP9 of the pictures (all of one size): a key frame, then delta frames that
// decode to exactly their pictures. Empty when vpxenc fails.
inline std::vector<std::vector<uint8_t>> vpxenc_lossless(const std::vector<I420>& pictures, const ScratchDir& dir) {
  std::vector<uint8_t> raw;
  for (const auto& p : pictures) raw.insert(raw.end(), p.bytes.begin(), p.bytes.end());
  write_file(dir.path / "in.yuv", raw);
  const auto r = run({"/usr/bin/vpxenc", "--codec=vp9", "--lossless=1", "--passes=1", "--lag-in-frames=0",
                      "--auto-alt-ref=0", "--ivf", "--i420", "-w", std::to_string(pictures[0].width), "-h",
                      std::to_string(pictures[0].height), "--fps=30/1", "-q", "-o", (dir.path / "out.ivf").string(),
                      (dir.path / "in.yuv").string()});
  if (r.status != 0) return {};
  return ivf_frames(read_file(dir.path / "out.ivf"));
}

// An IVF file of VP9 frames.
inline std::vector<uint8_t> ivf_file(const std::vector<std::vector<uint8_t>>& frames, uint32_t w, uint32_t h) {
  std::vector<uint8_t> out = {'D', 'K', 'I', 'F', 0, 0, 32, 0, 'V', 'P', '9', '0'};
  auto u16 = [&](uint32_t v) {
    out.push_back(v & 0xff);
    out.push_back((v >> 8) & 0xff);
  };
  auto u32 = [&](uint64_t v) {
    for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xff);
  };
  u16(w);
  u16(h);
  u32(30);
  u32(1);
  u32(frames.size());
  u32(0);
  for (size_t i = 0; i < frames.size(); ++i) {
    u32(frames[i].size());
    u32(i);
    u32(0);
    out.insert(out.end(), frames[i].begin(), frames[i].end());
  }
  return out;
}

// The last picture vpxdec decodes from the frames, as I420.
inline I420 vpxdec_last(const std::vector<std::vector<uint8_t>>& frames, uint32_t w, uint32_t h,
                        const ScratchDir& dir) {
  write_file(dir.path / "dec.ivf", ivf_file(frames, w, h));
  const auto r = run({"/usr/bin/vpxdec", "--i420", "-o", (dir.path / "dec.yuv").string(),
                      (dir.path / "dec.ivf").string()});
  I420 p{w, h, {}};
  if (r.status != 0) return p;
  auto all = read_file(dir.path / "dec.yuv");
  const size_t one = size_t{w} * h * 3 / 2;
  if (all.size() >= one) p.bytes.assign(all.end() - static_cast<std::ptrdiff_t>(one), all.end());
  return p;
}

// BT.601 limited range to RGB, as a viewer shows video.
inline void to_rgb(const I420& p, uint32_t x, uint32_t r, int out[3]) {
  const double y = 1.164 * (p.y(x, r) - 16), u = p.u(x, r) - 128.0, v = p.v(x, r) - 128.0;
  const double c[3] = {y + 1.596 * v, y - 0.391 * u - 0.813 * v, y + 2.018 * u};
  for (int i = 0; i < 3; ++i) out[i] = c[i] < 0 ? 0 : c[i] > 255 ? 255 : static_cast<int>(c[i] + 0.5);
}

// The largest channel difference between an RGBA picture and the I420 one.
inline int max_rgb_difference(const std::vector<uint8_t>& rgba, const I420& p) {
  if (p.bytes.empty() || rgba.size() != size_t{p.width} * p.height * 4) return 256;
  int worst = 0;
  for (uint32_t r = 0; r < p.height; ++r)
    for (uint32_t x = 0; x < p.width; ++x) {
      int want[3];
      to_rgb(p, x, r, want);
      const uint8_t* got = &rgba[(size_t{r} * p.width + x) * 4];
      for (int i = 0; i < 3; ++i) worst = std::max(worst, std::abs(int{got[i]} - want[i]));
      if (got[3] != 255) worst = 256;
    }
  return worst;
}

// A profile-0 key frame whose header announces a 65536 × 65536 picture: the two
// 16-bit size fields after the sync code and colour bits are set to all ones.
inline std::vector<uint8_t> announce_huge(std::vector<uint8_t> key_frame) {
  for (size_t bit = 36; bit < 68; ++bit) key_frame[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  return key_frame;
}

inline bool vp9_is_key(const std::vector<uint8_t>& f) { return !f.empty() && (f[0] & 0x04) == 0; }

inline message::VideoFrame vp9_frame(const std::vector<uint8_t>& data, int32_t display = 0) {
  message::VideoFrame vf;
  message::EncodedVideoFrames list;
  message::EncodedVideoFrame e;
  e.data = base::wire::Bytes(std::span<const uint8_t>(data));
  e.key = vp9_is_key(data);
  list.frames.push_back(std::move(e));
  vf.set_vp9s(std::move(list));
  vf.display = display;
  return vf;
}

}  // namespace test
