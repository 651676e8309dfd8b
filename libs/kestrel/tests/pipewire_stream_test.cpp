// The PipeWire frame pull: hand-made samples through the sample check (sizes,
// crops, formats, unchanged pictures), the capturer's frame mapping, and frames
// pulled from a real private PipeWire through the pipeline.

#include <gst/gst.h>
#include <gst/video/gstvideometa.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>

#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include "kestrel/capture/capturer.h"
#include "kestrel/capture/wayland.h"
#include "kestrel/wayland/pipewire_capturer.h"
#include "kestrel/wayland/pipewire_stream.h"

// Handed to posix_spawn so that the fixture process inherits this process's environment.
extern char** environ;

namespace pw = kestrel::wayland::pipewire;
using kestrel::common::PixelFormat;
using wyq_common::IoErrorKind;

namespace {

// Drops the one reference that SamplePtr owns; unique_ptr doesn't call it for a null pointer.
struct SampleUnref {
  void operator()(GstSample* s) const { gst_sample_unref(s); }
};
using SamplePtr = std::unique_ptr<GstSample, SampleUnref>;

// Pixel (x, y) of a hand-made picture holds the bytes x, y, 0xA5, 0x5A, so a crop
// shows which pixels it took.
std::vector<uint8_t> picture(size_t width, size_t height) {
  // Rows follow each other without padding, so a 4x2 picture is 32 bytes. Coordinates are cut to
  // one byte and would repeat from 256 on.
  std::vector<uint8_t> bytes;
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < width; ++x)
      bytes.insert(bytes.end(), {uint8_t(x), uint8_t(y), 0xA5, 0x5A});
  return bytes;
}

// The fields have the type of GStreamer's crop meta, so extreme values reach it unchanged.
struct Crop {
  guint x, y, width, height;
};

// caps == nullptr: a sample without caps; buffer == nullopt: without a buffer.
SamplePtr make_sample(const char* caps_text, std::optional<std::vector<uint8_t>> bytes,
                      std::optional<Crop> crop = std::nullopt) {
  GstCaps* caps = caps_text ? gst_caps_from_string(caps_text) : nullptr;
  GstBuffer* buffer = nullptr;
  if (bytes) {
    // The bytes are copied into the buffer, so the sample doesn't depend on the caller's vector.
    buffer = gst_buffer_new_memdup(bytes->data(), bytes->size());
    if (crop) {
      GstVideoCropMeta* meta = gst_buffer_add_video_crop_meta(buffer);
      meta->x = crop->x;
      meta->y = crop->y;
      meta->width = crop->width;
      meta->height = crop->height;
    }
  }
  // The sample takes its own references to buffer and caps. Dropping the local ones below leaves
  // the sample as their owner, and both go when SamplePtr releases it.
  GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
  if (buffer) gst_buffer_unref(buffer);
  if (caps) gst_caps_unref(caps);
  return SamplePtr(sample);
}

// The (x, y) pairs of the pixels a picture holds, in memory order.
std::vector<std::pair<int, int>> pixels_of(std::span<const uint8_t> data) {
  std::vector<std::pair<int, int>> out;
  // Reads the first two bytes of each four-byte pixel and ignores an incomplete pixel at the end.
  for (size_t i = 0; i + 4 <= data.size(); i += 4) out.emplace_back(data[i], data[i + 1]);
  return out;
}

class PipeWireSampleTest : public ::testing::Test {
 protected:
  // GStreamer must be initialised before the tests build caps, buffers and samples.
  static void SetUpTestSuite() { ASSERT_TRUE(pw::ensure_gstreamer().has_value()); }
};

constexpr const char* kBgrx4x2 = "video/x-raw,format=BGRx,width=4,height=2";

// The defaults let each case name only what differs from a plain BGRx sample. A non-null error
// means a failure is expected, and the picture fields are then not looked at.
struct SampleCase {
  const char* name;
  const char* caps;
  std::optional<Crop> crop = std::nullopt;
  long size_delta = 0;  // bytes added to (or cut from) the 4x2 picture
  bool no_buffer = false;
  // Either the expected error text, or the picture.
  const char* error = nullptr;
  pw::PixelOrder order = pw::PixelOrder::BGRx;
  size_t width = 0, height = 0;
  std::vector<std::pair<int, int>> pixels = {};
};

// Each case gets a fresh SampleHold, so a dropped picture has no predecessor to fall back on and
// shows up as "No buffer available!". Faults in the sample itself carry their own texts.
TEST_F(PipeWireSampleTest, FirstSampleOfEachShape) {
  const std::vector<std::pair<int, int>> all = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}};
  // In the overflow case x is 2 and the width 4294967295; added in 32 bits they wrap to 1, which
  // would look like an end inside the 4-pixel row. The two size cases hold 28 and 36 bytes where
  // 32 are needed.
  const SampleCase cases[] = {
      {.name = "whole BGRx picture", .caps = kBgrx4x2, .width = 4, .height = 2, .pixels = all},
      {.name = "whole RGBx picture",
       .caps = "video/x-raw,format=RGBx,width=4,height=2",
       .order = pw::PixelOrder::RGBx,
       .width = 4,
       .height = 2,
       .pixels = all},
      {.name = "crop inside",
       .caps = kBgrx4x2,
       .crop = Crop{1, 0, 2, 2},
       .width = 2,
       .height = 2,
       .pixels = {{1, 0}, {2, 0}, {1, 1}, {2, 1}}},
      {.name = "crop of the bottom right pixel",
       .caps = kBgrx4x2,
       .crop = Crop{3, 1, 1, 1},
       .width = 1,
       .height = 1,
       .pixels = {{3, 1}}},
      {.name = "crop of the full size needs none", .caps = kBgrx4x2, .crop = Crop{0, 0, 4, 2}, .width = 4,
       .height = 2, .pixels = all},
      // Pictures that must be dropped unread: nothing was held before them.
      {.name = "crop reaching past the right edge", .caps = kBgrx4x2, .crop = Crop{3, 0, 2, 2},
       .error = "No buffer available!"},
      {.name = "crop reaching past the bottom", .caps = kBgrx4x2, .crop = Crop{0, 1, 4, 2},
       .error = "No buffer available!"},
      {.name = "crop of zero width", .caps = kBgrx4x2, .crop = Crop{1, 1, 0, 1}, .error = "No buffer available!"},
      {.name = "crop whose end overflows",
       .caps = kBgrx4x2,
       .crop = Crop{2, 0, std::numeric_limits<guint>::max(), 2},
       .error = "No buffer available!"},
      {.name = "mapped bytes short of the size", .caps = kBgrx4x2, .size_delta = -4, .error = "No buffer available!"},
      {.name = "mapped bytes beyond the size", .caps = kBgrx4x2, .size_delta = 4, .error = "No buffer available!"},
      {.name = "zero width", .caps = "video/x-raw,format=BGRx,width=0,height=2", .error = "No buffer available!"},
      {.name = "negative height", .caps = "video/x-raw,format=BGRx,width=4,height=-2",
       .error = "No buffer available!"},
      {.name = "side over 16384", .caps = "video/x-raw,format=BGRx,width=16385,height=1",
       .error = "No buffer available!"},
      // Failures of the sample itself.
      {.name = "unknown format", .caps = "video/x-raw,format=I420,width=4,height=2",
       .error = "Unreachable! Unknown pix_fmt, I420"},
      {.name = "format missing", .caps = "video/x-raw,width=4,height=2", .error = "Failed to get pixel format"},
      {.name = "format not a text", .caps = "video/x-raw,format=(int)3,width=4,height=2",
       .error = "Failed to get pixel format"},
      {.name = "width missing", .caps = "video/x-raw,format=BGRx,height=2",
       .error = "Caps field width is missing or not an integer"},
      {.name = "height not an integer", .caps = "video/x-raw,format=BGRx,width=4,height=(string)two",
       .error = "Caps field height is missing or not an integer"},
      {.name = "caps without a structure", .caps = "EMPTY", .error = "Failed to get structure"},
      {.name = "no caps", .caps = nullptr, .error = "Failed get caps"},
      {.name = "no buffer", .caps = kBgrx4x2, .no_buffer = true, .error = "Failed to get owned buffer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = picture(4, 2);
    // The sign is tested first because the delta is converted to size_t; -4 shortens the 32 bytes
    // to 28.
    if (c.size_delta < 0) bytes.resize(bytes.size() - size_t(-c.size_delta));
    if (c.size_delta > 0) bytes.resize(bytes.size() + size_t(c.size_delta), 0);
    auto sample = make_sample(c.caps, c.no_buffer ? std::nullopt : std::optional(bytes), c.crop);
    pw::SampleHold hold;
    auto pull = hold.accept(sample.get());
    if (c.error) {
      ASSERT_FALSE(pull.has_value());
      EXPECT_EQ(pull.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(pull.has_value()) << pull.error().text;
    ASSERT_TRUE(std::holds_alternative<pw::Pixels>(*pull));
    const auto& pixels = std::get<pw::Pixels>(*pull);
    EXPECT_EQ(pixels.order, c.order);
    EXPECT_EQ(pixels.width, c.width);
    EXPECT_EQ(pixels.height, c.height);
    EXPECT_EQ(pixels_of(pixels.data), c.pixels);
  }
}

TEST_F(PipeWireSampleTest, LargeCropCopiesTheTopLeftRows) {
  std::vector<uint8_t> bytes(size_t(1920) * 1080 * 4);
  // Moving down one source row changes every byte by 128: 7680 * 131 / 4 is 251520, which is 128
  // modulo 256. Stepping through the source by the cropped row length of 5120 would add 167680,
  // which is 0 modulo 256, so row 1 would repeat row 0 and the comparison would fail.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 / 4 + i % 4);
  auto sample = make_sample("video/x-raw,format=BGRx,width=1920,height=1080", bytes, Crop{0, 0, 1280, 720});
  pw::SampleHold hold;
  auto pull = hold.accept(sample.get());
  ASSERT_TRUE(pull.has_value()) << pull.error().text;
  const auto& pixels = std::get<pw::Pixels>(*pull);
  ASSERT_EQ(pixels.width, 1280u);
  ASSERT_EQ(pixels.height, 720u);
  ASSERT_EQ(pixels.data.size(), size_t(5120) * 720);
  // Cropped rows are packed at 1280 * 4 = 5120 bytes, while source rows lie 1920 * 4 = 7680 bytes
  // apart. The first, second, middle and last rows are compared.
  for (size_t row : {size_t(0), size_t(1), size_t(359), size_t(719)})
    EXPECT_EQ(std::memcmp(pixels.data.data() + row * 5120, bytes.data() + row * 7680, 5120), 0) << "row " << row;
}

// The steps share one SampleHold and depend on their order, because each result is judged against
// the picture held from before.
TEST_F(PipeWireSampleTest, LaterSamples) {
  const auto first = picture(4, 2);
  auto changed = first;
  // Changes a single colour byte of the first pixel from 0xA5, enough to make the picture count as
  // new.
  changed[2] = 0x01;

  pw::SampleHold hold;
  // The temporary sample is released at the end of this statement, yet later steps still compare
  // with its picture and read it back from the hold.
  ASSERT_TRUE(hold.accept(make_sample(kBgrx4x2, first).get()).has_value());

  // The same bytes again: nothing new.
  auto same = hold.accept(make_sample(kBgrx4x2, first).get());
  // The second sample has a buffer of its own, so it is the equal content, not the same memory,
  // that yields NothingNew.
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(std::holds_alternative<pw::NothingNew>(*same));

  // A dropped sample (here an RGBx one of the wrong size) leaves the held BGRx
  // picture as it was, format included.
  auto short_bytes = changed;
  // 12 bytes are three pixels, where 4x2 needs 32 bytes.
  short_bytes.resize(12);
  auto dropped = hold.accept(make_sample("video/x-raw,format=RGBx,width=4,height=2", short_bytes).get());
  // With a picture already held, a drop is a success that returns that picture as Pixels, unlike
  // the error a fresh hold gives.
  ASSERT_TRUE(dropped.has_value()) << dropped.error().text;
  const auto& kept = std::get<pw::Pixels>(*dropped);
  EXPECT_EQ(kept.order, pw::PixelOrder::BGRx);
  EXPECT_EQ(std::vector<uint8_t>(kept.data.begin(), kept.data.end()), first);

  // A failed sample leaves the record usable; the next good one is taken.
  EXPECT_FALSE(hold.accept(make_sample(nullptr, changed).get()).has_value());
  auto next = hold.accept(make_sample(kBgrx4x2, changed).get());
  // The dropped and the failed sample both carried bytes of this changed picture. Had the failed
  // one been recorded, this call would report NothingNew instead of the picture.
  ASSERT_TRUE(next.has_value()) << next.error().text;
  const auto& now = std::get<pw::Pixels>(*next);
  EXPECT_EQ(std::vector<uint8_t>(now.data.begin(), now.data.end()), changed);
}

TEST(PipeWireStreamTest, PullWaitAndCaptureTimeout) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Milliseconds become nanoseconds by a factor of 1,000,000. The largest input that fits is
  // 18446744073709; one more would overflow 64 bits and becomes GST_CLOCK_TIME_NONE, GStreamer's
  // value for an unlimited wait.
  const std::pair<uint64_t, uint64_t> waits[] = {
      {0, 0},
      {300, 300'000'000},
      {kMax / 1'000'000, kMax / 1'000'000 * 1'000'000},
      {kMax / 1'000'000 + 1, GST_CLOCK_TIME_NONE},
      {kMax, GST_CLOCK_TIME_NONE},
  };
  for (auto [ms, ns] : waits) EXPECT_EQ(pw::PipeWireStream::pull_wait_ns(ms), ns) << ms;

  using namespace std::chrono;
  // Fractions of a millisecond are cut off, so 999,999 ns gives 0. Negative durations also give 0
  // rather than wrapping to a huge unsigned wait.
  const std::pair<nanoseconds, uint64_t> timeouts[] = {
      {seconds(1) + milliseconds(500), 1500}, {nanoseconds(999'999), 0}, {milliseconds(-5), 0}, {nanoseconds(0), 0}};
  for (auto [timeout, ms] : timeouts) EXPECT_EQ(pw::timeout_ms(timeout), ms) << timeout.count();
}

TEST(PipeWireStreamTest, FramesFromPulls) {
  const std::vector<uint8_t> bytes(4 * 3 * 4, 7);
  size_t stride = 0;
  // The order decides only the pixel format; size, stride and data pointer must come out the same
  // for both. A row is 4 pixels of 4 bytes, hence the stride of 16.
  for (auto [order, format] : {std::pair{pw::PixelOrder::BGRx, PixelFormat::BGRA},
                               std::pair{pw::PixelOrder::RGBx, PixelFormat::RGBA}}) {
    auto frame = pw::frame_from_pull(pw::Pixels{order, 4, 3, bytes}, stride);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->pixel_format, format);
    EXPECT_EQ(frame->width, 4u);
    EXPECT_EQ(frame->height, 3u);
    EXPECT_EQ(frame->data.data(), bytes.data());  // borrowed, not copied
    ASSERT_EQ(frame->stride.size(), 1u);
    EXPECT_EQ(frame->stride[0], 16u);
  }

  auto nothing = pw::frame_from_pull(pw::NothingNew{}, stride);
  ASSERT_FALSE(nothing.has_value());
  // WouldBlock tells a caller to try again, as the frame loop of the capturer test below does.
  EXPECT_EQ(nothing.error().kind, IoErrorKind::WouldBlock);

  // The same failure is mapped twice: without a mapper it becomes Other with its text unchanged,
  // and with one the mapper's error replaces it entirely.
  const pw::PullResult failed = std::unexpected(pw::GStreamerError{"Failed get caps"});
  auto plain = pw::frame_from_pull(failed, stride);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), (wyq_common::IoError{IoErrorKind::Other, "Failed get caps"}));

  kestrel::common::wayland::set_error_mapper([](std::string_view text) {
    return wyq_common::IoError{IoErrorKind::InvalidData, "mapped " + std::string(text)};
  });
  auto mapped = pw::frame_from_pull(failed, stride);
  // Removed before the assertions so that a failing one cannot leave the mapper in place for later
  // tests.
  kestrel::common::wayland::set_error_mapper(nullptr);
  ASSERT_FALSE(mapped.has_value());
  EXPECT_EQ(mapped.error(), (wyq_common::IoError{IoErrorKind::InvalidData, "mapped Failed get caps"}));
}

TEST(PipeWireStreamTest, ErrorFormsAndMissingElement) {
  const pw::GStreamerError error{"Failed to map \"x\""};
  EXPECT_EQ(pw::to_string(error), "Failed to map \"x\"");
  // The debug form wraps the text in the type name and escapes its inner quotes, while to_string
  // returns it as it is.
  EXPECT_EQ(pw::debug_string(error), "GStreamerError(\"Failed to map \\\"x\\\"\")");

  ASSERT_TRUE(pw::ensure_gstreamer().has_value());
  auto element = pw::make_element("no-such-element-factory");
  ASSERT_FALSE(element.has_value());
  EXPECT_EQ(element.error().message, "wl-stage:gst-plugin:unavailable:Failed to create element from factory name");
}

// A private PipeWire with one solid-colour producer per format, played by
// tests/fixtures/pipewire_session.py; closing its stdin stops everything.
class PrivatePipeWire {
 public:
  // Starts the fixture and blocks, reading its output line by line, until it prints "ready" or its
  // output ends. Problems are not thrown: ready() stays false and failure() holds the reason,
  // which the tests use as their skip message.
  explicit PrivatePipeWire(const std::vector<std::string>& formats) {
    std::vector<std::string> argv = {PT_PYTHON3, std::string(PT_FIXTURES) + "/pipewire_session.py"};
    argv.insert(argv.end(), formats.begin(), formats.end());
    // `out` carries the fixture's standard output to this process, and `in` leads from this
    // process to its standard input. Index 0 is the reading end of each.
    int out[2], in[2];
    // Close-on-exec keeps the original pipe ends out of the fixture; the copies made on
    // descriptors 0 and 1 stay open. If the fixture inherited the writing end of its own input, it
    // would never see that input close.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
      failure_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::vector<char*> cargv;
    // The pointers refer into argv's strings, so argv must stay unchanged until posix_spawn has
    // returned.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, PT_PYTHON3, &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    // The child's ends are closed by now. If this process kept the writing end of `out`, fgets
    // would wait forever after the fixture had exited.
    out_ = ::fdopen(out[0], "r");
    in_ = in[1];
    // Tested only after both pipe ends are stored in members, so the destructor closes them even
    // when the start failed. A pid of -1 keeps it from waiting for a child that doesn't exist.
    if (rc != 0) {
      pid_ = -1;
      failure_ = "cannot start the PipeWire fixture";
      return;
    }
    char line[512];
    while (std::fgets(line, sizeof line, out_)) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (text == "ready") {
        ready_ = true;
        return;
      }
      if (text.starts_with("runtime ")) runtime_ = text.substr(8);
      if (text.starts_with("fail ")) failure_ = text.substr(5);
      unsigned id = 0;
      char format[16] = {};
      // "node BGRx 42" stores 42 under "BGRx". The limit of 15 characters leaves room for the
      // terminator in the 16-byte array.
      if (std::sscanf(text.c_str(), "node %15s %u", format, &id) == 2) nodes_[format] = id;
    }
    // Reached when the output ends without "ready"; a reason from a "fail" line takes precedence
    // over this general one.
    if (failure_.empty()) failure_ = "the PipeWire fixture ended early";
  }

  ~PrivatePipeWire() {
    // Closing the input has to come before waitpid: it is the fixture's signal to stop, and
    // waiting first would block both sides.
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_) std::fclose(out_);
  }
  // A copy would close the same descriptors and wait for the same process a second time.
  PrivatePipeWire(const PrivatePipeWire&) = delete;
  PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

  bool ready() const { return ready_; }
  const std::string& failure() const { return failure_; }
  // Throws std::out_of_range for a format the fixture has not announced.
  uint64_t node(const std::string& format) const { return nodes_.at(format); }

  // A new connection to the daemon, as the portal would hand one out.
  int connect() const {
    // The caller owns the returned descriptor; -1 means that the socket could not be made or
    // connected.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = runtime_ + "/pipewire-0";
    // Copies at most one byte less than the array holds, so the zeroed last byte remains as
    // terminator.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

 private:
  // These defaults let the destructor run correctly after any early return of the constructor.
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int in_ = -1;
  std::string runtime_;
  std::map<std::string, uint64_t> nodes_;
  std::string failure_;
  bool ready_ = false;
};

// Pulls until a picture comes; the producer needs a moment to reach the sink.
pw::PullResult pull_picture(pw::PipeWireStream& stream) {
  pw::PullResult pull = pw::NothingNew{};
  // Makes at most ten pulls of up to 1000 ms each. An error ends the loop as well as a picture
  // does; if nothing came, the result is still NothingNew and the caller has to check for it.
  for (int i = 0; i < 10 && pull && std::holds_alternative<pw::NothingNew>(*pull); ++i) pull = stream.capture(1000);
  return pull;
}

TEST(PipeWireStreamTest, RealStreamsThroughThePipeline) {
  PrivatePipeWire pipewire({"BGRx", "RGBx"});
  if (!pipewire.ready()) GTEST_SKIP() << "no private PipeWire here: " << pipewire.failure();
  ASSERT_TRUE(pw::ensure_gstreamer().has_value());

  // The fixture's colour 0xff204080: red 0x20, green 0x40, blue 0x80.
  const std::tuple<const char*, pw::PixelOrder, std::array<uint8_t, 3>> cases[] = {
      {"BGRx", pw::PixelOrder::BGRx, {0x80, 0x40, 0x20}},
      {"RGBx", pw::PixelOrder::RGBx, {0x20, 0x40, 0x80}},
  };
  for (const auto& [format, order, first_bytes] : cases) {
    SCOPED_TRACE(format);
    // Each stream needs a connection of its own, because create consumes the descriptor.
    const int fd = pipewire.connect();
    ASSERT_GE(fd, 0);
    auto stream = pw::PipeWireStream::create({pipewire.node(format), fd});
    ASSERT_TRUE(stream.has_value()) << stream.error().message;
    // The creation closed the descriptor it was given.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

    auto resolution = (*stream)->read_resolution(10000);
    ASSERT_TRUE(resolution.has_value()) << resolution.error().message;
    EXPECT_EQ(*resolution, (std::pair<uint64_t, uint64_t>(64, 48)));

    auto pull = pull_picture(**stream);
    ASSERT_TRUE(pull.has_value()) << pull.error().text;
    ASSERT_TRUE(std::holds_alternative<pw::Pixels>(*pull)) << "no picture within 10 s";
    const auto& pixels = std::get<pw::Pixels>(*pull);
    EXPECT_EQ(pixels.order, order);
    EXPECT_EQ(pixels.width, 64u);
    EXPECT_EQ(pixels.height, 48u);
    ASSERT_EQ(pixels.data.size(), size_t(64) * 48 * 4);
    // The same colour must arrive as 80 40 20 in BGRx and as 20 40 80 in RGBx, so mistaken channel
    // orders show in the first and third byte.
    EXPECT_EQ((std::array{pixels.data[0], pixels.data[1], pixels.data[2]}), first_bytes);

    // A solid picture never changes: the next frame is nothing new.
    auto again = (*stream)->capture(1000);
    // An unchanged picture is a successful pull holding NothingNew, not an error.
    ASSERT_TRUE(again.has_value()) << again.error().text;
    EXPECT_TRUE(std::holds_alternative<pw::NothingNew>(*again));
  }
}

TEST(PipeWireStreamTest, CapturerOverARealStream) {
  PrivatePipeWire pipewire({"BGRx"});
  if (!pipewire.ready()) GTEST_SKIP() << "no private PipeWire here: " << pipewire.failure();
  ASSERT_TRUE(pw::ensure_gstreamer().has_value());

  // Its use count shows who still holds the session: 1 is this test alone, 2 includes the
  // capturer.
  auto keepalive = std::make_shared<int>(0);
  // Opens a new connection for the capturer being created and passes a copy of keepalive along
  // with it.
  pw::install_pipewire_capturer([&](const kestrel::common::PipeWireDisplay&) -> wyq_common::Result<pw::StreamHandles> {
    const int fd = pipewire.connect();
    if (fd < 0) return wyq_common::make_error("Duplicating file descriptor failed");
    return pw::StreamHandles{fd, keepalive};
  });
  kestrel::common::PipeWireDisplay display;
  // The display's path carries the PipeWire node id.
  display.path = pipewire.node("BGRx");
  display.width = 64;
  display.height = 48;
  auto capturer = kestrel::common::Capturer::create(display);
  ASSERT_TRUE(capturer.has_value()) << capturer.error().message;
  EXPECT_EQ(keepalive.use_count(), 2);  // the capturer keeps the session connection

  // Starts as WouldBlock so that the loop below makes its first call. Only that kind is retried,
  // up to ten times; any other error ends the loop and appears in the assertion message.
  kestrel::common::IoResult<kestrel::common::Frame> frame =
      std::unexpected(wyq_common::IoError{IoErrorKind::WouldBlock, ""});
  for (int i = 0; i < 10 && !frame && frame.error().kind == IoErrorKind::WouldBlock; ++i)
    frame = (*capturer)->frame(std::chrono::seconds(1));
  ASSERT_TRUE(frame.has_value()) << frame.error().message;
  EXPECT_EQ(frame->pixel_format, PixelFormat::BGRA);
  EXPECT_EQ(frame->width, 64u);
  EXPECT_EQ(frame->height, 48u);
  ASSERT_EQ(frame->stride.size(), 1u);
  // 64 pixels of 4 bytes make a row of 256 bytes.
  EXPECT_EQ(frame->stride[0], 256u);

  // Destroys the capturer itself, which must give up its share of keepalive and bring the count
  // back to 1.
  capturer->reset();
  EXPECT_EQ(keepalive.use_count(), 1);

  // A source that cannot hand out a descriptor fails the creation through the mapper.
  pw::install_pipewire_capturer([](const kestrel::common::PipeWireDisplay&) -> wyq_common::Result<pw::StreamHandles> {
    return wyq_common::make_error("Duplicating file descriptor failed");
  });
  auto refused = kestrel::common::Capturer::create(display);
  // The factory is cleared before the checks, so a failed assertion leaves none installed for
  // later tests.
  kestrel::common::set_wayland_capturer_factory(nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (wyq_common::IoError{IoErrorKind::Other, "Duplicating file descriptor failed"}));
}

}  // namespace
