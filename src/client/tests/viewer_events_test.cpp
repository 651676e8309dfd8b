// The viewer events of the remote screen and the file panel, and the road of a
// peer's cursor image: frames fed to the session loop, events read from the
// viewer's own handlers as JSON.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <png.h>
#include <xxhash.h>
#include <zstd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/io_loop/cursor.h"
#include "client/io_loop/io_loop.h"
#include "pellam_viewer/handlers.h"
#include "pellam_viewer/slots.h"
#include "stream_pair.h"
#include "temp_home.h"
#include "wyq_common/base64.h"
#include "wyq_common/version.h"

namespace {

using client::ConnType;
using client::io_loop::IoLoop;
using client::io_loop::unpack_cursor_data;
using json = nlohmann::json;
using client::session::Session;

// Tests which JSON events a viewer emits for cursor, chat, switch-back and file-panel input, and
// how a cursor image is unpacked and keyed. Fixture tests call start() to build a session and loop
// for one peer version, then feed() runs a serialized message through that loop; the handler
// pushes its events through the sink into this collector, and take() empties it. The other tests
// call the unpacking functions or the handlers directly. Expected keys and pictures are computed
// here with xxhash and libpng, apart from the code under test. The switch-back session and task
// are shared by the whole process, so they have to be reset between tests.
struct ViewerEvents {
  std::mutex mu;
  std::vector<json> got;
  // Leaves the list empty, so a second call returns only what arrived since the first. An event
  // pushed at the same moment lands either in this batch or in the next.
  std::vector<json> take() {
    std::lock_guard l(mu);
    return std::exchange(got, {});
  }
  // The lambda keeps a bare pointer to this collector, so the collector must outlive whatever
  // handler holds the sink.
  pellam_viewer::EventSink sink() {
    return [this](const json& e) {
      std::lock_guard l(mu);
      got.push_back(e);
    };
  }
};

// Gives w * h RGBA pixels with byte i equal to i * 7 + seed modulo 256: seed 1 starts 1, 8, 15,
// 22. The alpha bytes vary as well. The sizes must not be negative, as the cast to size_t would
// wrap.
std::vector<uint8_t> pixels_of(int32_t w, int32_t h, uint8_t seed = 1) {
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7 + seed);
  return px;
}

std::vector<uint8_t> zstd_of(const std::vector<uint8_t>& raw) {
  // ZSTD_compressBound is the worst case for this input, so one call cannot run out of room; the
  // buffer is cut to the real length afterwards.
  std::vector<uint8_t> out(ZSTD_compressBound(raw.size()));
  const size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// Checks nothing, so a test can pair a size or hotspot with pixels that do not fit it.
message::CursorData cursor_of(uint64_t id, int32_t w, int32_t h, int32_t hotx, int32_t hoty,
                              const std::vector<uint8_t>& compressed) {
  message::CursorData c;
  c.id = id;
  c.width = w;
  c.height = h;
  c.hotx = hotx;
  c.hoty = hoty;
  c.colors = base::wire::Bytes(std::span<const uint8_t>(compressed));
  return c;
}

message::CursorData good_cursor(uint64_t id, uint8_t seed = 1) {
  // The hotspot (4,2) is the last pixel of a 5 by 3 image, the furthest one still inside.
  return cursor_of(id, 5, 3, 4, 2, zstd_of(pixels_of(5, 3, seed)));
}

// The key computed apart from the code under test: one-shot XXH3 over the bytes.
uint64_t expected_key(const message::CursorData& c) {
  std::vector<uint8_t> buf;
  // The four numbers go in first, low byte first, whatever the machine's own byte order: 5 becomes
  // 05 00 00 00 and -3 becomes FD FF FF FF. The cast to unsigned makes the shift of a negative
  // value plain bit work.
  for (int32_t v : {c.width, c.height, c.hotx, c.hoty})
    for (int b = 0; b < 4; ++b) buf.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * b)));
  buf.insert(buf.end(), c.colors.data(), c.colors.data() + c.colors.size());
  // The mask keeps the low 53 bits, the range in which a double holds every integer exactly.
  return XXH3_64bits(buf.data(), buf.size()) & ((uint64_t(1) << 53) - 1);
}

struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};
std::optional<Picture> decode_png(const std::vector<uint8_t>& file) {
  png_image img{};
  // libpng refuses the read if the version is not set beforehand.
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, file.data(), file.size())) return std::nullopt;
  // The header read fills in the file's own format, so RGBA is asked for after it, and before
  // PNG_IMAGE_SIZE, which depends on the format: 5 * 3 * 4 = 60 bytes.
  img.format = PNG_FORMAT_RGBA;
  Picture p{img.width, img.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(img))};
  // A row stride of 0 means rows packed without gaps, which is what lets the result be compared
  // with pixels_of directly.
  if (!png_image_finish_read(&img, nullptr, p.rgba.data(), 0, nullptr)) return std::nullopt;
  return p;
}

TEST(CursorUnpack, ChecksRunInOrderWithTheirTexts) {
  const auto px = pixels_of(4, 4);
  const auto fine = zstd_of(px);
  // The limit follows from the raw size the header promises, here 64 bytes, and not from the data
  // received.
  const uint64_t bound_16 = client::io_loop::zstd_bound(4 * 4 * 4);
  struct Case {
    const char* name;
    message::CursorData cursor;
    std::string error;  // empty: accepted
  };
  // Most size and hotspot cases carry good 4 by 4 data, so their error texts show that those
  // checks come before decompression. The oversized case is filler bytes refused for length before
  // zstd sees them. Too few pixels decode to 4 * 3 * 4 = 48 bytes and fail the length check, while
  // 80 bytes overflow the 64-byte output and fail inside zstd. Empty data counts as 0 decoded
  // bytes, not as a zstd error.
  const std::vector<Case> cases = {
      {"width 0", cursor_of(1, 0, 4, 0, 0, fine), "invalid source size 0x4"},
      {"width 513", cursor_of(1, 513, 4, 0, 0, fine), "invalid source size 513x4"},
      {"height 513", cursor_of(1, 4, 513, 0, 0, fine), "invalid source size 4x513"},
      {"negative height", cursor_of(1, 4, -1, 0, 0, fine), "invalid source size 4x-1"},
      {"512 by 1", cursor_of(1, 512, 1, 0, 0, zstd_of(pixels_of(512, 1))), ""},
      {"hotx = width", cursor_of(1, 4, 4, 4, 0, fine), "hotspot (4,0) is outside the cursor image"},
      {"negative hotx", cursor_of(1, 4, 4, -1, 0, fine), "hotspot (-1,0) is outside the cursor image"},
      {"hoty = height", cursor_of(1, 4, 4, 0, 4, fine), "hotspot (0,4) is outside the cursor image"},
      {"hotx = width - 1", cursor_of(1, 4, 4, 3, 3, fine), ""},
      {"one byte past the bound", cursor_of(1, 4, 4, 0, 0, std::vector<uint8_t>(bound_16 + 1, 0xAB)),
       "compressed cursor data too large: " + std::to_string(bound_16 + 1) + " bytes (limit " +
           std::to_string(bound_16) + ")"},
      {"too few pixels", cursor_of(1, 4, 4, 0, 0, zstd_of(pixels_of(4, 3))), "invalid RGBA length: expected 64, got 48"},
      {"too many pixels", cursor_of(1, 4, 4, 0, 0, zstd_of(pixels_of(4, 5))), "Destination buffer is too small"},
      {"not zstd", cursor_of(1, 4, 4, 0, 0, std::vector<uint8_t>(32, 0x41)), "Unknown frame descriptor"},
      {"no colours", cursor_of(1, 4, 4, 0, 0, {}), "invalid RGBA length: expected 64, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = unpack_cursor_data(c.cursor);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->colors.size(), size_t(c.cursor.width) * size_t(c.cursor.height) * 4);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // The table checks only lengths; this pass checks that the pixels, id and hotspot come through
  // unchanged.
  auto r = unpack_cursor_data(cursor_of(9, 4, 4, 1, 2, fine));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::vector<uint8_t>(r->colors.data(), r->colors.data() + r->colors.size()), px);
  EXPECT_EQ(r->id, 9u);
  EXPECT_EQ(r->hotx, 1);
  EXPECT_EQ(r->hoty, 2);
}

TEST(CursorUnpack, BoundMatchesZstd) {
  // 131072 is the size where zstd's bound loses its extra margin for small inputs, so it is tried
  // with one pixel less and one more. 1048576 is 512 * 512 * 4, the raw size of a cursor at the
  // 512-pixel limit.
  for (uint64_t size : {4ull, 64ull, 1024ull, 131068ull, 131072ull, 131076ull, 1048576ull})
    EXPECT_EQ(client::io_loop::zstd_bound(size), ZSTD_compressBound(size)) << size;
}

TEST(CursorKey, IsXxh3OverTheCompressedBytesCutTo53Bits) {
  // The last two would be refused by unpacking, yet they need a key too, because a refused image
  // is still announced by its key to an older peer's viewer.
  for (const auto& c : {good_cursor(1), cursor_of(2, 7, 9, -3, 1, {0xff, 0x00}), cursor_of(3, 0, 0, 0, 0, {})}) {
    EXPECT_EQ(client::io_loop::cursor_key(c), expected_key(c));
    EXPECT_LT(client::io_loop::cursor_key(c), uint64_t(1) << 53);
  }
}

class ViewerEventsTest : public test::TempHome {
 protected:
  // Both outlive the fixture. A task set by a test captures that test's locals by reference, so it
  // has to go before another test can trigger it.
  void TearDown() override {
    pellam_viewer::SWITCH_BACK_SESSION().set(std::nullopt);
    pellam_viewer::ViewerScreenHandler::set_switch_back_task(nullptr);
    test::TempHome::TearDown();
  }

  // Can be called again within a test: session and loop are replaced, so cursor ids learned
  // earlier are gone, while events_ carries on.
  void start(std::string version, bool files = false) {
    std::shared_ptr<client::session::SessionUiHandler> ui;
    if (files) {
      ui = std::make_shared<pellam_viewer::ViewerFilesHandler>(events_.sink());
    } else {
      ui = std::make_shared<pellam_viewer::ViewerScreenHandler>(events_.sink(), false);
    }
    session_ = Session::create(ui, "123456789", files ? ConnType::FileTransfer : ConnType::DefaultConn, std::nullopt,
                               std::nullopt, std::nullopt);
    session_->config()->write([&](client::SessionConfig& c) {
      // The version decides how cursor ids are treated, so it is set before any frame is fed:
      // 1.4.9 gets keys, 1.5.0 keeps the peer's ids.
      c.version = wyq_common::version_to_number(version);
      return 0;
    });
    loop_ = std::make_unique<IoLoop>(*session_);
  }

  // Runs the loop's coroutine to its end on this thread, so the events the handler emits along the
  // way are in events_ on return. The frame and the result are captured by reference and live
  // until run() returns.
  void feed(const message::Message& m) {
    const auto frame = m.write_to_bytes();
    bool result = false;
    asio::co_spawn(
        ctx_, [&]() -> asio::awaitable<void> { result = co_await loop_->handle_peer_message(frame, ends_.first); },
        [](std::exception_ptr e) {
          // Thrown here, the exception leaves ctx_.run() and fails the test instead of being lost
          // in the coroutine.
          if (e) std::rethrow_exception(e);
        });
    ctx_.run();
    // run() leaves the context stopped once it is out of work; without the restart the next feed()
    // would return without running its coroutine.
    ctx_.restart();
    // A refused cursor must also give true: bad images do not end the session.
    EXPECT_TRUE(result);
  }
  void feed_cursor(const message::CursorData& c) {
    message::Message m;
    m.set_cursor_data(c);
    feed(m);
  }
  void feed_cursor_id(uint64_t id) {
    message::Message m;
    m.set_cursor_id(id);
    feed(m);
  }

  // Members are destroyed in reverse order, so the loop and session go before the collector their
  // sink points to, and the streams before the context they were made from.
  asio::io_context ctx_;
  std::pair<wyq_common::Stream, wyq_common::Stream> ends_ = test::stream_pair(ctx_);
  ViewerEvents events_;
  std::optional<Session> session_;
  std::unique_ptr<IoLoop> loop_;
};

// The id travels as text, since a 64-bit number can lose digits in a JSON reader that stores
// numbers as doubles.
json cursor_id_event(uint64_t id) { return {{"ev", "cursor_id"}, {"id", std::to_string(id)}}; }

TEST_F(ViewerEventsTest, GoodCursorGivesAPngOfThePixels) {
  start("1.5.0");
  // Unequal sides make swapped dimensions or a wrong row length show up in the decoded picture.
  const auto px = pixels_of(5, 3);
  feed_cursor(cursor_of(42, 5, 3, 4, 2, zstd_of(px)));
  const auto got = events_.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["ev"], "cursor");
  EXPECT_EQ(got[0]["id"], "42");
  EXPECT_EQ(got[0]["hotx"], 4);
  EXPECT_EQ(got[0]["hoty"], 2);
  const auto png = wyq_common::base64_decode(got[0]["png"].get<std::string>());
  ASSERT_TRUE(png);
  const auto pic = decode_png(*png);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 5u);
  EXPECT_EQ(pic->height, 3u);
  // Alpha takes part in the comparison, so flattening or premultiplying the colours on the way
  // would fail here.
  EXPECT_EQ(pic->rgba, px);
  // Keys sorted, integers as integers.
  const std::string text = got[0].dump();
  EXPECT_TRUE(text.starts_with(R"({"ev":"cursor","hotx":4,"hoty":2,"id":"42","png":")")) << text;
}

TEST_F(ViewerEventsTest, RejectedCursorsGiveOnlyTheirId) {
  // Checked whatever the peer's version: an older peer gets its key, a newer one its id.
  const auto wide = cursor_of(7, 513, 1, 0, 0, zstd_of(pixels_of(513, 1)));
  // The image is one pixel too wide but otherwise sound, so its size is the only ground for
  // refusal.
  start("1.5.1");
  feed_cursor(wide);
  EXPECT_EQ(events_.take(), std::vector<json>{cursor_id_event(7)});
  start("1.4.9");
  feed_cursor(wide);
  EXPECT_EQ(events_.take(), std::vector<json>{cursor_id_event(expected_key(wide))});
  // A rejected image of a new id records nothing: its id still maps to itself.
  feed_cursor_id(7);
  EXPECT_EQ(events_.take(), std::vector<json>{cursor_id_event(7)});
}

TEST_F(ViewerEventsTest, OlderPeerImagesAreKnownByKey) {
  start("1.4.9");
  const auto a = good_cursor(100);
  // The key covers size, hotspot and colours but not the id, so both images share one key.
  auto b = a;
  b.id = 200;  // the same image under another id
  const uint64_t key = expected_key(a);
  feed_cursor(a);
  auto got = events_.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["ev"], "cursor");
  EXPECT_EQ(got[0]["id"], std::to_string(key));
  // The viewer already has this picture, so only its key is sent and no second PNG.
  feed_cursor(b);
  EXPECT_EQ(events_.take(), std::vector<json>{cursor_id_event(key)});
  feed_cursor_id(100);
  feed_cursor_id(200);
  feed_cursor_id(300);  // never seen: the id itself
  EXPECT_EQ(events_.take(), (std::vector<json>{cursor_id_event(key), cursor_id_event(key), cursor_id_event(300)}));

  // A later bad image under a known id moves that id to the bad image's key.
  const auto bad = cursor_of(100, 5, 3, 9, 0, zstd_of(pixels_of(5, 3)));  // hotspot outside
  feed_cursor(bad);
  const uint64_t bad_key = expected_key(bad);
  // The hotspot is part of the key, so this differs from the first key although the pixels are the
  // same.
  EXPECT_EQ(events_.take(), std::vector<json>{cursor_id_event(bad_key)});
  feed_cursor_id(100);
  EXPECT_EQ(events_.take(), std::vector<json>{cursor_id_event(bad_key)});
}

TEST_F(ViewerEventsTest, NewerPeerCursorIdsPassThrough) {
  start("1.5.0");
  // 18446744073709551615 fits neither a signed 64-bit number nor a double exactly, so any detour
  // through one would change the digits.
  feed_cursor_id(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(events_.take(), std::vector<json>{cursor_id_event(std::numeric_limits<uint64_t>::max())});
}

TEST_F(ViewerEventsTest, FilePanelRunsTheCursorRoadSilently) {
  // The older version is chosen so that the key computation runs too, though this handler has
  // nothing to show.
  start("1.4.9", true);
  feed_cursor(good_cursor(1));
  feed_cursor_id(1);
  EXPECT_TRUE(events_.take().empty());
}

TEST_F(ViewerEventsTest, ChatAndSwitchBack) {
  start("1.5.0");
  message::Message chat;
  chat.mut_misc().mut_chat_message().text = "ciao <b>";
  feed(chat);
  // The markup reaches the event unescaped. The outer parentheses keep the preprocessor from
  // splitting the braces at their commas.
  EXPECT_EQ(events_.take(), (std::vector<json>{json{{"ev", "chat"}, {"text", "ciao <b>"}}}));

  // The switch-back mark is one-shot; without a first session nothing at all happens.
  auto mark = [&] {
    session_->config()->write([](client::SessionConfig& c) {
      c.switch_confirmed = true;
      return 0;
    });
  };
  // The task may run on another thread, so its result is guarded and waited for.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
  pellam_viewer::ViewerScreenHandler::set_switch_back_task([&](Session s) {
    std::lock_guard l(mu);
    ran.push_back(s.config()->read([](const client::SessionConfig& c) { return c.id; }));
    cv.notify_all();
  });
  message::Message back;
  back.mut_misc().mut_switch_back();
  mark();
  // Even with no first session registered this message uses up the mark, which is why the next one
  // has no effect.
  feed(back);
  EXPECT_TRUE(events_.take().empty());

  auto first = Session::create(std::make_shared<pellam_viewer::ViewerScreenHandler>(nullptr, false), "555",
                               ConnType::DefaultConn, std::nullopt, std::nullopt, std::nullopt);
  pellam_viewer::SWITCH_BACK_SESSION().set(first);
  feed(back);  // the mark is spent
  EXPECT_TRUE(events_.take().empty());
  mark();
  feed(back);
  EXPECT_EQ(events_.take(), (std::vector<json>{json{{"ev", "switched_back"}}}));
  std::unique_lock l(mu);
  // The predicate is tested before sleeping, so a task that finished earlier is not missed.
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return !ran.empty(); }));
  EXPECT_EQ(ran, std::vector<std::string>{"555"});  // the first session, not this one
}

TEST_F(ViewerEventsTest, DefaultSwitchBackTaskClosesTheFirstSession) {
  auto first = Session::create(std::make_shared<pellam_viewer::ViewerScreenHandler>(nullptr, false), "555",
                               ConnType::DefaultConn, std::nullopt, std::nullopt, std::nullopt);
  client::session::CommandReceiver rx;
  std::mutex mu;
  std::condition_variable cv;
  // Wakes the loop below when a command is pushed; the lock keeps the wake-up from falling between
  // its size check and its sleep.
  rx.set_on_push([&] {
    std::lock_guard l(mu);
    cv.notify_all();
  });
  first.set_sender(rx.sender());
  pellam_viewer::SWITCH_BACK_SESSION().set(first);
  ViewerEvents events;
  pellam_viewer::ViewerScreenHandler handler(events.sink(), false);
  // Called directly, so neither a session loop nor the confirmation mark is involved.
  handler.emit_switched_back();
  EXPECT_EQ(events.take(), (std::vector<json>{json{{"ev", "switched_back"}}}));
  // The step asks the local server (none here, or any: it may queue a request) and closes.
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Commands ahead of Close are popped and skipped. The deadline is fixed once, so a stream of
  // other commands cannot prolong the wait beyond 10 seconds.
  while (!closed) {
    if (auto cmd = rx.try_pop()) {
      closed = std::holds_alternative<client::cmd::Close>(*cmd);
      continue;
    }
    std::unique_lock l(mu);
    if (cv.wait_until(l, deadline, [&] { return rx.size() > 0; }) == false) break;
  }
  EXPECT_TRUE(closed);
  pellam_viewer::SWITCH_BACK_SESSION().set(std::nullopt);
  // Detached before the receiver goes out of scope.
  first.set_sender(std::nullopt);
}

std::vector<message::FileEntry> entries_of(std::initializer_list<std::tuple<int, const char*, uint64_t, bool>> list) {
  std::vector<message::FileEntry> out;
  for (const auto& [type, name, size, hidden] : list) {
    message::FileEntry e;
    // The cast lets a test use a number such as 9 that stands outside the types the panel knows.
    e.entry_type = static_cast<message::FileType>(type);
    e.name = name;
    e.size = size;
    e.is_hidden = hidden;
    // Ties the time to the size, so entries of different sizes also differ in time: size 5 gives
    // 1700000005.
    e.modified_time = 1700000000 + size;
    out.push_back(e);
  }
  return out;
}

TEST(FilePanelEvents, ListingsAndJobs) {
  ViewerEvents events;
  pellam_viewer::ViewerFilesHandler files(events.sink());
  // Types 0, 2 and 3 come out as directories; 4, 5 and the odd 9 as files.
  const auto list = entries_of({{0, "a", 1, false}, {2, "b", 2, true}, {3, "C:", 0, false}, {4, "d", 3, false},
                                {5, "e", 4, false}, {9, "f", 5, false}});
  files.show_folder_files(0, list, "/home/ada", false);
  files.show_folder_files(0, {}, "/empty", false);
  files.show_folder_files(0, list, "/local", true);   // a local listing for the page: nothing
  files.show_folder_files(-1, list, "/x", false);     // nothing
  // With a positive job id the listing is reduced to its total size, 1 + 2 + 3 = 6.
  files.show_folder_files(3, entries_of({{4, "x", 1, false}, {4, "y", 2, false}, {4, "z", 3, false}}), "/j", true);
  const auto got = events.take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].dump(),
            R"({"entries":[)"
            R"({"dir":true,"hidden":false,"name":"a","size":1,"time":1700000001},)"
            R"({"dir":true,"hidden":true,"name":"b","size":2,"time":1700000002},)"
            R"({"dir":true,"hidden":false,"name":"C:","size":0,"time":1700000000},)"
            R"({"dir":false,"hidden":false,"name":"d","size":3,"time":1700000003},)"
            R"({"dir":false,"hidden":false,"name":"e","size":4,"time":1700000004},)"
            R"({"dir":false,"hidden":false,"name":"f","size":5,"time":1700000005}],)"
            R"("ev":"fs_dir","path":"/home/ada"})");
  EXPECT_EQ(got[1].dump(), R"({"entries":[],"ev":"fs_dir","path":"/empty"})");
  EXPECT_EQ(got[2].dump(), R"({"ev":"fs_job","job":3,"total":6})");

  // The remote screen has no file panel.
  ViewerEvents screen_events;
  pellam_viewer::ViewerScreenHandler screen(screen_events.sink(), false);
  screen.show_folder_files(0, list, "/", false);
  screen.show_job_result(1, std::nullopt, 0);
  screen.show_job_progress(1, 0, 1.0, 1.0);
  EXPECT_TRUE(screen_events.take().empty());
}

TEST(FilePanelEvents, JobResultsAndProgress) {
  ViewerEvents events;
  pellam_viewer::ViewerFilesHandler files(events.sink());
  files.show_job_result(4, std::nullopt, 2);
  files.show_job_result(4, "Permission denied", 3);
  files.show_job_progress(4, 1, 2048.5, 4096);
  // JSON has no infinity or NaN, so both speeds are written as null.
  files.show_job_progress(4, 1, std::numeric_limits<double>::infinity(), 10);
  files.show_job_progress(4, 1, std::numeric_limits<double>::quiet_NaN(), 10);
  std::vector<std::string> texts;
  // Texts are compared because JSON values would be too lenient: 4096 and 4096.0 are equal as
  // values but not as text.
  for (const auto& e : events.take()) texts.push_back(e.dump());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"ev":"fs_done","file":2,"job":4})",
                       R"({"err":"Permission denied","ev":"fs_error","file":3,"job":4})",
                       R"({"done":4096.0,"ev":"fs_progress","file":1,"job":4,"speed":2048.5})",
                       R"({"done":10.0,"ev":"fs_progress","file":1,"job":4,"speed":null})",
                       R"({"done":10.0,"ev":"fs_progress","file":1,"job":4,"speed":null})",
                   }));
}

}  // namespace
