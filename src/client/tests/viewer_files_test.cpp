// The built viewer as a file-transfer session against the built server in a box:
// a tree downloaded whole, a download resumed after the viewer was killed half-way
// and links planted in the target that are not followed. The viewer and the server
// get a private /tmp each (mount namespaces), so these need root.

#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rendezvous_test_server.h"
#include "server_box.h"
#include "viewer_box.h"
#include "vp9_stream.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using test::ev_of;
using test::is_job_end;
using test::read_text;
using test::same_bytes;
using test::write_random;
using test::write_text;

// Drives a viewer process with JSON commands against a running server and judges the result by the
// events, the logs and the files left on disk. SetUp configures and starts the server; a test then
// lays out files from outside through remote() and local(), while its commands name the same
// places as /tmp/home. viewer() hands back a viewer that has been given time to connect, and the
// job's end event has to be awaited before files are compared. The scratch directory belongs to
// the fixture, so what one viewer leaves behind is there for the next. The password is shared by
// SetUp and viewer().
constexpr const char* kPassword = "Files-Pass-4qk";

// The files and directories that `copy` lacks or holds differently from `original`;
// empty when all match.
std::string tree_difference(const fs::path& original, const fs::path& copy) {
  std::string out;
  // Only the original is walked, so extra files in the copy are not reported.
  for (const auto& e : fs::recursive_directory_iterator(original)) {
    const fs::path rel = fs::relative(e.path(), original);
    const fs::path there = copy / rel;
    if (e.is_directory()) {
      // symlink_status does not follow links, so a link to a proper directory still counts as
      // missing.
      if (!fs::is_directory(fs::symlink_status(there))) out += "no directory " + rel.string() + "; ";
      continue;
    }
    // The type is tested first, so the bytes are compared only when a regular file is there.
    if (!fs::is_regular_file(fs::symlink_status(there)) || !same_bytes(e.path(), there)) {
      out += "differs " + rel.string() + "; ";
    }
  }
  return out;
}

// The SHA-256 of a file's bytes in hex; empty when it cannot be read.
std::string sha256_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::vector<char> buf(1 << 16);
  // The last short block makes read() fail, but gcount() still tells how much came: 70000 bytes
  // arrive as 65536 and then 4464. The loop ends when a read brings nothing.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(buf.data()),
                              static_cast<size_t>(in.gcount()));
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, out);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : out) {
    // High half first, so the byte 0x2f becomes "2f".
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

// is_remote picks the side on which the directory is made: true for the server, false for the
// viewer's own disk.
Json make_dir(int id, const std::string& path, bool is_remote) {
  return {{"cmd", "create_dir"}, {"id", id}, {"path", path}, {"is_remote", is_remote}};
}

Json download(int id, const std::string& from, const std::string& to) {
  return {{"cmd", "send_files"}, {"id", id}, {"path", from}, {"to", to}, {"is_remote", true}};
}

// A server as an ordinary user (it reads the files itself) with a password, and
// the viewer's HOME, kept over the viewers of one test.
class FileSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so box_ may stay null here.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the viewer and the server get a private /tmp each";
    const auto user = test::login_user();
    if (!user) GTEST_SKIP() << "no ordinary user with a login shell";
    box_ = std::make_unique<test::ServerBox>(*user);
    // A fatal failure inside the helper returns only from the helper; the wrapper stops SetUp as
    // well.
    ASSERT_NO_FATAL_FAILURE(test::ready_for_files(*box_, *user, local_.path));
    box_->seed_device("123456789");
    // Options and password are in place before the server starts. The held port is the one
    // viewer() connects to directly.
    box_->set_options({{"custom-rendezvous-server", rv_.host()},
                       {"key", rv_.key()},
                       {"direct-server", "Y"},
                       {"direct-access-port", std::to_string(port_.port())}});
    const auto [status, out] = box_->run_installed({"--password", kPassword});
    ASSERT_EQ(status, 0) << out;
    box_->start();
    // Without this wait the viewer could try to connect before the port is open.
    ASSERT_TRUE(box_->wait_log("Direct server listening on", 20s)) << box_->log_text();
  }
  // The server's HOME from here; inside both boxes it is /tmp/home.
  fs::path remote() const { return box_->priv() / "home"; }
  // The viewer's side of the same mapping: /tmp/home/got as a local path in a command is local() /
  // "got" here.
  fs::path local() const { return local_.path / "home"; }

  std::unique_ptr<test::Viewer> viewer() {
    test::Viewer::Setup setup;
    setup.share = local_.path;
    setup.files = true;
    auto v = std::make_unique<test::Viewer>("127.0.0.1:" + std::to_string(port_.port()), kPassword, setup);
    // An EXPECT, because ASSERT cannot be used in a function that returns a value; the viewer is
    // returned even if the peer did not show up in time.
    EXPECT_FALSE(v->wait_event("fs_peer", 30s).is_null()) << v->seen_text() << box_->log_text();
    return v;
  }

  test::RendezvousTestServer rv_;
  std::unique_ptr<test::ServerBox> box_;
  test::HeldTcpPort port_;
  test::ScratchDir local_;
};

TEST_F(FileSession, ATreeWithEmptyPiecesAndALargeFileDownloadsWhole) {
  const fs::path tree = remote() / "tree";
  fs::create_directories(tree / "empty_dir");
  write_text(tree / "empty.bin", "");
  write_text(tree / "sub/note.txt", "a note\n");
  // 200 << 20 is 209715200 bytes.
  write_random(tree / "sub/big.bin", size_t{200} << 20, 1);

  auto v = viewer();
  v->send(download(1, "/tmp/home/tree", "/tmp/home/got"));
  const Json end = v->wait_for([](const Json& e) { return is_job_end(e, 1); }, 60s);
  ASSERT_EQ(ev_of(end), "fs_done") << v->seen_text() << v->log_text();
  // An empty directory is no part of a job's file list: the file panel makes it, as here.
  v->send(make_dir(11, "/tmp/home/got/empty_dir", false));
  ASSERT_EQ(ev_of(v->wait_for([](const Json& e) { return is_job_end(e, 11); }, 20s)), "fs_done") << v->seen_text();
  // Compared only after the empty directory was made, or it would be listed as missing.
  EXPECT_EQ(tree_difference(tree, local() / "got"), "");
  bool listed = false;
  // The announced total must be 209715207: the big file, the 7 bytes of the note and nothing for
  // the empty file.
  for (const auto& e : v->seen())
    listed |= e.value("ev", "") == "fs_job" && e.value("total", uint64_t{0}) == (uint64_t{200} << 20) + 7;
  EXPECT_TRUE(listed) << v->seen_text();
  v->send({{"cmd", "close"}});
  EXPECT_EQ(v->wait(10s), 0) << v->seen_text();
}

TEST_F(FileSession, ATreeUploadsWhole) {
  const fs::path tree = local() / "up_src";
  fs::create_directories(tree / "empty_dir");
  write_text(tree / "empty.bin", "");
  write_random(tree / "sub/mid.bin", size_t{20} << 20, 3);

  auto v = viewer();
  // With is_remote false the path is read on the viewer's side and the target lies on the server.
  v->send({{"cmd", "send_files"}, {"id", 4}, {"path", "/tmp/home/up_src"}, {"to", "/tmp/home/up"}, {"is_remote", false}});
  const Json end = v->wait_for([](const Json& e) { return is_job_end(e, 4); }, 60s);
  ASSERT_EQ(ev_of(end), "fs_done") << v->seen_text() << box_->log_text()
                                    << read_text(remote() / ".local/share/logs/PellamTarnovel/cm/pellamtarnovel_rCURRENT.log");
  // Made on the server this time, since that is where the copy lies.
  v->send(make_dir(12, "/tmp/home/up/empty_dir", true));
  ASSERT_EQ(ev_of(v->wait_for([](const Json& e) { return is_job_end(e, 12); }, 20s)), "fs_done") << v->seen_text();
  EXPECT_EQ(tree_difference(tree, remote() / "up"), "");
  v->send({{"cmd", "close"}});
  EXPECT_EQ(v->wait(10s), 0) << v->seen_text();
}

// The file panel's own actions, as the window's `viewer_files` reads them.
TEST_F(FileSession, ThePanelsUploadAndDownloadArriveWholeAndAPeerNameOfDotDotIsRefused) {
  write_random(local() / "up.bin", size_t{3} << 20, 7);
  write_random(remote() / "offer/down.bin", size_t{3} << 20, 8);
  fs::create_directories(local() / "got");

  auto v = viewer();
  // These messages use "t" and "job" where the others use "cmd" and "id", but end in the same
  // events. The target is a folder, and the file keeps its own name in it: /tmp/home/up.bin.
  v->send({{"t", "upload"}, {"job", 21}, {"path", "/tmp/home/up.bin"}, {"to", "/tmp/home/"}});
  ASSERT_EQ(ev_of(v->wait_for([](const Json& e) { return is_job_end(e, 21); }, 30s)), "fs_done") << v->seen_text();
  v->send({{"t", "download"}, {"job", 22}, {"path", "/tmp/home/offer/down.bin"}, {"to", "/tmp/home/got"}});
  ASSERT_EQ(ev_of(v->wait_for([](const Json& e) { return is_job_end(e, 22); }, 30s)), "fs_done") << v->seen_text();
  EXPECT_EQ(sha256_of(remote() / "up.bin"), sha256_of(local() / "up.bin"));
  EXPECT_EQ(sha256_of(local() / "got/down.bin"), sha256_of(remote() / "offer/down.bin"));

  // A name the peer lists as ".." would make the target the chosen folder's parent.
  v->send({{"t", "download"}, {"job", 23}, {"path", "/tmp/home/offer/.."}, {"to", "/tmp/home/got"}});
  const Json refused = v->wait_for([](const Json& e) { return is_job_end(e, 23); }, 10s);
  EXPECT_EQ(ev_of(refused), "fs_error") << v->seen_text();
  // The exact Italian text is compared, so rewording the message breaks this line.
  EXPECT_EQ(refused.value("err", ""), "Nome di file non valido: \"..\"");
  // Had the name been joined to the target, /tmp/home/got/.. would be /tmp/home, and down.bin
  // would have landed there.
  EXPECT_FALSE(fs::exists(local() / "down.bin"));
  v->send({{"cmd", "close"}});
  EXPECT_EQ(v->wait(10s), 0) << v->seen_text();
}

TEST_F(FileSession, AKilledDownloadGoesOnFromItsPartialCopy) {
  // 167772160 bytes, meant to leave time for the kill before the copy is done.
  const size_t size = size_t{160} << 20;
  write_random(remote() / "r/big.bin", size, 2);
  // While a file is being received its data sits under the final name plus ".download".
  const fs::path partial = local() / "got/big.bin.download";
  {
    auto v = viewer();
    v->send(download(2, "/tmp/home/r", "/tmp/home/got"));
    // Killed as soon as the copy has begun: nothing of the viewer tidies up.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::error_code ec;
    // On an error file_size returns the largest value, which is also above 0, so the error code
    // has to be checked too. It is read after the call that sets it.
    while (std::chrono::steady_clock::now() < deadline && !(fs::file_size(partial, ec) > 0 && !ec))
      std::this_thread::sleep_for(2ms);
    ASSERT_EQ(::kill(v->pid(), SIGKILL), 0);
    // A death by signal is reported as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(v->wait(10s), 128 + SIGKILL);
  }
  std::error_code ec;
  // Measured after the first viewer is gone, so the size no longer changes.
  const uintmax_t held = fs::file_size(partial, ec);
  ASSERT_FALSE(ec) << "no partial copy";
  ASSERT_GT(held, 0u);
  ASSERT_LT(held, size) << "the copy was done before the viewer was killed";

  auto v = viewer();
  Json job = download(2, "/tmp/home/r", "/tmp/home/got");
  // add_job registers the job without the plain start of send_files; resume_job then sets it going
  // under the same id.
  job["cmd"] = "add_job";
  v->send(job);
  v->send({{"cmd", "resume_job"}, {"id", 2}, {"is_remote", true}});
  const Json end = v->wait_for([](const Json& e) { return is_job_end(e, 2); }, 60s);
  ASSERT_EQ(ev_of(end), "fs_done") << v->seen_text() << v->log_text();
  EXPECT_TRUE(same_bytes(remote() / "r/big.bin", local() / "got/big.bin"));
  EXPECT_FALSE(fs::exists(partial));
  const std::string log = v->log_text();
  // Equal bytes alone would not prove a resume, as a copy begun anew ends the same; the log line
  // shows the offset.
  const auto at = log.find("id: 2, file_num: 0, resumed at offset ");
  ASSERT_NE(at, std::string::npos) << log;
  // 38 is the length of the text searched for, so the number starts right behind it; stoull stops
  // at the first character that is not a digit. Changing that text means changing the 38.
  EXPECT_GT(std::stoull(log.substr(at + 38)), 0u) << log.substr(at, 80);
  v->send({{"cmd", "close"}});
  EXPECT_EQ(v->wait(10s), 0) << v->seen_text();
}

TEST_F(FileSession, LinksPlantedInTheTargetAreNotFollowed) {
  write_text(remote() / "t/x.txt", "from the peer\n");
  write_text(remote() / "t/sub/y.txt", "also from the peer\n");
  const fs::path outside = local() / "outside";
  write_text(outside / "x.txt", "mine\n");
  fs::create_directories(local() / "got");
  // Two ways out of the target: a link in place of the file x.txt, and a link in place of the
  // directory that y.txt would go into.
  fs::create_symlink(outside / "x.txt", local() / "got/x.txt");
  fs::create_directory_symlink(outside, local() / "got/sub");

  auto v = viewer();
  v->send(download(3, "/tmp/home/t", "/tmp/home/got"));
  const Json end = v->wait_for([](const Json& e) { return is_job_end(e, 3); }, 30s);
  ASSERT_FALSE(end.is_null()) << v->seen_text() << v->log_text();
  const std::string refusal = "Rejected unsafe file list from remote peer for job 3: ";
  // rfind with position 0 looks only at the start, so this tests that the error begins with the
  // refusal; the reason after it is left open.
  EXPECT_EQ(end.value("err", "").rfind(refusal, 0), 0u) << end.dump();
  EXPECT_NE(v->log_text().find(refusal), std::string::npos) << v->log_text();
  EXPECT_EQ(read_text(outside / "x.txt"), "mine\n");
  // Through the linked directory y.txt would have appeared here, and a partial copy made beside
  // the link's target would be x.txt.download.
  EXPECT_FALSE(fs::exists(outside / "y.txt"));
  EXPECT_FALSE(fs::exists(outside / "x.txt.download"));
  v->send({{"cmd", "close"}});
  EXPECT_EQ(v->wait(10s), 0) << v->seen_text();
}

}  // namespace
