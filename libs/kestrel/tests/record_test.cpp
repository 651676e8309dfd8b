#include "kestrel/record/record.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "run_program.h"
#include "temp_home.h"

namespace kestrel::common::record {
namespace {

namespace fs = std::filesystem;
using Kind = RecordNotice::Kind;
using json = nlohmann::json;

using test::RunResult;
using test::run;

json read_webm(const fs::path& path) {
  auto r = run({PT_PYTHON3, std::string(PT_FIXTURES) + "/webm_reader.py", path.string()});
  EXPECT_EQ(r.status, 0) << path;
  if (r.status != 0) return json::object();
  return json::parse(r.out);
}

struct TestFrame {
  std::vector<uint8_t> data;
  int64_t pts = 0;
  bool key = false;
};

message::VideoFrame video_frame(CodecFormat format, const std::vector<TestFrame>& frames) {
  message::EncodedVideoFrames list;
  for (const auto& f : frames) {
    message::EncodedVideoFrame e;
    e.data = base::wire::Bytes(std::span<const uint8_t>(f.data));
    e.key = f.key;
    e.pts = f.pts;
    list.frames.push_back(std::move(e));
  }
  message::VideoFrame vf;
  switch (format) {
    case CodecFormat::VP8: vf.set_vp8s(std::move(list)); break;
    case CodecFormat::VP9: vf.set_vp9s(std::move(list)); break;
    case CodecFormat::AV1: vf.set_av1s(std::move(list)); break;
    case CodecFormat::H264: vf.set_h264s(std::move(list)); break;
    default: vf.set_h265s(std::move(list)); break;
  }
  return vf;
}

std::vector<uint8_t> bits_to_bytes(std::string_view bits) {
  std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i] == '1') out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return out;
}

// A temporal delimiter and a sequence header: profile 0, level 8 tier 1, 8 bits,
// 4:2:0 with vertical chroma siting.
std::vector<uint8_t> av1_key_frame() {
  auto seq = bits_to_bytes(
      "000" "0" "0" "0" "0" "00000" "000000000000" "01000" "1"  // profile..tier
      "1010" "1010" "00001111111" "00000111011"                 // sizes
      "0" "000" "0000" "1" "00" "1" "1" "110" "000"             // tools, order hint
      "0" "0" "0" "0" "01" "0");                                // colour config
  std::vector<uint8_t> tu;
  tu.reserve(4 + seq.size() + 5);
  for (uint8_t b : {uint8_t{0x12}, uint8_t{0x00}, uint8_t{0x0A}, static_cast<uint8_t>(seq.size())}) tu.push_back(b);
  for (uint8_t b : seq) tu.push_back(b);
  for (uint8_t b : {0x32, 0x03, 0xAA, 0xBB, 0xCC}) tu.push_back(b);  // a frame OBU as payload
  return tu;
}

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pt-record-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    notices_ = std::make_shared<RecordNoticeQueue>();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  RecorderContext context(std::string id = "123456789") {
    RecorderContext ctx;
    ctx.id = std::move(id);
    ctx.dir = root_ / "rec" / "sub";
    ctx.notices = notices_;
    ctx.clock.wall = [this] { return wall_; };
    ctx.clock.steady = [this] { return steady_; };
    return ctx;
  }
  void advance(std::chrono::milliseconds d) {
    wall_ += d;
    steady_ += d;
  }
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(root_ / "rec" / "sub", ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<Kind> kinds() {
    std::vector<Kind> out;
    for (auto& n : notices_->drain()) out.push_back(n.kind);
    return out;
  }

  fs::path root_;
  std::shared_ptr<RecordNoticeQueue> notices_;
  std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::from_time_t(1'700'000'000);
  std::chrono::steady_clock::time_point steady_{};
};

TEST_F(RecordTest, FileStructureForEachCodec) {
  struct Case {
    CodecFormat format;
    const char* codec_id;
    const char* suffix;
  };
  for (auto c : {Case{CodecFormat::VP8, "V_VP8", "_vp8.webm"}, Case{CodecFormat::VP9, "V_VP9", "_vp9.webm"},
                 Case{CodecFormat::AV1, "V_AV1", "_av1.webm"}}) {
    SCOPED_TRACE(c.codec_id);
    std::vector<uint8_t> key = c.format == CodecFormat::AV1 ? av1_key_frame() : std::vector<uint8_t>{1, 2, 3};
    {
      Recorder rec(context());
      // The stream's clock is far from zero; the file's must start at 0. A big
      // key frame, several clusters, and a gap longer than a block offset can hold.
      std::vector<uint8_t> big(70000, 0x5A);
      ASSERT_TRUE(rec.write_frame(video_frame(c.format, {{key, 90'000, true}, {{4}, 90'033, false}}), 1366, 768));
      ASSERT_TRUE(rec.write_frame(video_frame(c.format, {{{5}, 90'066, false}}), 1366, 768));
      ASSERT_TRUE(rec.write_frame(video_frame(c.format, {{key, 91'000, true}, {big, 91'033, false}}), 1366, 768));
      ASSERT_TRUE(rec.write_frame(video_frame(c.format, {{{6}, 131'000, false}}), 1366, 768));
      advance(std::chrono::milliseconds(1500));
    }
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::FileCreated, Kind::FramesWritten, Kind::FramesWritten,
                                          Kind::FramesWritten, Kind::FramesWritten, Kind::FileFinished}));
    auto f = files();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(f[0].filename().string().ends_with(c.suffix)) << f[0];
    auto w = read_webm(f[0]);
    EXPECT_EQ(w["doc_type"], "webm");
    EXPECT_EQ(w["timecode_scale"], 1'000'000);
    EXPECT_DOUBLE_EQ(w["duration"].get<double>(), 41'000.0);
    ASSERT_EQ(w["tracks"].size(), 1u);
    EXPECT_EQ(w["tracks"][0]["codec_id"], c.codec_id);
    EXPECT_EQ(w["tracks"][0]["width"], 1366);
    EXPECT_EQ(w["tracks"][0]["height"], 768);
    if (c.format == CodecFormat::AV1) {
      // av1C: version 1, profile 0 level 8, tier 1, 4:2:0 vertical siting, then the sequence header OBU.
      std::string obu;
      for (size_t i = 2; i < size_t{4} + key[3]; ++i) obu += fmt::format("{:02x}", key[i]);
      EXPECT_EQ(w["tracks"][0]["codec_private"], "81088d00" + obu);
    } else {
      EXPECT_FALSE(w["tracks"][0].contains("codec_private"));
    }
    // A cluster per key frame, plus one where the offset from the cluster would overflow.
    std::vector<std::tuple<int64_t, bool, size_t>> blocks;
    std::vector<int64_t> cluster_times;
    for (auto& cl : w["clusters"]) {
      cluster_times.push_back(cl["timecode"]);
      ASSERT_FALSE(cl["blocks"].empty());
      for (auto& b : cl["blocks"]) blocks.emplace_back(b["time"], b["key"], b["size"]);
    }
    EXPECT_EQ(cluster_times, (std::vector<int64_t>{0, 1000, 41000}));
    EXPECT_EQ(blocks, (std::vector<std::tuple<int64_t, bool, size_t>>{{0, true, key.size()},
                                                                     {33, false, 1},
                                                                     {66, false, 1},
                                                                     {1000, true, key.size()},
                                                                     {1033, false, 70000},
                                                                     {41000, false, 1}}));
    fs::remove(f[0]);
  }
}

TEST_F(RecordTest, FaultsLeaveTheRightFiles) {
  using Step = std::function<void(Recorder&)>;
  auto frame = [](int64_t pts, bool key, uint32_t w = 640, uint32_t h = 480,
                  CodecFormat f = CodecFormat::VP9) -> Step {
    return [=](Recorder& r) { ASSERT_TRUE(r.write_frame(video_frame(f, {{{7, 7}, pts, key}}), w, h)); };
  };
  auto fails = [](message::VideoFrame vf, std::string text) -> Step {
    return [=](Recorder& r) {
      auto res = r.write_frame(vf, 640, 480);
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message, text);
    };
  };
  auto wait = [this](int ms) -> Step { return [=, this](Recorder&) { advance(std::chrono::milliseconds(ms)); }; };
  auto no_file = [this]() -> Step { return [this](Recorder&) { EXPECT_TRUE(files().empty()); }; };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t files;  // left at the end
    std::vector<Kind> notices;
  };
  std::vector<Case> cases{
      {"first frame not key: error, no file, then a key frame starts normally",
       {fails(video_frame(CodecFormat::VP9, {{{1}, 10, false}}), "first frame is not key frame"), no_file(),
        frame(20, true), wait(1000)},
       1,
       {Kind::FileCreated, Kind::FramesWritten, Kind::FileFinished}},
      {"under a second: removed",
       {frame(0, true), frame(400, false), wait(800)},
       0,
       {Kind::FileCreated, Kind::FramesWritten, Kind::FramesWritten, Kind::FileRemoved}},
      {"resize: two files",
       {frame(0, true, 1920, 1080), wait(1200), frame(1200, true, 1280, 720), wait(1000)},
       2,
       {Kind::FileCreated, Kind::FramesWritten, Kind::FileFinished, Kind::FileCreated, Kind::FramesWritten,
        Kind::FileFinished}},
      {"time going back: a new file",
       {frame(5000, true), wait(1000), frame(100, true), wait(1000)},
       2,
       {Kind::FileCreated, Kind::FramesWritten, Kind::FileFinished, Kind::FileCreated, Kind::FramesWritten,
        Kind::FileFinished}},
      {"h264 refused, then every frame",
       {fails(video_frame(CodecFormat::H264, {{{1}, 0, true}}), "unsupported codec type"),
        fails(video_frame(CodecFormat::VP9, {{{1}, 0, true}}), "check failed")},
       0,
       {}},
      {"raw pictures refused",
       {fails(message::VideoFrame{}, "unsupported frame type"),
        [](Recorder& r) {
          message::VideoFrame vf;
          vf.set_rgb({});
          auto res = r.write_frame(vf, 1, 1);
          ASSERT_FALSE(res);
          EXPECT_EQ(res.error().message, "unsupported frame type");
        },
        frame(0, true), wait(1000)},
       1,
       {Kind::FileCreated, Kind::FramesWritten, Kind::FileFinished}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Recorder rec(context());
      for (auto& s : c.steps) s(rec);
    }
    auto f = files();
    EXPECT_EQ(f.size(), c.files);
    EXPECT_EQ(kinds(), c.notices);
    for (auto& p : f) {
      auto w = read_webm(p);
      ASSERT_FALSE(w["clusters"].empty());
      EXPECT_EQ(w["clusters"][0]["blocks"][0]["time"], 0) << "every file starts at 0";
    }
    if (c.files == 2) {
      EXPECT_NE(f[0].filename(), f[1].filename());
    }
    fs::remove_all(root_ / "rec");
  }
}

TEST_F(RecordTest, ExistingNamesAreNeverOpened) {
  auto ctx = context();
  auto name = recording_file_name(ctx, wall_, CodecFormat::VP9);
  fs::create_directories(ctx.dir);
  // One plain file and a link to a file outside: neither may be written through.
  { std::ofstream(ctx.dir / name) << "keep"; }
  fs::path outside = root_ / "outside";
  { std::ofstream(outside) << "outside"; }
  fs::create_symlink(outside, ctx.dir / (fs::path(name).stem().string() + "-1.webm"));
  {
    Recorder rec(ctx);
    ASSERT_TRUE(rec.write_frame(video_frame(CodecFormat::VP9, {{{1}, 0, true}}), 64, 64));
    ASSERT_TRUE(rec.current_path());
    EXPECT_EQ(rec.current_path()->filename(), fs::path(name).stem().string() + "-2.webm");
    advance(std::chrono::seconds(2));
  }
  auto text = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(text(ctx.dir / name), "keep");
  EXPECT_EQ(text(outside), "outside");
  EXPECT_EQ(read_webm(ctx.dir / (fs::path(name).stem().string() + "-2.webm"))["tracks"][0]["codec_id"], "V_VP9");
}

TEST_F(RecordTest, FileNames) {
  struct Case {
    bool server;
    bool camera;
    size_t index;
    std::string id;
    CodecFormat format;
    std::string id_part;
    std::string tail;
  };
  std::string long_id(100, 'x');
  std::vector<Case> cases{
      {true, false, 0, "123456789", CodecFormat::VP9, "123456789", "_display0_vp9.webm"},
      {false, true, 2, "a/b:c", CodecFormat::AV1, "a_b_c", "_camera2_av1.webm"},
      {true, false, 1, "\"*<>?\\|\t\x7f", CodecFormat::VP8, "_________", "_display1_vp8.webm"},
      {true, false, 0, "p\xc2\x85q\xc3\xa9", CodecFormat::VP8, "p_q\xc3\xa9", "_display0_vp8.webm"},  // U+0085, é
      {true, false, 0, "..", CodecFormat::VP8, "..", "_display0_vp8.webm"},
      {true, false, 0, "bad\xff", CodecFormat::VP8, "bad_", "_display0_vp8.webm"},
      {true, false, 0, long_id, CodecFormat::VP9, std::string(64, 'x'), "_display0_vp9.webm"},
      {true, false, 0, std::string(70, 'x').replace(63, 2, "\xc3\xa9"), CodecFormat::VP9,
       std::string(63, 'x') + "\xc3\xa9", "_display0_vp9.webm"},
  };
  // 2024-01-02 03:04:05.678 local time.
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  tm.tm_isdst = -1;
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(678);
  for (auto& c : cases) {
    RecorderContext ctx;
    ctx.server = c.server;
    ctx.camera = c.camera;
    ctx.display = c.index;
    ctx.id = c.id;
    EXPECT_EQ(recording_file_name(ctx, when, c.format),
              std::string(c.server ? "incoming_" : "outgoing_") + c.id_part + "_20240102030405678" + c.tail);
  }
}

// A few real frames from bare libvpx, kept also as IVF so vpxdec can compare both containers.
struct Encoded {
  std::vector<TestFrame> frames;
  std::vector<uint8_t> ivf;
};

Encoded encode(CodecFormat format, unsigned w, unsigned h, int count) {
  Encoded out;
  vpx_codec_iface_t* iface = format == CodecFormat::VP8 ? vpx_codec_vp8_cx() : vpx_codec_vp9_cx();
  vpx_codec_enc_cfg_t cfg;
  EXPECT_EQ(vpx_codec_enc_config_default(iface, &cfg, 0), VPX_CODEC_OK);
  cfg.g_w = w;
  cfg.g_h = h;
  cfg.g_timebase = {1, 1000};
  cfg.g_lag_in_frames = 0;
  cfg.kf_max_dist = 10;
  vpx_codec_ctx_t codec;
  EXPECT_EQ(vpx_codec_enc_init(&codec, iface, &cfg, 0), VPX_CODEC_OK);
  vpx_codec_control(&codec, VP8E_SET_CPUUSED, 8);
  vpx_image_t img;
  vpx_img_alloc(&img, VPX_IMG_FMT_I420, w, h, 16);
  auto le = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.ivf.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  out.ivf = {'D', 'K', 'I', 'F'};
  le(0, 2);
  le(32, 2);
  out.ivf.insert(out.ivf.end(), {'V', 'P', format == CodecFormat::VP8 ? uint8_t('8') : uint8_t('9'), '0'});
  le(w, 2);
  le(h, 2);
  le(1000, 4);
  le(1, 4);
  le(static_cast<uint64_t>(count), 4);
  le(0, 4);
  for (int i = 0; i < count; ++i) {
    for (unsigned y = 0; y < h; ++y)
      for (unsigned x = 0; x < w; ++x) img.planes[0][y * img.stride[0] + x] = static_cast<uint8_t>(x * 3 + y + i * 5);
    for (int p = 1; p < 3; ++p)
      for (unsigned y = 0; y < (h + 1) / 2; ++y)
        std::memset(img.planes[p] + y * img.stride[p], 100 + p * 20 + i, (w + 1) / 2);
    int64_t pts = 7000 + i * 40;
    EXPECT_EQ(vpx_codec_encode(&codec, &img, pts, 40, 0, VPX_DL_REALTIME), VPX_CODEC_OK);
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&codec, &it)) {
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      auto* p = static_cast<const uint8_t*>(pkt->data.frame.buf);
      out.frames.push_back({std::vector<uint8_t>(p, p + pkt->data.frame.sz), pts,
                            (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0});
      le(pkt->data.frame.sz, 4);
      le(static_cast<uint64_t>(pts), 8);
      out.ivf.insert(out.ivf.end(), p, p + pkt->data.frame.sz);
    }
  }
  vpx_img_free(&img);
  vpx_codec_destroy(&codec);
  return out;
}

TEST_F(RecordTest, RealStreamsPlayInVpxdec) {
  for (auto format : {CodecFormat::VP8, CodecFormat::VP9}) {
    SCOPED_TRACE(codec::codec_format_name(format));
    auto enc = encode(format, 98, 62, 30);
    ASSERT_EQ(enc.frames.size(), 30u);
    fs::path webm;
    {
      Recorder rec(context());
      // Two frames to a message, as the video service may send them.
      for (size_t i = 0; i < enc.frames.size(); i += 2)
        ASSERT_TRUE(rec.write_frame(video_frame(format, {enc.frames[i], enc.frames[i + 1]}), 98, 62));
      webm = *rec.current_path();
      advance(std::chrono::milliseconds(1200));
    }
    fs::path ivf = root_ / "same.ivf";
    {
      std::ofstream o(ivf, std::ios::binary);
      o.write(reinterpret_cast<const char*>(enc.ivf.data()), static_cast<std::streamsize>(enc.ivf.size()));
    }
    // Raw planes: a Y4M header would carry the container's guess of the frame rate.
    auto from_webm = run({PT_VPXDEC, "--i420", "--md5", webm.string()});
    auto from_ivf = run({PT_VPXDEC, "--i420", "--md5", ivf.string()});
    ASSERT_EQ(from_webm.status, 0);
    ASSERT_EQ(from_ivf.status, 0);
    ASSERT_GE(from_webm.out.size(), 32u);
    EXPECT_EQ(from_webm.out.substr(0, 32), from_ivf.out.substr(0, 32));
    auto w = read_webm(webm);
    size_t keys = std::count_if(enc.frames.begin(), enc.frames.end(), [](auto& f) { return f.key; });
    EXPECT_EQ(w["clusters"].size(), keys);
    EXPECT_DOUBLE_EQ(w["duration"].get<double>(), 29 * 40.0);
    fs::remove_all(root_ / "rec");
  }
}

TEST(Av1CodecPrivate, MalformedTemporalUnitsAreErrors) {
  std::vector<std::vector<uint8_t>> cases{
      {},                        // nothing
      {0x12, 0x00},              // a delimiter only
      {0x0A, 0x05, 0x00},        // a sequence header longer than the data
      {0x0A, 0x01, 0x00},        // a sequence header cut short
      {0x8A, 0x00},              // forbidden bit
      {0x0A, 0xFF, 0xFF, 0xFF},  // size that never ends
  };
  for (auto& c : cases) EXPECT_FALSE(av1_codec_private(c)) << c.size();
}

}  // namespace
}  // namespace kestrel::common::record
