#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "asio_test_support.h"
#include "ipc/connection.h"
#include "fake_runner.h"
#include "ipc/auth/ipc_auth.h"
#include "ipc/data.h"
#include "platform/processes.h"
#include "proc_tree.h"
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


// The session server a root one-shot command reaches: the uid of the one `--server`
// process of this executable, or among several the login screen's (0, when it is a
// Wayland one) or the active user's. The processes are a made-up process folder.
TEST(FindServerProcessUid, PicksTheServerTheDesktopShows) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the made-up processes their owners";
  const auto own = platform::current_exe();
  ASSERT_TRUE(own.has_value());
  struct Case {
    const char* name;
    std::vector<uint32_t> servers;
    const char* seat0;  // the seat0 session: "<uid> <user> <type>"
    std::string active;
    std::optional<uint32_t> expected;  // none: "Multiple --server processes …"
  } cases[] = {
      {"one server", {1000}, "120 gdm wayland", "120", 1000},
      {"root and a user on a Wayland login screen", {0, 1000}, "120 gdm wayland", "120", 0},
      {"root and a user on an X11 login screen", {0, 1000}, "120 gdm x11", "120", std::nullopt},
      {"root and the active user on the desktop", {0, 1000}, "1000 alice wayland", "1000", 1000},
      {"two users, neither active", {1000, 1001}, "1002 carol x11", "1002", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_test::ProcTree proc;
    std::filesystem::create_directories(proc.root() + "/self");
    std::filesystem::create_symlink(*own, proc.root() + "/self/exe");
    unsigned pid = 900000;
    for (uint32_t uid : c.servers) {
      proc.add(++pid, std::string("pellamtarnovel\0--server\0", 24), "");
      const std::string dir = proc.root() + "/" + std::to_string(pid);
      std::filesystem::create_symlink(*own, dir + "/exe");
      ASSERT_EQ(::chown(dir.c_str(), uid, uid), 0);
    }
    platform_test::FakeRunner runner;
    std::istringstream seat(c.seat0);
    std::string uid, user, type;
    seat >> uid >> user >> type;
    runner.outputs["loginctl"] = "SESSION  UID USER  SEAT  TTY\n     c1 " + uid + " " + user + " seat0 tty1\n\n1 sessions listed.\n";
    runner.outputs["loginctl show-session -p State -p Type c1"] = "Type=" + type + "\nState=active\n";
    runner.outputs["loginctl show-session -p State c1"] = "State=active\n";
    runner.outputs["loginctl show-session -p Type c1"] = "Type=" + type + "\n";
    ipc::ipc_auth::set_active_uid_text_source([&] { return c.active; });
    const auto found = ipc::find_server_process_uid();
    ipc::ipc_auth::set_active_uid_text_source({});
    if (c.expected) {
      ASSERT_TRUE(found.has_value()) << found.error().message;
      EXPECT_EQ(*found, *c.expected);
    } else {
      ASSERT_FALSE(found.has_value()) << *found;
      EXPECT_EQ(found.error().message, "Multiple --server processes found for user main IPC");
    }
  }
}

}  // namespace
