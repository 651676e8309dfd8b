/*
 * Tests camera listing, frame capture and pixel decoding, mostly without hardware. One group
 * points the device directory at a temporary folder and fills it with nodes that cannot serve as
 * cameras. The larger group installs a scripted backend: a test fills a shared script, the library
 * opens a fake device on it, and the test reads back both the frames and the counters in that
 * script. Expected colours come from formulas and generators written here, so they do not depend
 * on the decoder under test. Device directory and backend are library-wide settings, which the
 * fixtures set before a test and reset after it.
 */
#include "kestrel/camera/camera.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "platform/command.h"

namespace kestrel::common::camera {
namespace {

namespace fs = std::filesystem;

// Gives each test its own empty device directory, so the machine's real cameras cannot influence
// the result.
class Cameras : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pt-dev-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
    // dir_ can be taken from tmpl only afterwards. The assertion leaves SetUp before the device
    // directory is switched to a folder that does not exist.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    set_device_dir(dir_.string());
  }
  void TearDown() override {
    // The setting outlives the fixture. Without this line later tests, among them the one that
    // uses a real camera, would look into a deleted folder.
    set_device_dir("/dev");
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(Cameras, NodesThatAreNotCaptureDevicesAreSkipped) {
  // Each step adds a node no camera can be read from; the result stays the same.
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> nodes{
      {"empty directory", [](const fs::path&) {}},
      {"regular file", [](const fs::path& d) { std::ofstream(d / "video0") << "x"; }},
      {"character device without video", [](const fs::path& d) { fs::create_symlink("/dev/null", d / "video1"); }},
      {"directory", [](const fs::path& d) { fs::create_directory(d / "video2"); }},
      {"dangling link", [](const fs::path& d) { fs::create_symlink(d / "missing", d / "video3"); }},
      {"FIFO", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "video4").c_str(), 0600), 0); }},
  };
  // The nodes pile up in one directory, so the order matters: the last round sees all five at
  // once. The FIFO is a special case, because a plain blocking read-only open of it waits for a
  // writer and would hang the test instead of failing it.
  for (const auto& [what, add] : nodes) {
    SCOPED_TRACE(what);
    add(dir_);
    auto list = camera_displays();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message, "No camera found");
    EXPECT_TRUE(camera_infos().empty());
    // With nothing listed, even index 0 has no resolution to give.
    EXPECT_FALSE(camera_resolution(0));
  }
}

// A directory that cannot be read must be told apart from one that holds no camera, hence a
// different message from the test above. Only the prefix is compared, and the actual text is
// printed on failure.
TEST_F(Cameras, MissingDeviceDirectoryIsAQueryError) {
  set_device_dir((dir_ / "absent").string());
  auto list = camera_displays();
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message.starts_with("Query cameras error: ")) << list.error().message;
  EXPECT_FALSE(camera_resolution(0));
}

}  // namespace
}  // namespace kestrel::common::camera

// The camera kind of capturer, through a scripted camera library.
namespace kestrel::common::camera {
namespace {

using wyq_common::IoErrorKind;

// One picture as a camera would deliver it, with its bytes owned by the script. A stride of 0
// stands for rows without padding.
struct FakeFrame {
  CameraFormat format = CameraFormat::YUYV;
  uint32_t width = 0, height = 0, stride = 0;
  std::vector<uint8_t> bytes;
};

// What one fake camera does; shared with the test so it can watch and steer it.
struct Script {
  // The backend, the open device and the test hold the script through shared_ptr, so a test can
  // still read the counters and `closed` after the library has destroyed the device.
  message::Resolution resolution;
  std::string open_stream_error;
  std::string frame_error;
  std::vector<FakeFrame> frames;  // handed out in order; the last one repeats
  bool cycle = false;             // or from the start again after the last
  // Without `cycle` this keeps counting past the end of `frames`, and the reader clamps it.
  size_t next = 0;
  int stream_opens = 0;
  // Set by the device's destructor, not by close_stream, so it tells that the library let go of
  // the whole camera.
  bool closed = false;
};

class FakeDevice final : public CameraDevice {
 public:
  explicit FakeDevice(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  ~FakeDevice() override { s_->closed = true; }
  wyq_common::Result<message::Resolution> resolution() override { return s_->resolution; }
  bool stream_open() const override { return open_; }
  wyq_common::Result<void> open_stream() override {
    // Counted before the error check, so failed attempts are included.
    ++s_->stream_opens;
    if (!s_->open_stream_error.empty()) return wyq_common::make_error(s_->open_stream_error);
    open_ = true;
    return {};
  }
  wyq_common::Result<RawFrame> next_frame() override {
    // A scripted error wins over any frames. The check for an empty list has to come before the
    // index below, since size() - 1 would wrap around on an empty vector.
    if (!s_->frame_error.empty()) return wyq_common::make_error(s_->frame_error);
    if (s_->frames.empty()) return wyq_common::make_error("script ran out of frames");
    const FakeFrame& f = s_->frames[std::min(s_->next, s_->frames.size() - 1)];
    // With two frames the calls read indices 0, 1, 1, 1 without `cycle` and 0, 1, 0, 1 with it.
    s_->next = s_->cycle ? (s_->next + 1) % s_->frames.size() : s_->next + 1;
    return RawFrame{f.format, f.width, f.height, f.stride, f.bytes};
  }
  void close_stream() override { open_ = false; }

 private:
  std::shared_ptr<Script> s_;
  bool open_ = false;
};

// Stands in for the camera library. `names` and `scripts` are parallel lists: the index of a
// listed name selects the script its device plays. A non-empty error string makes the matching
// call fail whatever the lists hold.
class FakeBackend final : public CameraBackend {
 public:
  std::vector<std::string> names;
  std::vector<std::shared_ptr<Script>> scripts;
  std::string query_error;
  std::string open_error;

  wyq_common::Result<std::vector<std::string>> query_cameras() override {
    if (!query_error.empty()) return wyq_common::make_error(query_error);
    return names;
  }
  wyq_common::Result<std::unique_ptr<CameraDevice>> open_camera(size_t index) override {
    if (!open_error.empty()) return wyq_common::make_error(open_error);
    if (index >= scripts.size()) return wyq_common::make_error("no such camera");
    return std::make_unique<FakeDevice>(scripts[index]);
  }
};

std::shared_ptr<Script> script_of(int width, int height) {
  auto s = std::make_shared<Script>();
  s->resolution.width = width;
  s->resolution.height = height;
  return s;
}

// Rounds and clamps before the cast, because a negative value or one above 255 would otherwise
// wrap into an unrelated colour. The limits are long to match the result of lround, as std::clamp
// takes one type.
uint8_t clamp255(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// BT.601 studio range to R, G, B.
std::array<uint8_t, 3> bt601(int y, int u, int v) {
  // Luma 16 with neutral chroma 128 gives 0, 0, 0. Luma 235 gives 1.164 * 219 = 254.9, which
  // rounds to 255.
  const double c = 1.164 * (y - 16), d = u - 128, e = v - 128;
  return {clamp255(c + 1.596 * e), clamp255(c - 0.391 * d - 0.813 * e), clamp255(c + 2.018 * d)};
}

// Samples of a test picture that spread over the whole studio range.
int luma_at(int x, int y) { return 16 + (x * 7 + y * 3) % 220; }
// The remainder of 225 keeps chroma within 16 to 240, where luma stays within 16 to 235. Cb and Cr
// use different factors so that swapping them changes the picture: at (1, 0) they are 27 and 29.
int cb_at(int cx, int cy) { return 16 + (cx * 11 + cy * 5) % 225; }
int cr_at(int cx, int cy) { return 16 + (cx * 13 + cy * 17) % 225; }

// YUYV rows of `stride` bytes (0: packed); chroma is shared by each pixel pair.
FakeFrame yuyv_frame(uint32_t w, uint32_t h, uint32_t stride) {
  // Four bytes hold two pixels, so an odd width is rounded up to a full pair: width 33 takes 17
  // pairs, or 68 bytes.
  const uint32_t row = (w + 1) / 2 * 4;
  FakeFrame f{CameraFormat::YUYV, w, h, stride, {}};
  const uint32_t step = stride ? stride : row;
  // Padding keeps the filler value 0xEE, so a decoder that ignores the stride picks up bytes that
  // do not belong to the picture.
  f.bytes.assign(size_t{step} * h, 0xEE);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t p = 0; p < (w + 1) / 2; ++p) {
      uint8_t* m = &f.bytes[size_t{y} * step + p * 4];
      m[0] = static_cast<uint8_t>(luma_at(int(2 * p), int(y)));
      m[1] = static_cast<uint8_t>(cb_at(int(p), int(y)));
      // For an odd width the last pair writes a luma sample one column beyond the picture. The
      // room for it is there because the row was rounded up.
      m[2] = static_cast<uint8_t>(luma_at(int(2 * p + 1), int(y)));
      m[3] = static_cast<uint8_t>(cr_at(int(p), int(y)));
    }
  return f;
}

FakeFrame nv12_frame(uint32_t w, uint32_t h) {
  // Rounded up to an even number because a chroma row needs two bytes per pixel pair. Width 17
  // gives a stride of 18.
  const uint32_t stride = (w + 1) / 2 * 2;
  FakeFrame f{CameraFormat::NV12, w, h, stride, {}};
  // Luma rows come first, then half as many chroma rows, rounded up. A 17x9 picture takes 18 * 9 +
  // 18 * 5 = 252 bytes.
  f.bytes.assign(size_t{stride} * h + size_t{stride} * ((h + 1) / 2), 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) f.bytes[size_t{y} * stride + x] = static_cast<uint8_t>(luma_at(int(x), int(y)));
  uint8_t* uv = f.bytes.data() + size_t{stride} * h;
  for (uint32_t cy = 0; cy < (h + 1) / 2; ++cy)
    for (uint32_t cx = 0; cx < (w + 1) / 2; ++cx) {
      // The chroma plane interleaves Cb and Cr, with Cb first, and one such pair covers a 2x2
      // block of pixels.
      uv[size_t{cy} * stride + cx * 2] = static_cast<uint8_t>(cb_at(int(cx), int(cy)));
      uv[size_t{cy} * stride + cx * 2 + 1] = static_cast<uint8_t>(cr_at(int(cx), int(cy)));
    }
  return f;
}

// The largest difference of R, G, B from `expect` over the picture; alpha must be opaque.
template <typename Expect>
int max_rgb_error(std::span<const uint8_t> rgba, uint32_t w, uint32_t h, Expect expect, double* mean = nullptr) {
  int worst = 0;
  double sum = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Rows are taken as packed at w * 4 bytes and nothing checks the length, so `rgba` must hold
      // at least w * h * 4 bytes.
      const uint8_t* px = &rgba[(size_t{y} * w + x) * 4];
      const std::array<uint8_t, 3> want = expect(int(x), int(y));
      for (int c = 0; c < 3; ++c) {
        const int d = std::abs(int(px[c]) - int(want[size_t(c)]));
        worst = std::max(worst, d);
        sum += d;
      }
      // 1000 lies above the largest possible channel difference of 255, so it fails the tolerances
      // used here. `mean` is left unwritten on this path.
      if (px[3] != 255) return 1000;
    }
  if (mean) *mean = sum / (3.0 * w * h);
  return worst;
}

// Runs the capturer against a fresh fake backend for each test. The members are public because
// test cases reach them from lambdas through a CameraCapture reference, which protected access
// from a derived test class would not allow.
class CameraCapture : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pt-cam-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    backend_ = std::make_shared<FakeBackend>();
    // The library and the test share this object, so cameras and errors added to backend_ later in
    // a test still take effect.
    set_camera_backend(backend_);
  }
  void TearDown() override {
    // The setting is not tied to the fixture's lifetime, so the fake has to be withdrawn here or
    // the next test would run against it.
    set_camera_backend(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A JPEG written by the independent fixture.
  std::vector<uint8_t> jpeg(int w, int h, const std::string& pattern = "gradient") {
    // Size and pattern are part of the name, so several pictures made in one test do not overwrite
    // each other.
    const fs::path out = dir_ / fmt::format("{}x{}-{}.jpg", w, h, pattern);
    auto r = platform::run_program(PT_PYTHON3, {std::string(PT_FIXTURES) + "/make_jpeg.py", std::to_string(w),
                                                std::to_string(h), out.string(), pattern});
    // ASSERT macros return void and cannot be used in a function with a result. A failure is
    // recorded here and the caller carries on with whatever bytes were read, possibly none.
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    std::ifstream in(out, std::ios::binary);
    // The extra parentheses around the first iterator stop the compiler from parsing this line as
    // a function declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(bytes.empty()) << out;
    return bytes;
  }

  // Adds to both lists together so that their indices stay aligned, and returns the script for the
  // test to steer. The new camera's index is scripts.size() - 1.
  std::shared_ptr<Script> add_camera(std::string name, int w, int h) {
    backend_->names.push_back(std::move(name));
    backend_->scripts.push_back(script_of(w, h));
    return backend_->scripts.back();
  }

  // Returns null after recording a failure, so callers must check the pointer before they ask for
  // a frame.
  std::unique_ptr<Capturer> capturer(size_t index = 0) {
    auto c = create_camera_capturer(index);
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    return c ? std::move(*c) : nullptr;
  }

  fs::path dir_;
  std::shared_ptr<FakeBackend> backend_;
};

constexpr auto kNoWait = std::chrono::nanoseconds(0);

TEST_F(CameraCapture, CameraListOffersTheFirstCameraOnly) {
  add_camera("Front Camera", 1280, 720);
  add_camera("Rear Camera", 640, 480);
  auto list = camera_displays();
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  const auto& info = list->front();
  EXPECT_EQ(info.name, "Front Camera");
  EXPECT_EQ(info.x, 0);
  EXPECT_EQ(info.y, 0);
  EXPECT_EQ(info.width, 1280);
  EXPECT_EQ(info.height, 720);
  EXPECT_TRUE(info.online);
  EXPECT_FALSE(info.cursor_embedded);
  EXPECT_EQ(info.original_resolution->width, 1280);
  EXPECT_EQ(info.original_resolution->height, 720);
  EXPECT_EQ(info.scale, 1.0);
  EXPECT_EQ(camera_infos().size(), 1u);
  // Reading the resolution must not leave the camera open.
  EXPECT_TRUE(backend_->scripts[0]->closed);
  // The size has to come from the device itself, without the stream being started for it.
  EXPECT_EQ(backend_->scripts[0]->stream_opens, 0);
}

TEST_F(CameraCapture, CameraListFailures) {
  struct Case {
    const char* what;
    std::function<void(CameraCapture&)> arrange;
    std::string error;
    size_t entries_left = 0;  // a failed query leaves the list as it was
  };
  const std::vector<Case> cases{
      {"no camera", [](CameraCapture&) {}, "No camera found"},
      {"query fails", [](CameraCapture& t) { t.backend_->query_error = "bus gone"; },
       "Query cameras error: bus gone", 1},
      {"open fails",
       [](CameraCapture& t) {
         t.add_camera("Cam", 640, 480);
         t.backend_->open_error = "Camera open error: busy";
       },
       "Camera open error: busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A successful listing first, so that the failure has something to clear.
    backend_ = std::make_shared<FakeBackend>();
    set_camera_backend(backend_);
    add_camera("Old", 320, 240);
    // Fills the library's list with one entry, which the failure below then clears or keeps.
    ASSERT_TRUE(camera_displays());
    ASSERT_EQ(camera_infos().size(), 1u);

    backend_ = std::make_shared<FakeBackend>();
    set_camera_backend(backend_);
    // Must follow the swap to a new backend, because the lambdas change whatever backend_ points
    // to. The new one starts without cameras, so the first case has nothing to arrange.
    c.arrange(*this);
    auto list = camera_displays();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message, c.error);
    EXPECT_EQ(camera_infos().size(), c.entries_left);
  }
}

TEST_F(CameraCapture, MjpegCameraGivesRgbaOfThePictureAndOpensItsStreamOnce) {
  auto cam = add_camera("Cam", 1280, 720);
  // A single scripted frame repeats for ever, which the second frame call below relies on.
  cam->frames.push_back({CameraFormat::MJPEG, 1280, 720, 0, jpeg(1280, 720)});
  auto c = capturer();
  ASSERT_TRUE(c);
  EXPECT_EQ(cam->stream_opens, 0) << "the stream opens on the first frame";

  auto frame = c->frame(kNoWait);
  ASSERT_TRUE(frame) << frame.error().message;
  EXPECT_EQ(cam->stream_opens, 1);
  EXPECT_EQ(frame->width, 1280u);
  EXPECT_EQ(frame->height, 720u);
  EXPECT_EQ(frame->pixel_format, PixelFormat::RGBA);
  ASSERT_EQ(frame->stride.size(), 1u);
  EXPECT_EQ(frame->stride[0], 5120u);
  ASSERT_EQ(frame->data.size(), 5120u * 720);
  double mean = 0;
  // The expected gradient has red rising from left to right, green from top to bottom, and blue
  // fixed at 128; at x = 640 red is 127. JPEG is lossy, so single pixels may be off by 12, while
  // the low mean catches a slight shift of the whole picture that the first limit would let
  // through.
  const int worst = max_rgb_error(
      frame->data, 1280, 720,
      [](int x, int y) {
        return std::array<uint8_t, 3>{uint8_t(x * 255 / 1279), uint8_t(y * 255 / 719), 128};
      },
      &mean);
  EXPECT_LE(worst, 12);
  EXPECT_LE(mean, 2.0);

  // The same picture again: nothing new.
  auto again = c->frame(kNoWait);
  ASSERT_FALSE(again);
  // An unchanged picture is reported as WouldBlock, not as a failure of the camera, and must not
  // reopen the stream.
  EXPECT_EQ(again.error().kind, IoErrorKind::WouldBlock);
  EXPECT_EQ(cam->stream_opens, 1);
}

TEST_F(CameraCapture, YuyvFramesFollowBt601StudioRange) {
  struct Case {
    uint32_t w, h, stride;
  };
  // Packed rows, an odd width whose last pixel pair is half used, padded rows.
  for (const Case& k : {Case{64, 48, 0}, Case{33, 7, 0}, Case{20, 5, 96}}) {
    SCOPED_TRACE(fmt::format("{}x{} stride {}", k.w, k.h, k.stride));
    auto cam = add_camera("Cam", int(k.w), int(k.h));
    cam->frames.push_back(yuyv_frame(k.w, k.h, k.stride));
    // Cameras from earlier rounds stay in the backend, so the one just added is the last.
    auto c = capturer(backend_->scripts.size() - 1);
    ASSERT_TRUE(c);
    auto frame = c->frame(kNoWait);
    ASSERT_TRUE(frame) << frame.error().message;
    EXPECT_EQ(frame->stride[0], size_t{k.w} * 4);
    // Chroma is halved across but not down, hence x / 2 with the full y. The tolerance of 2 leaves
    // room for rounding that differs from the floating-point formula.
    EXPECT_LE(max_rgb_error(frame->data, k.w, k.h,
                            [](int x, int y) { return bt601(luma_at(x, y), cb_at(x / 2, y), cr_at(x / 2, y)); }),
              2);
  }
}

TEST_F(CameraCapture, OtherSourceFormatsDecodeToRgba) {
  // Three padding bytes follow the five pixels of each row. The second row therefore starts at
  // value 72, where a decoder that ignored the stride would read 45.
  FakeFrame grey{CameraFormat::Grey, 5, 3, 8, std::vector<uint8_t>(8 * 3)};
  FakeFrame rgb{CameraFormat::RGB24, 4, 2, 0, std::vector<uint8_t>(4 * 3 * 2)};
  for (size_t i = 0; i < grey.bytes.size(); ++i) grey.bytes[i] = uint8_t(i * 9);
  // The 24 values run from 1 to 231 without wrapping, so each byte is distinct and a swapped
  // channel or row shows up.
  for (size_t i = 0; i < rgb.bytes.size(); ++i) rgb.bytes[i] = uint8_t(i * 10 + 1);
  struct Case {
    const char* what;
    FakeFrame frame;
    std::function<std::array<uint8_t, 3>(int, int)> expect;
    int tolerance;
  };
  const std::vector<Case> cases{
      {"grey keeps its full range", grey,
       [&](int x, int y) {
         // Grey must not be stretched like studio-range luma: the value 9 has to stay 9, where
         // subtracting 16 would turn it into black.
         const uint8_t v = grey.bytes[size_t(y) * 8 + size_t(x)];
         return std::array<uint8_t, 3>{v, v, v};
       },
       0},
      {"RGB24 is R, G, B in memory", rgb,
       [&](int x, int y) {
         const uint8_t* p = &rgb.bytes[(size_t(y) * 4 + size_t(x)) * 3];
         return std::array<uint8_t, 3>{p[0], p[1], p[2]};
       },
       0},
      {"NV12 with an odd size", nv12_frame(17, 9),
       [](int x, int y) { return bt601(luma_at(x, y), cb_at(x / 2, y / 2), cr_at(x / 2, y / 2)); }, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Goes straight to the decoder, without a capturer or a scripted camera.
    const RawFrame raw{k.frame.format, k.frame.width, k.frame.height, k.frame.stride, k.frame.bytes};
    std::vector<uint8_t> rgba;
    auto r = decode_to_rgba(raw, rgba);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(rgba.size(), size_t{k.frame.width} * k.frame.height * 4);
    EXPECT_LE(max_rgb_error(rgba, k.frame.width, k.frame.height, k.expect), k.tolerance);
  }
}

TEST_F(CameraCapture, BadFramesAreDecodeErrorsAndTheNextGoodFrameStillComes) {
  const auto good = jpeg(64, 48);
  // A complete JPEG whose size matches what its frame claims, so the side limit is the one reason
  // left to refuse it.
  const auto big = jpeg(8200, 8, "flat");
  auto cut = [](std::vector<uint8_t> b, size_t n) {
    b.resize(std::min(n, b.size()));
    return b;
  };
  // A 16x4 YUYV frame needs 128 bytes and the NV12 one below needs 96. Dropping one byte from each
  // tests the exact limit.
  auto yuyv_short = yuyv_frame(16, 4, 0);
  yuyv_short.bytes.pop_back();
  auto nv12_short = nv12_frame(16, 4);
  nv12_short.bytes.pop_back();
  // Most cases break one thing and keep the rest plausible, so that the intended check is what
  // refuses them. The zero sizes come with 64 bytes, the 8194-pixel row has all its 16388 bytes,
  // and the short stride of 16 comes with enough data for two packed 32-byte rows.
  const std::vector<std::pair<const char*, FakeFrame>> cases{
      {"MJPEG cut in half", {CameraFormat::MJPEG, 64, 48, 0, cut(good, good.size() / 2)}},
      {"MJPEG cut inside its header", {CameraFormat::MJPEG, 64, 48, 0, cut(good, 40)}},
      {"MJPEG without bytes", {CameraFormat::MJPEG, 64, 48, 0, {}}},
      {"not a JPEG", {CameraFormat::MJPEG, 64, 48, 0, std::vector<uint8_t>(500, 0x5A)}},
      {"MJPEG of another size than the frame", {CameraFormat::MJPEG, 1280, 720, 0, good}},
      {"MJPEG above the side limit", {CameraFormat::MJPEG, 8200, 8, 0, big}},
      {"YUYV one byte short", yuyv_short},
      {"YUYV of width 0", {CameraFormat::YUYV, 0, 4, 0, std::vector<uint8_t>(64)}},
      {"YUYV of height 0", {CameraFormat::YUYV, 4, 0, 0, std::vector<uint8_t>(64)}},
      {"YUYV wider than 8192", {CameraFormat::YUYV, 8194, 1, 0, std::vector<uint8_t>(8194 * 2)}},
      {"YUYV stride shorter than a row", {CameraFormat::YUYV, 16, 2, 16, std::vector<uint8_t>(64)}},
      {"NV12 one byte short", nv12_short},
      {"RGB24 one row", {CameraFormat::RGB24, 4, 2, 0, std::vector<uint8_t>(12)}},
  };
  for (const auto& [what, bad] : cases) {
    SCOPED_TRACE(what);
    auto cam = add_camera("Cam", 64, 48);
    // The good frame follows the bad one in the same stream, so the second call shows that a
    // decode error leaves the capturer usable.
    cam->frames = {bad, {CameraFormat::MJPEG, 64, 48, 0, good}};
    auto c = capturer(backend_->scripts.size() - 1);
    ASSERT_TRUE(c);
    auto frame = c->frame(kNoWait);
    ASSERT_FALSE(frame);
    // Other keeps a broken frame apart from WouldBlock, which stands for an unchanged picture.
    EXPECT_EQ(frame.error().kind, IoErrorKind::Other);
    EXPECT_TRUE(frame.error().message.starts_with("Camera frame decode error: ")) << frame.error().message;
    auto next = c->frame(kNoWait);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->width, 64u);
    EXPECT_EQ(next->data.size(), 64u * 48 * 4);
  }
}

TEST_F(CameraCapture, RefusedFramesCostNoPictureBuffer) {
  // Each claims the largest allowed picture with a few bytes behind it.
  const std::vector<uint8_t> small(64, 0x80);
  // A valid 16x16 JPEG inside a frame that claims 8192x8192, so the mismatch has to be noticed
  // before the output is sized.
  const auto jpeg_small = jpeg(16, 16, "flat");
  for (auto format : {CameraFormat::YUYV, CameraFormat::NV12, CameraFormat::Grey, CameraFormat::RGB24,
                      CameraFormat::MJPEG}) {
    SCOPED_TRACE(camera_format_name(format));
    const RawFrame raw{format, 8192, 8192, 0, format == CameraFormat::MJPEG ? jpeg_small : small};
    std::vector<uint8_t> rgba;
    EXPECT_FALSE(decode_to_rgba(raw, rgba));
    // Capacity is checked because a buffer that was grown and then cleared would still report size
    // 0. At the claimed size the output would take 8192 * 8192 * 4 bytes, which is 256 MiB.
    EXPECT_EQ(rgba.capacity(), 0u);
  }
}

TEST_F(CameraCapture, OpenAndGrabFailuresCarryTheLibraryText) {
  struct Case {
    const char* what;
    std::function<void(Script&)> arrange;
    std::string error;
  };
  // The first two cases show the prefix the library puts before the device's own text. The third
  // comes from the decoder: 4x2 pixels at two bytes each need 16 bytes, and the script supplies
  // 15.
  const std::vector<Case> cases{
      {"stream cannot open", [](Script& s) { s.open_stream_error = "VIDIOC_STREAMON: No space left"; },
       "Camera open stream error: VIDIOC_STREAMON: No space left"},
      {"grab fails", [](Script& s) { s.frame_error = "no frame within 3000 ms"; },
       "Camera frame error: no frame within 3000 ms"},
      {"undecodable frame",
       [](Script& s) { s.frames.push_back({CameraFormat::YUYV, 4, 2, 0, std::vector<uint8_t>(15)}); },
       "Camera frame decode error: YUYV frame of 15 bytes is shorter than the 16 bytes of 4x2"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto cam = add_camera("Cam", 4, 2);
    k.arrange(*cam);
    auto c = capturer(backend_->scripts.size() - 1);
    ASSERT_TRUE(c);
    auto frame = c->frame(kNoWait);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().kind, IoErrorKind::Other);
    EXPECT_EQ(frame.error().message, k.error);
  }

  // Index 0 exists by now, so the failure comes from this error alone. Unlike the stream errors
  // above, it must arrive without an added prefix.
  backend_->open_error = "Camera open error: /dev/video0: Device or resource busy";
  auto none = create_camera_capturer(0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, IoErrorKind::Other);
  EXPECT_EQ(none.error().message, backend_->open_error);
}

TEST_F(CameraCapture, OnlyAChangedPictureIsReturned) {
  auto cam = add_camera("Cam", 16, 4);
  FakeFrame a = yuyv_frame(16, 4, 0), b = a;
  // Byte 0 is the luma of the first pixel and changes from 16 to 80.
  b.bytes[0] ^= 0x40;  // one luma sample differs
  // A picture is compared with the one before it, not with all pictures seen: the final `a` counts
  // as new again because `b` came in between.
  cam->frames = {a, a, b, b, a};
  auto c = capturer();
  ASSERT_TRUE(c);
  std::vector<bool> fresh;
  for (int i = 0; i < 5; ++i) {
    auto f = c->frame(kNoWait);
    // Being unchanged is an expected outcome here, while any other error ends the test.
    ASSERT_TRUE(f || f.error().kind == IoErrorKind::WouldBlock) << f.error().message;
    fresh.push_back(f.has_value());
  }
  EXPECT_EQ(fresh, (std::vector<bool>{true, false, true, false, true}));
}

TEST_F(CameraCapture, SteadyCaptureAllocatesNothing) {
  if (!kestrel_test::alloc_counter_available()) GTEST_SKIP() << "allocation counting is not available in this build";
  struct Case {
    const char* what;
    FakeFrame a;
  };
  const std::vector<Case> cases{
      {"MJPEG", {CameraFormat::MJPEG, 64, 48, 0, jpeg(64, 48)}},
      {"YUYV", yuyv_frame(64, 48, 0)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto cam = add_camera("Cam", 64, 48);
    FakeFrame b = k.a;
    // The MJPEG case needs a second complete picture, since flipping a byte of compressed data
    // could make it undecodable. For YUYV one changed luma sample is enough.
    FakeFrame flat{CameraFormat::MJPEG, 64, 48, 0, jpeg(64, 48, "flat")};
    if (k.a.format == CameraFormat::YUYV) b.bytes[0] ^= 0x40;
    cam->frames = {k.a, k.a.format == CameraFormat::MJPEG ? flat : b};
    // Alternating the two pictures makes every call deliver a new one. Without it the last would
    // repeat and the calls would end early as WouldBlock.
    cam->cycle = true;
    auto c = capturer(backend_->scripts.size() - 1);
    ASSERT_TRUE(c);
    // Two calls pass through both pictures, so the counted loop starts again at the first and
    // differs from the last one seen.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(c->frame(kNoWait));  // buffers reach their size
    kestrel_test::alloc_counter_start();
    size_t fresh = 0;
    // Successes are summed and compared after counting has stopped, which keeps test assertions
    // out of the counted stretch.
    for (int i = 0; i < 100; ++i) fresh += c->frame(kNoWait).has_value();
    EXPECT_EQ(kestrel_test::alloc_counter_stop(), 0u);
    EXPECT_EQ(fresh, 100u);
  }
}

// The real device path, where the machine has a camera.
TEST(CameraV4l2, RealCameraGivesAFrame) {
  std::error_code ec;
  bool any = false;
  // If /dev cannot be opened, the error goes into `ec`, the loop body does not run and the test is
  // skipped.
  for (const auto& e : fs::directory_iterator("/dev", ec))
    if (e.path().filename().string().starts_with("video")) any = true;
  if (!any) GTEST_SKIP() << "no /dev/video* device on this machine";
  auto list = camera_displays();
  // A video node need not be a capture device, so an unsuccessful listing skips the test. Once a
  // camera has been listed, later errors count as failures.
  if (!list) GTEST_SKIP() << "no usable capture device: " << list.error().message;
  auto c = create_camera_capturer(0);
  ASSERT_TRUE(c) << c.error().message;
  auto frame = (*c)->frame(kNoWait);
  ASSERT_TRUE(frame) << frame.error().message;
  EXPECT_EQ(frame->pixel_format, PixelFormat::RGBA);
  EXPECT_EQ(frame->stride[0], frame->width * 4);
  EXPECT_EQ(frame->data.size(), frame->width * 4 * frame->height);
}

}  // namespace
}  // namespace kestrel::common::camera
