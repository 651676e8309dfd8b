#include <sys/socket.h>

#include <asio.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asio_test_support.h"
#include "ipc/connection.h"
#include "ipc/data.h"
#include "wyq_common/bytes_codec.h"

namespace {

using ipc::Bytes;
using ipc::Connection;
using ipc::Data;

std::vector<uint8_t> frame(std::string_view payload) {
  auto h = wyq_common::bytes_codec::encode_header(payload.size());
  std::vector<uint8_t> out(h->bytes.begin(), h->bytes.begin() + static_cast<long>(h->size));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

struct Pair {
  asio::io_context io;
  ipc::Socket ours{io};
  asio::local::stream_protocol::socket theirs{io};
  Pair() { asio::local::connect_pair(ours, theirs); }
  void write(const std::vector<uint8_t>& bytes) { asio::write(theirs, asio::buffer(bytes)); }
};

TEST(Connection, HalfFrameThenCloseEndsInsideTheFrame) {
  for (bool raw : {false, true}) {
    Pair p;
    auto f = frame(R"({"t":"Close"})");
    f.resize(f.size() / 2);
    p.write(f);
    p.theirs.close();
    Connection c(std::move(p.ours));
    if (raw) {
      auto r = test::run(p.io, c.next_raw());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "reset by the peer");
    } else {
      auto r = test::run(p.io, c.next());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "bytes remaining on stream");
      // A dead connection never hands out a stale value later.
      auto again = test::run(p.io, c.next());
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message, "bytes remaining on stream");
    }
  }
}

TEST(Connection, FramesThatAreNoDataAreSkippedOneByOne) {
  Pair p;
  std::string bad = "\xff\xfe{}";
  for (auto& f : {frame(bad), frame(""), frame("   "), frame("not json"), frame(" \n{\"t\":\"Close\"}\n ")}) p.write(f);
  p.theirs.close();
  Connection c(std::move(p.ours));
  for (int i = 0; i < 4; ++i) {
    auto r = test::run(p.io, c.next());
    ASSERT_TRUE(r) << i;
    EXPECT_FALSE(r->has_value()) << i;
  }
  auto r = test::run(p.io, c.next());
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, Data{Data::Close{}});
  auto end = test::run(p.io, c.next());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "reset by the peer");
}

TEST(Connection, PeerWritingOneByteAtATime) {
  Pair p;
  Connection c(std::move(p.ours));
  auto f = frame(R"({"t":"ClickTime","c":42})");
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    for (uint8_t b : f) {
      co_await asio::async_write(p.theirs, asio::buffer(&b, 1), asio::use_awaitable);
      asio::steady_timer t(p.io, std::chrono::microseconds(50));
      co_await t.async_wait(asio::use_awaitable);
    }
  }, asio::detached);
  auto r = test::run(p.io, c.next());
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, Data{Data::ClickTime{42}});
}

TEST(Connection, SilentPeerTimesOutAndLosesNothing) {
  Pair p;
  Connection c(std::move(p.ours));
  auto f = frame(R"({"t":"ClickTime","c":7})");
  p.write(std::vector<uint8_t>(f.begin(), f.begin() + 5));
  auto r = test::run(p.io, c.next_timeout(30));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "deadline has elapsed");
  p.write(std::vector<uint8_t>(f.begin() + 5, f.end()));
  auto r2 = test::run(p.io, c.next_timeout(5000));
  ASSERT_TRUE(r2 && r2->has_value());
  EXPECT_EQ(**r2, Data{Data::ClickTime{7}});
}

TEST(Connection, SendsWholeFramesInOrderAndEmptyRawFrames) {
  Pair p;
  Connection a(std::move(p.ours));
  Connection b(std::move(p.theirs));
  test::run(p.io, [&]() -> asio::awaitable<void> {
    Data msg32 = Data{Data::ClickTime{1}};
    EXPECT_TRUE(co_await a.send(msg32));
    EXPECT_TRUE(co_await a.send_raw(Bytes{}));
    EXPECT_TRUE(co_await a.send_raw(Bytes(128 * 1024, 9)));
    Data msg33 = Data{Data::ClickTime{2}};
    EXPECT_TRUE(co_await a.send(msg33));
    auto m1 = co_await b.next();
    EXPECT_TRUE(m1 && *m1 && **m1 == Data{Data::ClickTime{1}});
    auto r1 = co_await b.next_raw();
    EXPECT_TRUE(r1 && r1->empty());
    auto r2 = co_await b.next_raw();
    EXPECT_TRUE(r2 && *r2 == Bytes(128 * 1024, 9));
    auto m2 = co_await b.next();
    EXPECT_TRUE(m2 && *m2 && **m2 == Data{Data::ClickTime{2}});
  }());
}

TEST(Connection, OverLongFrameEndsThatConnectionOnly) {
  Pair p;
  // Announces 64 MiB + 1 bytes: refused from the header alone.
  auto h = wyq_common::bytes_codec::encode_header(ipc::kMaxFrameLength + 1);
  p.write(std::vector<uint8_t>(h->bytes.begin(), h->bytes.begin() + static_cast<long>(h->size)));
  Connection c(std::move(p.ours));
  auto r = test::run(p.io, c.next());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Too big packet");
  auto again = test::run(p.io, c.next());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Too big packet");
  auto big = test::run(p.io, c.send_raw(Bytes(ipc::kMaxFrameLength + 1)));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "Overflow");
}

TEST(Connection, ConnectErrors) {
  asio::io_context io;
  auto longp = test::run(io, ipc::connect_path(1000, std::string(108, 'a'), std::nullopt));
  ASSERT_FALSE(longp);
  EXPECT_EQ(longp.error().message, "path must be shorter than SUN_LEN");
  auto missing = test::run(io, ipc::connect_path(1000, "/nonexistent-pt-dir/ipc_cm", std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

}  // namespace
