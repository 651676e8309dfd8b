// The viewer's side of file transfer against a peer played by the test over a
// loopback stream: downloads, a resumed download, refused listings and an upload.

#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs/block.h"
#include "client/io_loop/io_loop.h"
#include "message.pb.h"
#include "stream_pair.h"
#include "temp_home.h"
#include "pellam_viewer/handlers.h"
#include "wyq_common/version.h"

namespace {

using client::io_loop::IoLoop;
using client::io_loop::PeerConnection;
using client::session::Session;
using Json = nlohmann::json;
namespace cmd = client::cmd;
namespace fs = std::filesystem;

constexpr size_t kBlock = 131072;
constexpr uint64_t kModified = 1700000000;

struct Recorder {
  std::mutex mu;
  std::vector<Json> events;
  pellam_viewer::EventSink sink() {
    return [this](const Json& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
  }
  std::optional<Json> find(const std::string& ev, int32_t job) {
    std::lock_guard lock(mu);
    for (const auto& e : events)
      if (e.value("ev", "") == ev && e.value("job", -1) == job) return e;
    return std::nullopt;
  }
};

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

struct Far {
  wyq_common::Stream& stream;
  asio::awaitable<std::optional<wyq::Message>> next() {
    auto item = co_await stream.next();
    if (!item || !*item) co_return std::nullopt;
    wyq::Message m;
    EXPECT_TRUE(m.ParseFromArray((*item)->data(), static_cast<int>((*item)->size())));
    co_return m;
  }
  // The next file message of the loop; others (status, chat) are passed over.
  asio::awaitable<wyq::Message> next_file() {
    while (auto m = co_await next()) {
      if (m->has_file_action() || m->has_file_response()) co_return *m;
    }
    ADD_FAILURE() << "stream ended before a file message";
    co_return wyq::Message{};
  }
  asio::awaitable<void> send(const wyq::Message& m) {
    auto bytes = m.SerializeAsString();
    (void)co_await stream.send_raw(wyq_common::Bytes(bytes.begin(), bytes.end()));
  }
  asio::awaitable<void> send_dir(int32_t id, const std::string& path,
                                 const std::vector<std::pair<std::string, uint64_t>>& files) {
    wyq::Message m;
    auto* dir = m.mutable_file_response()->mutable_dir();
    dir->set_id(id);
    dir->set_path(path);
    for (const auto& [name, size] : files) {
      auto* e = dir->add_entries();
      e->set_name(name);
      e->set_size(size);
      e->set_modified_time(kModified);
    }
    co_await send(m);
  }
  asio::awaitable<void> send_digest(int32_t id, int32_t file_num, uint64_t size) {
    wyq::Message m;
    auto* d = m.mutable_file_response()->mutable_digest();
    d->set_id(id);
    d->set_file_num(file_num);
    d->set_file_size(size);
    d->set_last_modified(kModified);
    d->set_is_resume(true);
    co_await send(m);
  }
  // The file's bytes from `from` in blocks, then the empty block that ends it.
  asio::awaitable<void> send_blocks(int32_t id, int32_t file_num, const std::string& data, size_t from = 0,
                                    size_t to = std::string::npos) {
    to = std::min(to, data.size());
    for (size_t at = from; at < to; at += kBlock) {
      wyq::Message m;
      auto* b = m.mutable_file_response()->mutable_block();
      b->set_id(id);
      b->set_file_num(file_num);
      b->set_data(data.substr(at, std::min(kBlock, to - at)));
      co_await send(m);
    }
    if (to == data.size()) {
      wyq::Message m;
      auto* b = m.mutable_file_response()->mutable_block();
      b->set_id(id);
      b->set_file_num(file_num);
      co_await send(m);
    }
  }
  asio::awaitable<void> send_done(int32_t id, int32_t file_num) {
    wyq::Message m;
    m.mutable_file_response()->mutable_done()->set_id(id);
    m.mutable_file_response()->mutable_done()->set_file_num(file_num);
    co_await send(m);
  }
};

asio::awaitable<void> pause_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// Waits (up to 10 s) until `ready` holds.
asio::awaitable<bool> wait_for(std::function<bool()> ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) co_return true;
    co_await pause_ms(10);
  }
  co_return ready();
}

// One round on a loopback stream with the file panel's handler; `far` plays the peer,
// then the round is closed.
struct FileRound {
  asio::io_context ctx;
  Recorder rec;
  Session session;
  std::shared_ptr<IoLoop> loop;

  explicit FileRound(std::string_view version = "1.4.2")
      : session(Session::create(std::make_shared<pellam_viewer::ViewerFilesHandler>(rec.sink()),
                                "127.0.0.1:1", client::ConnType::DefaultConn, std::nullopt, std::nullopt,
                                std::nullopt)),
        loop(std::make_shared<IoLoop>(session)) {
    const int64_t v = wyq_common::version_to_number(version);
    session.config()->write([&](client::SessionConfig& c) {
      c.version = v;
      return 0;
    });
  }

  void run(std::function<asio::awaitable<void>(Far&)> far) {
    const uint32_t round = session.round().begin();
    auto [near, far_stream] = test::stream_pair(ctx);
    auto far_end = std::make_shared<wyq_common::Stream>(std::move(far_stream));
    int done = 0;
    auto finished = [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      if (++done == 2) ctx.stop();
    };
    asio::co_spawn(ctx, loop->run_established(PeerConnection{std::move(near), true}, round), finished);
    asio::co_spawn(
        ctx,
        [&, far_end]() -> asio::awaitable<void> {
          Far f{*far_end};
          co_await far(f);
          session.send(cmd::Close{});
          while (auto m = co_await f.next()) {
            if (m->has_misc() && m->misc().has_close_reason()) co_return;
          }
        },
        finished);
    ctx.run();
  }
};

cmd::SendFiles download(int32_t id, std::string remote, const fs::path& to) {
  cmd::SendFiles c;
  c.id = id;
  c.path = std::move(remote);
  c.to = to.string();
  c.is_remote = true;
  return c;
}

class ViewerFiles : public test::TempHome {};

TEST_F(ViewerFiles, DownloadOfATreeArrivesWhole) {
  const std::vector<std::pair<std::string, std::string>> tree = {
      {"a.txt", "hello"}, {"sub/b.bin", random_bytes(300000, 1)}, {"empty.txt", ""}};
  const fs::path to = home() / "dl";
  FileRound r;
  r.run([&](Far& far) -> asio::awaitable<void> {
    r.session.send(download(1, "/remote/tree", to));
    cmd::CreateDir mk;
    mk.id = 9;
    mk.path = (to / "emptydir").string();
    r.session.send(mk);
    auto send = co_await far.next_file();
    EXPECT_EQ(send.file_action().send().path(), "/remote/tree");
    std::vector<std::pair<std::string, uint64_t>> list;
    for (const auto& [name, data] : tree) list.emplace_back(name, data.size());
    co_await far.send_dir(1, "/remote/tree", list);
    for (int32_t i = 0; i < static_cast<int32_t>(tree.size()); ++i) {
      co_await far.send_digest(1, i, tree[i].second.size());
      auto confirm = co_await far.next_file();
      EXPECT_TRUE(confirm.file_action().has_send_confirm());
      EXPECT_EQ(confirm.file_action().send_confirm().file_num(), i);
      EXPECT_EQ(confirm.file_action().send_confirm().offset_blk(), 0u);
      co_await far.send_blocks(1, i, tree[i].second);
    }
    co_await far.send_done(1, static_cast<int32_t>(tree.size()) - 1);
    { const bool waited = co_await wait_for([&] { return r.rec.find("fs_done", 1).has_value(); }); EXPECT_TRUE(waited); }
  });
  EXPECT_TRUE(r.rec.find("fs_done", 9).has_value());
  EXPECT_FALSE(r.rec.find("fs_error", 1).has_value());
  for (const auto& [name, data] : tree) {
    EXPECT_EQ(read(to / name), data) << name;
    struct stat st{};
    ASSERT_EQ(::stat((to / name).c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_mtime), kModified) << name;
  }
  EXPECT_TRUE(fs::is_directory(to / "emptydir"));
  EXPECT_TRUE(fs::is_empty(to / "emptydir"));
  for (const auto& e : fs::recursive_directory_iterator(to)) {
    EXPECT_EQ(e.path().string().find(".download"), std::string::npos) << e.path();
    EXPECT_EQ(e.path().string().find(".digest"), std::string::npos) << e.path();
  }
}

TEST_F(ViewerFiles, InterruptedDownloadResumesFromTheHeldBytes) {
  const std::string data = random_bytes(300000, 2);
  const fs::path to = home() / "dl";
  // Named: a braced list inside a co_await expression trips the compiler.
  const std::vector<std::pair<std::string, uint64_t>> big = {{"big.bin", data.size()}};
  {
    FileRound first;
    first.run([&](Far& far) -> asio::awaitable<void> {
      first.session.send(download(2, "/remote/d", to));
      (void)co_await far.next_file();
      co_await far.send_dir(2, "/remote/d", big);
      co_await far.send_digest(2, 0, data.size());
      (void)co_await far.next_file();
      co_await far.send_blocks(2, 0, data, 0, kBlock);
      const bool waited = co_await wait_for([&] {
        std::error_code ec;
        return fs::file_size(to / "big.bin.download", ec) == kBlock;
      });
      EXPECT_TRUE(waited);
    });
  }
  ASSERT_FALSE(fs::exists(to / "big.bin"));
  FileRound second;
  uint32_t offset = 0;
  second.run([&](Far& far) -> asio::awaitable<void> {
    cmd::AddJob saved;
    static_cast<cmd::SendFiles&>(saved) = download(2, "/remote/d", to);
    second.session.send(saved);
    second.session.send(cmd::ResumeJob{2, true});
    auto send = co_await far.next_file();
    EXPECT_EQ(send.file_action().send().id(), 2);
    co_await far.send_dir(2, "/remote/d", big);
    co_await far.send_digest(2, 0, data.size());
    auto confirm = co_await far.next_file();
    offset = confirm.file_action().send_confirm().offset_blk();
    co_await far.send_blocks(2, 0, data, offset);
    co_await far.send_done(2, 0);
    { const bool waited = co_await wait_for([&] { return second.rec.find("fs_done", 2).has_value(); }); EXPECT_TRUE(waited); }
  });
  EXPECT_EQ(offset, kBlock);
  EXPECT_EQ(read(to / "big.bin"), data);
  EXPECT_FALSE(fs::exists(to / "big.bin.download"));
  EXPECT_FALSE(fs::exists(to / "big.bin.digest"));
}

// Listings that would write outside the target: refused, cancelled with the peer,
// reported, and nothing written.
TEST_F(ViewerFiles, UnsafeListingsAreRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& to, const fs::path& outside)> plant;
    std::string entry;
  };
  const std::vector<Case> cases = {
      {"parent", [](const fs::path&, const fs::path&) {}, "../x"},
      {"dir link", [](const fs::path& to, const fs::path& outside) { fs::create_directory_symlink(outside, to / "link"); },
       "link/x"},
      {"file link",
       [](const fs::path& to, const fs::path& outside) { fs::create_symlink(outside / "x", to / "x"); }, "x"},
  };
  int32_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path to = home() / ("dl" + std::to_string(id)) / "in";
    const fs::path outside = home() / ("dl" + std::to_string(id)) / "outside";
    fs::create_directories(to);
    fs::create_directories(outside);
    c.plant(to, outside);
    FileRound r;
    bool cancelled = false;
    r.run([&](Far& far) -> asio::awaitable<void> {
      r.session.send(download(id, "/remote/d", to));
      (void)co_await far.next_file();
      const std::vector<std::pair<std::string, uint64_t>> listing = {{"ok.txt", 2}, {c.entry, 4}};
      co_await far.send_dir(id, "/remote/d", listing);
      auto cancel = co_await far.next_file();
      cancelled = cancel.file_action().has_cancel() && cancel.file_action().cancel().id() == id;
      // Blocks after the refusal find no job.
      co_await far.send_blocks(id, 1, "evil");
      co_await far.send_blocks(id, 0, "ok");
      co_await far.send_done(id, 1);
      { const bool waited = co_await wait_for([&] { return r.rec.find("fs_done", id).has_value(); }); EXPECT_TRUE(waited); }
    });
    EXPECT_TRUE(cancelled);
    auto err = r.rec.find("fs_error", id);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->value("err", "").rfind("Rejected unsafe file list from remote peer for job " + std::to_string(id) +
                                              ": ",
                                          0),
              0u)
        << err->dump();
    EXPECT_FALSE(fs::exists(outside / "x"));
    EXPECT_FALSE(fs::exists(to.parent_path() / "x"));
    EXPECT_FALSE(fs::exists(to / "ok.txt"));
    ++id;
  }
}

TEST_F(ViewerFiles, UploadReachesThePeerWhole) {
  const fs::path from = home() / "up";
  const std::map<std::string, std::string> tree = {
      {"x.txt", "hello"}, {"d/y.bin", random_bytes(200000, 3)}, {"e.txt", ""}};
  for (const auto& [name, data] : tree) write(from / name, data);
  FileRound r;
  std::map<std::string, std::string> received;
  bool done_seen = false;
  r.run([&](Far& far) -> asio::awaitable<void> {
    cmd::SendFiles up;
    up.id = 5;
    up.path = from.string();
    up.to = "/remote/up";
    r.session.send(up);
    auto first = co_await far.next_file();
    EXPECT_TRUE(first.file_action().has_receive());
    const auto& rq = first.file_action().receive();
    EXPECT_EQ(rq.path(), "/remote/up");
    std::vector<std::string> names;
    for (const auto& f : rq.files()) names.push_back(f.name());
    EXPECT_EQ(names.size(), tree.size());
    while (true) {
      auto m = co_await far.next_file();
      if (!m.has_file_response()) continue;
      const auto& resp = m.file_response();
      if (resp.has_digest()) {
        wyq::Message c;
        auto* sc = c.mutable_file_action()->mutable_send_confirm();
        sc->set_id(5);
        sc->set_file_num(resp.digest().file_num());
        sc->set_offset_blk(0);
        co_await far.send(c);
      } else if (resp.has_block()) {
        const auto& b = resp.block();
        EXPECT_LT(b.file_num(), static_cast<int32_t>(names.size()));
        std::string content = b.data();
        if (b.compressed()) {
          auto out = base::fs::expand_block(
              std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
          EXPECT_TRUE(out.has_value());
          content = out ? std::string(out->begin(), out->end()) : std::string();
        }
        received[names[static_cast<size_t>(b.file_num())]] += content;
      } else if (resp.has_done()) {
        done_seen = true;
        break;
      } else {
        ADD_FAILURE() << m.DebugString();
        break;
      }
    }
    // The peer's confirmation that the job is stored ends it for the file panel.
    co_await far.send_done(5, static_cast<int32_t>(names.size()) - 1);
    { const bool waited = co_await wait_for([&] { return r.rec.find("fs_done", 5).has_value(); }); EXPECT_TRUE(waited); }
  });
  EXPECT_TRUE(done_seen);
  EXPECT_TRUE(r.rec.find("fs_job", 5).has_value());
  for (const auto& [name, data] : tree) {
    ASSERT_TRUE(received.contains(name)) << name;
    EXPECT_EQ(received[name], data) << name;
  }
}

// A print job is held in memory and shows nothing; one that grows past the cap is
// cancelled with the peer, and neither writes a file.
TEST_F(ViewerFiles, PrintJobsStayInMemoryUpToTheCap) {
  const std::string small = random_bytes(1 << 20, 4);
  const std::string big = random_bytes((64u << 20) + kBlock, 5);
  FileRound r;
  bool small_cancelled = true;
  bool big_cancelled = false;
  r.run([&](Far& far) -> asio::awaitable<void> {
    for (int32_t id : {20, 21}) {
      cmd::SendFiles print;
      print.id = id;
      print.job_type = 1;
      print.path = "job";
      print.is_remote = true;
      r.session.send(print);
      auto send = co_await far.next_file();
      EXPECT_EQ(send.file_action().send().file_type(), wyq::FileTransferSendRequest::Printer);
    }
    co_await far.send_blocks(20, 0, small);
    co_await far.send_done(20, 0);
    co_await far.send_blocks(21, 0, big);
    // The first file message after the blocks: the cancel of the job past the cap, none for the other.
    auto cancel = co_await far.next_file();
    small_cancelled = cancel.file_action().has_cancel() && cancel.file_action().cancel().id() == 20;
    big_cancelled = cancel.file_action().has_cancel() && cancel.file_action().cancel().id() == 21;
  });
  EXPECT_FALSE(small_cancelled);
  EXPECT_TRUE(big_cancelled);
  std::lock_guard lock(r.rec.mu);
  for (const auto& e : r.rec.events) EXPECT_NE(e.value("ev", "").rfind("fs_", 0), 0u) << e.dump();
  for (const auto& e : fs::recursive_directory_iterator(home()))
    EXPECT_FALSE(e.is_regular_file() && e.file_size() >= small.size()) << e.path();
}

}  // namespace
