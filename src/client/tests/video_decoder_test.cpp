// The viewer's video path inside one process: tiles, the frame queue, the decode
// rate and the decoder thread fed with streams made by vpxenc.

#include "client/media/video_decoder.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/media/decoder_entry.h"
#include "client/io_loop/io_loop.h"
#include "pellam_viewer/handlers.h"
#include "pellam_viewer/tiles.h"
#include "temp_home.h"
#include "vp9_stream.h"

namespace {

using namespace std::chrono_literals;
using pellam_viewer::FrameTiler;
using pellam_viewer::TileView;

struct Sent {
  std::vector<nlohmann::json> events;
  std::vector<std::vector<uint8_t>> tiles;
  std::vector<bool> more;
  std::vector<TileView> views() const {
    std::vector<TileView> out;
    for (const auto& t : tiles) {
      TileView v;
      EXPECT_TRUE(pellam_viewer::decode_tile(t, v));
      out.push_back(v);
    }
    return out;
  }
};

size_t show(FrameTiler& tiler, const std::vector<uint8_t>& frame, uint32_t w, uint32_t h, Sent& sent) {
  return tiler.show_frame(
      frame, w, h, [&](const nlohmann::json& e) { sent.events.push_back(e); },
      [&](std::span<const uint8_t> t, bool more) {
        sent.tiles.emplace_back(t.begin(), t.end());
        sent.more.push_back(more);
        return true;
      });
}

std::vector<uint8_t> bgra(uint32_t w, uint32_t h, size_t stride = 0) {
  if (stride == 0) stride = size_t{w} * 4;
  std::vector<uint8_t> f(stride * h);
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 13 + i / 4096);
  return f;
}

TEST(Tiles, ATileIsItsHeaderAndRgbaRows) {
  // 3 × 2 BGRA frame with 16-byte rows (4 bytes of padding).
  std::vector<uint8_t> frame(32);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
  const auto t = pellam_viewer::encode_tile(frame.data(), frame.size(), 16, 1, 0, 2, 2, 3, 2);
  const std::vector<uint8_t> want = {1, 0, 0, 0, 2, 0, 2, 0, 3, 0, 2, 0,  // x y w h full_w full_h
                                     6, 5, 4, 255, 10, 9, 8, 255, 22, 21, 20, 255, 26, 25, 24, 255};
  EXPECT_EQ(t, want);
}

TEST(Tiles, AFirstFrameSendsTheDisplayAndEveryTile) {
  FrameTiler tiler;
  Sent sent;
  const auto f = bgra(1920, 1080);
  EXPECT_EQ(show(tiler, f, 1920, 1080, sent), 510u);
  ASSERT_EQ(sent.events.size(), 1u);
  EXPECT_EQ(sent.events[0], nlohmann::json({{"ev", "display"}, {"height", 1080}, {"width", 1920}}));
  // A row of cells at a time.
  const auto views = sent.views();
  ASSERT_EQ(views.size(), 17u);
  EXPECT_EQ(views[1].x, 0u);
  EXPECT_EQ(views[1].y, 64u);
  EXPECT_EQ(views[1].w, 1920u);
  EXPECT_EQ(views[16].y, 1024u);
  EXPECT_EQ(views[16].h, 56u);
}

// Changed cells side by side make one rectangle; a gap or another row starts the next.
TEST(Tiles, ChangedCellsSideBySideGoAsOneRectangle) {
  FrameTiler tiler;
  Sent first, next;
  auto f = bgra(200, 130);
  show(tiler, f, 200, 130, first);
  for (auto [x, y] : {std::pair{5u, 5u}, {70u, 60u}, {199u, 0u}, {100u, 100u}}) f[(size_t{y} * 200 + x) * 4] ^= 0xff;
  EXPECT_EQ(show(tiler, f, 200, 130, next), 4u);
  std::vector<std::array<uint32_t, 4>> rects;
  for (const auto& v : next.views()) rects.push_back({v.x, v.y, v.w, v.h});
  EXPECT_EQ(rects, (std::vector<std::array<uint32_t, 4>>{{0, 0, 128, 64}, {192, 0, 8, 64}, {64, 64, 64, 64}}));
  // The rectangles carry the frame's pixels: the tiler's copy is the frame again.
  Sent quiet;
  EXPECT_EQ(show(tiler, f, 200, 130, quiet), 0u);
}

TEST(Tiles, OnlyChangedTilesFollow) {
  struct Case {
    const char* name;
    uint32_t w, h;
    std::vector<std::pair<uint32_t, uint32_t>> changed;  // pixels touched
    size_t tiles;
  };
  const std::vector<Case> cases = {
      {"identical frame", 200, 130, {}, 0},
      {"one pixel", 200, 130, {{70, 10}}, 1},
      {"corner pixel of the cut last tile", 200, 130, {{199, 129}}, 1},
      {"two pixels in one tile", 200, 130, {{0, 0}, {63, 63}}, 1},
      {"pixels in two tiles", 200, 130, {{63, 0}, {64, 0}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameTiler tiler;
    Sent first, next;
    auto f = bgra(c.w, c.h);
    show(tiler, f, c.w, c.h, first);
    for (auto [x, y] : c.changed) f[(size_t{y} * c.w + x) * 4 + 1] ^= 0xff;
    EXPECT_EQ(show(tiler, f, c.w, c.h, next), c.tiles);
    EXPECT_TRUE(next.events.empty());
    const auto views = next.views();
    for (size_t i = 0; i < views.size() && i < c.changed.size(); ++i) {
      EXPECT_EQ(views[i].x, c.changed[i].first / 64 * 64);
      EXPECT_EQ(views[i].y, c.changed[i].second / 64 * 64);
    }
  }
}

TEST(Tiles, EachFrameIsComparedWithTheLastOneShownAfterChangesComeAndGo) {
  struct Case {
    uint32_t w, changed_x;
    size_t tiles;
  };
  // A tile of 64 pixels, and the cut last tile of a width that is no multiple of eight.
  for (const Case& c : {Case{200, 70, 12}, Case{203, 201, 12}}) {
    SCOPED_TRACE(c.w);
    constexpr uint32_t kH = 130;
    // Rows padded past the picture: the padding is never a change.
    const size_t stride = size_t{c.w} * 4 + 24;
    const auto a = bgra(c.w, kH, stride);
    auto b = a;
    b[c.changed_x * 4 + 10 * stride] ^= 0xff;
    auto padded = b;
    padded[c.w * 4 + 5] ^= 0xff;
    struct Step {
      const std::vector<uint8_t>* frame;
      size_t tiles;
    };
    FrameTiler tiler;
    for (const Step& s :
         {Step{&a, c.tiles}, Step{&b, 1}, Step{&b, 0}, Step{&padded, 0}, Step{&a, 1}, Step{&a, 0}, Step{&b, 1}}) {
      Sent sent;
      EXPECT_EQ(show(tiler, *s.frame, c.w, kH, sent), s.tiles);
      if (s.tiles != 1) continue;
      const auto views = sent.views();
      ASSERT_EQ(views.size(), 1u);
      EXPECT_EQ(views[0].x, c.changed_x / 64 * 64);
      EXPECT_EQ(views[0].y, 0u);
      // The tile carries the frame's pixels, not the last ones.
      const uint8_t* src = s.frame->data() + views[0].x * 4 + 10 * stride + (c.changed_x - views[0].x) * 4;
      const uint8_t* got = views[0].pixels.data() + (10 * size_t{views[0].w} + (c.changed_x - views[0].x)) * 4;
      EXPECT_EQ(got[0], src[2]);
      EXPECT_EQ(got[1], src[1]);
      EXPECT_EQ(got[2], src[0]);
    }
  }
}

// The page gets a frame's tiles in one delivery: each tile but the last tells the
// sink that more follow.
TEST(Tiles, EveryTileButAFramesLastSaysMoreFollow) {
  FrameTiler tiler;
  auto f = bgra(200, 130);
  Sent whole, two, one;
  show(tiler, f, 200, 130, whole);
  EXPECT_EQ(whole.more, std::vector<bool>({true, true, false}));
  f[(10 * 200 + 10) * 4] ^= 0xff;
  f[(100 * 200 + 150) * 4] ^= 0xff;
  show(tiler, f, 200, 130, two);
  EXPECT_EQ(two.more, std::vector<bool>({true, false}));
  f[(100 * 200 + 150) * 4] ^= 0xff;
  show(tiler, f, 200, 130, one);
  EXPECT_EQ(one.more, std::vector<bool>({false}));
  std::vector<bool> again;
  tiler.show_again({}, [&](std::span<const uint8_t>, bool more) {
    again.push_back(more);
    return true;
  });
  EXPECT_EQ(again, whole.more);
}

TEST(Tiles, ADroppedTileMakesTheNextFrameWhole) {
  // The page is too far behind for the second tile of the first frame, or for its last.
  for (size_t refused : {2u, 3u}) {
    SCOPED_TRACE(refused);
    FrameTiler tiler;
    auto f = bgra(200, 130);
    size_t offered = 0;
    tiler.show_frame(f, 200, 130, {}, [&](std::span<const uint8_t>, bool) { return ++offered != refused; });
    ASSERT_EQ(offered, 3u);
    Sent healed, quiet;
    EXPECT_EQ(show(tiler, f, 200, 130, healed), 12u) << "an unchanged frame after a drop goes whole";
    ASSERT_EQ(healed.events.size(), 1u);
    EXPECT_EQ(healed.events[0]["ev"], "display");
    EXPECT_EQ(show(tiler, f, 200, 130, quiet), 0u) << "and only once";
  }
}

// A page that comes after the picture gets the last frame whole, changes and all,
// from a tiler that refused every tile while no page was there.
TEST(Tiles, TheLastFrameWholeAgainForALatePage) {
  FrameTiler tiler;
  Sent none;
  EXPECT_EQ(tiler.show_again([&](const nlohmann::json& e) { none.events.push_back(e); },
                             [&](std::span<const uint8_t>, bool) { return true; }),
            0u)
      << "no frame yet";
  EXPECT_TRUE(none.events.empty());
  const auto refuse = [](std::span<const uint8_t>, bool) { return false; };
  auto f = bgra(200, 130);
  tiler.show_frame(f, 200, 130, {}, refuse);
  f[(10 * 200 + 70) * 4] ^= 0xff;
  tiler.show_frame(f, 200, 130, {}, refuse);
  Sent again, quiet;
  EXPECT_EQ(tiler.show_again([&](const nlohmann::json& e) { again.events.push_back(e); },
                             [&](std::span<const uint8_t> t, bool) {
                               again.tiles.emplace_back(t.begin(), t.end());
                               return true;
                             }),
            12u);
  ASSERT_EQ(again.events.size(), 1u);
  EXPECT_EQ(again.events[0], nlohmann::json({{"ev", "display"}, {"height", 130}, {"width", 200}}));
  // The tiles are the frame as it is now, the changed pixel included.
  Sent fresh;
  FrameTiler other;
  show(other, f, 200, 130, fresh);
  EXPECT_EQ(again.tiles, fresh.tiles);
  EXPECT_EQ(show(tiler, f, 200, 130, quiet), 0u) << "the same frame next sends nothing";
}

TEST(Tiles, NewGeometryResendsAllAndShortRowsSendNothing) {
  FrameTiler tiler;
  Sent a, b, c;
  show(tiler, bgra(128, 64), 128, 64, a);
  EXPECT_EQ(show(tiler, bgra(192, 64), 192, 64, b), 3u);
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_EQ(b.events[0]["width"], 192);
  // Rows shorter than width × 4: nothing at all.
  EXPECT_EQ(show(tiler, std::vector<uint8_t>(192 * 4 * 64 - 4), 192, 64, c), 0u);
  EXPECT_TRUE(c.events.empty());
  EXPECT_EQ(show(tiler, {}, 0, 0, c), 0u);
}

message::VideoFrame delta_of(size_t bytes) {
  message::VideoFrame vf;
  message::EncodedVideoFrames list;
  message::EncodedVideoFrame e;
  e.data = base::wire::Bytes(std::vector<uint8_t>(bytes, 1));
  list.frames.push_back(std::move(e));
  vf.set_vp9s(std::move(list));
  return vf;
}

TEST(FrameQueue, AFullQueueDropsItsOldestFrames) {
  client::io_loop::FrameQueue q;
  for (int i = 0; i < 120; ++i) {
    auto f = delta_of(1);
    f.display = i;
    EXPECT_EQ(q.force_push(std::move(f)), 0u);
  }
  auto f = delta_of(1);
  f.display = 120;
  EXPECT_EQ(q.force_push(std::move(f)), 1u);
  EXPECT_EQ(q.size(), 120u);
  EXPECT_EQ(q.pop()->display, 1);
  EXPECT_FALSE(q.push(delta_of(1)) && q.push(delta_of(1)));

  // Bytes bound it too; a single frame above the bound is still kept alone.
  client::io_loop::FrameQueue big;
  const size_t third = client::io_loop::FrameQueue::kMaxBytes / 3;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(big.force_push(delta_of(third)), 0u);
  EXPECT_EQ(big.force_push(delta_of(third)), 1u);
  EXPECT_LE(big.bytes(), client::io_loop::FrameQueue::kMaxBytes);
  EXPECT_EQ(big.force_push(delta_of(client::io_loop::FrameQueue::kMaxBytes + 1)), 3u);
  EXPECT_EQ(big.size(), 1u);
  big.pop();
  EXPECT_EQ(big.bytes(), 0u);
}

TEST(DecodeRate, SkipsThreeFramesThenReportsEveryTenth) {
  client::DecodeRate rate;
  std::vector<std::optional<uint32_t>> got;
  for (int i = 0; i < 23; ++i) got.push_back(rate.add(false, 5ms));
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(got[i]) << i;
  EXPECT_EQ(got[3 + 9], 200u);  // ten counted frames of 5 ms
  for (int i = 13; i < 22; ++i) EXPECT_FALSE(got[i]) << i;
  EXPECT_EQ(got[3 + 19], 200u);
  // A codec change starts over: the change and two more are not counted.
  EXPECT_FALSE(rate.add(true, 1ms));
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(rate.add(false, 1ms));
  std::optional<uint32_t> last;
  for (int i = 0; i < 10; ++i) last = rate.add(false, 2ms);
  EXPECT_EQ(last, 500u);
}

TEST(VirtualDisplays, OnlyNumbersCount) {
  using client::io_loop::virtual_display_indices;
  EXPECT_EQ(virtual_display_indices("0,x,2"), (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(virtual_display_indices("+3,-1,,2147483648,4 "), (std::vector<int32_t>{3, -1}));
  EXPECT_TRUE(virtual_display_indices("").empty());
}

// The UI handler of a viewer whose pictures are kept.
class PictureUi final : public pellam_viewer::ViewerScreenHandler {
 public:
  PictureUi()
      : ViewerScreenHandler([this](const nlohmann::json& e) { add_event(e); }, false,
                            [this](std::span<const uint8_t> t, bool) {
                              add_tile(std::vector<uint8_t>(t.begin(), t.end()));
                              return true;
                            }) {}
  Sent take() {
    std::lock_guard l(mu_);
    return std::exchange(sent_, {});
  }

 private:
  void add_event(const nlohmann::json& e) {
    std::lock_guard l(mu_);
    sent_.events.push_back(e);
  }
  void add_tile(std::vector<uint8_t> t) {
    std::lock_guard l(mu_);
    sent_.tiles.push_back(std::move(t));
  }
  std::mutex mu_;
  Sent sent_;
};

class DecoderThread : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    session_ = client::session::Session::create(ui_, "123456789", client::ConnType::DefaultConn, std::nullopt,
                                                     std::nullopt, std::nullopt);
    session_->set_sender(commands_.sender());
  }
  void TearDown() override {
    session_.reset();
    test::TempHome::TearDown();
  }

  // Runs the thread over these items until they are all handled.
  void run(std::vector<media::MediaData> items) {
    media::MediaReceiver rx;
    {
      auto tx = rx.sender();
      for (auto& i : items) ASSERT_TRUE(tx.push(std::move(i)));
    }
    client::video_decoder_thread(std::move(rx), *session_, 0, false, slots_);
  }
  static media::MediaData direct(message::VideoFrame f) {
    return {media::MediaData::VideoFrame{std::make_shared<const message::VideoFrame>(std::move(f))}};
  }
  media::MediaData queued(message::VideoFrame f) {
    EXPECT_EQ(slots_.queue->force_push(std::move(f)), 0u);
    return {media::MediaData::VideoQueue{}};
  }
  // What the thread asked of the peer: "refresh" and "decoding" items.
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    while (auto c = commands_.try_pop()) {
      const auto* m = std::get_if<client::cmd::Message>(&*c);
      if (m == nullptr || m->msg.union_case() != message::Message::UnionCase::kMisc) continue;
      if (m->msg.misc().has_refresh_video()) out.push_back("refresh");
      if (m->msg.misc().has_option() && m->msg.misc().option().supported_decoding.has()) out.push_back("decoding");
    }
    return out;
  }
  std::vector<uint8_t> unsupported() {
    return session_->config()->read([](const client::SessionConfig& c) { return c.mark_unsupported; });
  }

  std::shared_ptr<PictureUi> ui_ = std::make_shared<PictureUi>();
  std::optional<client::session::Session> session_;
  client::session::CommandReceiver commands_;
  client::DecoderSlots slots_{std::make_shared<client::io_loop::FrameQueue>(),
                              std::make_shared<channel::Slot<bool>>(),
                              std::make_shared<channel::Slot<uint64_t>>(),
                              std::make_shared<channel::Slot<std::optional<uint32_t>>>(),
                              std::make_shared<channel::Slot<std::optional<message::Chroma>>>()};
  test::ScratchDir dir_;
};

TEST_F(DecoderThread, PicturesMatchTheReferenceDecoderAndOnlyChangesFollow) {
  auto a = test::pattern(192, 128);
  auto b = a;
  b.y(100, 40) ^= 0x80;  // one pixel of the tile at (64, 0)
  const auto frames = test::vpxenc_lossless({a, a, b}, dir_);
  ASSERT_EQ(frames.size(), 3u);
  ASSERT_TRUE(test::vp9_is_key(frames[0]));
  ASSERT_FALSE(test::vp9_is_key(frames[2]));

  run({direct(test::vp9_frame(frames[0]))});
  Sent first = ui_->take();
  ASSERT_EQ(first.events.size(), 1u);
  EXPECT_EQ(first.events[0], nlohmann::json({{"ev", "display"}, {"height", 128}, {"width", 192}}));
  EXPECT_EQ(first.tiles.size(), 2u);  // its two rows of cells
  EXPECT_EQ(slots_.frame_count->get(), 1u);
  EXPECT_EQ(slots_.chroma->get(), message::Chroma::I420);

  // A picture drawn from the tiles equals what vpxdec decodes.
  std::vector<uint8_t> page(192 * 128 * 4);
  for (const auto& v : first.views())
    for (uint32_t r = 0; r < v.h; ++r)
      std::copy_n(&v.pixels[size_t{r} * v.w * 4], v.w * 4, &page[(size_t{v.y + r} * 192 + v.x) * 4]);
  EXPECT_LE(test::max_rgb_difference(page, test::vpxdec_last({frames[0]}, 192, 128, dir_)), 2);
  EXPECT_TRUE(asked().empty());
}

TEST_F(DecoderThread, DeltaFramesAfterAResetWaitForAKeyFrameWithoutFailing) {
  auto a = test::pattern(128, 64);
  auto b = a;
  b.y(5, 5) ^= 0x40;
  const auto frames = test::vpxenc_lossless({a, b, b}, dir_);
  ASSERT_EQ(frames.size(), 3u);
  run({direct(test::vp9_frame(frames[0])),
       {media::MediaData::Reset{}},
       queued(test::vp9_frame(frames[1])),
       queued(test::vp9_frame(frames[2])),
       direct(test::vp9_frame(frames[0]))});
  // The reset decoder did not see the deltas: no failure, one request for a key frame.
  EXPECT_TRUE(unsupported().empty());
  EXPECT_EQ(asked(), (std::vector<std::string>{"refresh"}));
  Sent sent = ui_->take();
  EXPECT_EQ(sent.tiles.size(), 1u);  // the first key frame only; the second repeats it
  EXPECT_EQ(slots_.frame_count->get(), 2u);
}

TEST_F(DecoderThread, APictureAboveTheCapFailsAndWithdrawsTheCodec) {
  const auto frames = test::vpxenc_lossless({test::pattern(64, 64)}, dir_);
  ASSERT_EQ(frames.size(), 1u);
  run({direct(test::vp9_frame(test::announce_huge(frames[0]))), direct(test::vp9_frame(test::announce_huge(frames[0])))});
  EXPECT_EQ(unsupported(), (std::vector<uint8_t>{1}));  // VP9, once
  EXPECT_EQ(asked(), (std::vector<std::string>{"refresh", "decoding", "refresh"}));
  EXPECT_TRUE(ui_->take().events.empty());
  EXPECT_EQ(slots_.frame_count->get(), 0u);
}

TEST_F(DecoderThread, QueuedFramesOfADroppedEntryAreDiscarded) {
  const auto frames = test::vpxenc_lossless({test::pattern(64, 64), test::pattern(64, 64)}, dir_);
  ASSERT_EQ(frames.size(), 2u);
  auto item = queued(test::vp9_frame(frames[0]));
  slots_.discard->set(true);
  run({std::move(item), {media::MediaData::VideoQueue{}}});
  EXPECT_TRUE(ui_->take().tiles.empty());
  EXPECT_EQ(slots_.frame_count->get(), 0u);
}

}  // namespace
