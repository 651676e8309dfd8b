// The built `--server` against a hostile controlling peer that knows the password
// or keeps guessing it: expanding clipboard items, a flood of refused logins, an
// oversized frame after login, and wrong logins that must not reach the
// connection manager, another local user squatting the socket directory, and
// uploads that fail. The peer is the independent test fixture.
//
// The server runs in its own box (HOME and /tmp), so these tests need root.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.h"
#include "incoming/peer_limits.h"
#include "rendezvous_test_server.h"
#include "sanitizer.h"
#include "server_box.h"
#include "temp_home.h"
#include "test_peer.h"
#include "wall_clock.h"
#include "wyq_common/base64.h"
#include "wyq_common/compress/compress.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;
using test::RendezvousTestServer;
using test::ServerBox;
using test::TestPeer;
using Json = nlohmann::json;
namespace fs = std::filesystem;

using test_support::kUnderAddressSanitizer;

constexpr const char* kPassword = "Siege-Pass-4rk";

// A field of /proc/<pid>/status in kB ("VmHWM", "VmRSS") or as a count ("Threads").
long proc_status(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

long open_files(pid_t pid) {
  long n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

std::string loopback(int n) { return "127.0.0." + std::to_string(n); }

// Idle sockets holding the server's table of connections that have not logged in:
// `sockets` from each of `addresses` loopback addresses from `first` on, each
// connecting again `delay` after the server drops it. They never answer.
class IdleFlood {
 public:
  IdleFlood(int port, int first, int addresses, int sockets, std::chrono::milliseconds delay) {
    for (int a = 0; a < addresses; ++a) {
      threads_.emplace_back([=, this] { hold(port, loopback(first + a), sockets, delay); });
    }
  }
  ~IdleFlood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  size_t connects() const { return connects_; }

 private:
  void hold(int port, const std::string& from, int sockets, std::chrono::milliseconds delay) {
    struct Slot {
      int fd = -1;
      std::chrono::steady_clock::time_point again{};
    };
    std::vector<Slot> slots(static_cast<size_t>(sockets));
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      std::vector<pollfd> polled;
      for (auto& s : slots) {
        if (s.fd < 0 && now >= s.again) s.fd = open_one(port, from);
        if (s.fd >= 0) polled.push_back({s.fd, POLLIN, 0});
      }
      if (polled.empty() || ::poll(polled.data(), polled.size(), 20) <= 0) {
        if (polled.empty()) std::this_thread::sleep_for(5ms);
        continue;
      }
      for (auto& s : slots) {
        const auto it = std::find_if(polled.begin(), polled.end(), [&](const pollfd& p) { return p.fd == s.fd; });
        if (it == polled.end() || !(it->revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        if (::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;  // its greeting: left unanswered
        ::close(s.fd);
        s.fd = -1;
        s.again = std::chrono::steady_clock::now() + delay;
      }
    }
    for (auto& s : slots) {
      if (s.fd >= 0) ::close(s.fd);
    }
  }
  int open_one(int port, const std::string& from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    ++connects_;
    return fd;
  }

  std::atomic<bool> stop_{false};
  std::atomic<size_t> connects_{0};
  std::vector<std::thread> threads_;
};

class ServerUnderAttack : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the server gets a private /tmp in a mount namespace";
    api_ = std::make_unique<test::ApiServer>(home());
    for (const char* path : {"/api/audit/conn", "/api/audit/alarm", "/api/audit/file"}) api_->answer(path, 200, "");
  }

  // Registered with `rv` (the fixture's own rendezvous server when none is given).
  void start(std::map<std::string, std::string> options = {}, const RendezvousTestServer* rv = nullptr) {
    if (!rv) rv = &rv_;
    port_ = test::HeldTcpPort();
    box_->seed_device("123456789");
    options.insert({{"custom-rendezvous-server", rv->host()},
                    {"key", rv->key()},
                    {"api-server", api_->base()},
                    {"direct-server", "Y"},
                    {"direct-access-port", std::to_string(port_.port())}});
    box_->set_options(options);
    const auto [status, out] = box_->run_installed({"--password", kPassword});
    ASSERT_EQ(status, 0) << out;
    box_->start();
    ASSERT_TRUE(box_->wait_log("Direct server listening on")) << box_->log_text();
  }

  // Connected, handshaken and challenged: ready for a LoginRequest.
  void ready(TestPeer& peer, const std::string& name, const std::string& source = "127.0.0.1") {
    const Json c = peer.connect("127.0.0.1", port_.port(),
                                {{"source", source}, {"device_config", box_->config_file().string()}}, name);
    ASSERT_EQ(c["ev"], "connected") << name << ": " << c.dump();
    peer.call({{"cmd", "auto_test_delay"}, {"on", true}, {"peer", name}});
    ASSERT_EQ(peer.handshake(1, "sealed", name).value("secured", false), true) << name << box_->log_text();
    ASSERT_EQ(peer.expect("hash", 5, name)["ev"], "msg") << name << box_->log_text();
  }

  void logged_in(TestPeer& peer, const std::string& name, Json fields = Json::object()) {
    ASSERT_NO_FATAL_FAILURE(ready(peer, name));
    fields["password"] = kPassword;
    peer.login(fields, name);
    ASSERT_TRUE(peer.expect_peer_info(name, 10)) << box_->log_text();
  }

  // Of 24 logins from addresses of their own, how many got in while `flood` holds
  // the table. Each connects and finishes its handshake, then, as a person typing
  // the password would, sends its login three seconds later.
  int logins_through(IdleFlood& flood) {
    std::this_thread::sleep_for(1s);  // the flood has filled the table
    TestPeer peer;
    std::vector<bool> ready(24, false);
    for (size_t i = 0; i < ready.size(); ++i) {
      const std::string name = "legit" + std::to_string(i);
      const Json c = peer.connect("127.0.0.1", port_.port(),
                                  {{"source", loopback(200 + static_cast<int>(i))},
                                   {"device_config", box_->config_file().string()}},
                                  name);
      ready[i] = c["ev"] == "connected" && peer.handshake(1, "sealed", name).value("secured", false) &&
                 peer.expect("hash", 5, name)["ev"] == "msg";
    }
    std::this_thread::sleep_for(3s);
    int in = 0;
    for (size_t i = 0; i < ready.size(); ++i) {
      const std::string name = "legit" + std::to_string(i);
      if (!ready[i]) continue;
      peer.login({{"password", kPassword}}, name);
      in += static_cast<bool>(peer.expect_peer_info(name, 5));
    }
    std::cout << "logins through the flood: " << in << " of 24; the flood connected " << flood.connects()
              << " times\n";
    return in;
  }

  // The server as an ordinary user, starting its own headless connection manager,
  // which reads its commands on the server's held standard input.
  void use_user_box(uid_t user) {
    box_ = std::make_unique<ServerBox>(user);
    box_->set_env({"TARNOVEL_HEADLESS_CM=1"});
    box_->hold_stdin();
  }
  // The headless manager announced a client.
  bool cm_added() {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      const auto line = box_->stdout_line(1s);
      if (!line) continue;
      const Json e = Json::parse(*line, nullptr, false);
      if (e.is_object() && e.value("ev", "") == "add") return true;
    }
    return false;
  }

  std::unique_ptr<test::ApiServer> api_;
  RendezvousTestServer rv_;
  std::unique_ptr<ServerBox> box_ = std::make_unique<ServerBox>();
  test::HeldTcpPort port_;
};

TEST_F(ServerUnderAttack, ClipboardItemsThatExpandPastTheirCapStayBounded) {
  if (!test_support::shared_xvfb().ok()) GTEST_SKIP() << "Xvfb is not available";
  // A stored speed test result, as in the test below: the peak is the clipboard's alone.
  ASSERT_NO_FATAL_FAILURE(start({{"av1-test", "N"}}));
  TestPeer peer;
  ASSERT_NO_FATAL_FAILURE(logged_in(peer, "bomb"));
  // 300 MB of zeros pack into about 10 KB.
  const auto packed = wyq_common::compress::compress(std::vector<uint8_t>(300u << 20, 0));
  ASSERT_LT(packed.size(), 16384u);
  const std::string content = wyq_common::base64_encode(packed);
  const long before = proc_status(box_->pid(), "VmHWM");
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(peer.send({{"clipboard", {{"compress", true}, {"content", content}, {"format", "Text"}}}}, "bomb")["ev"],
              "sent");
  }
  EXPECT_TRUE(box_->wait_log("Received clipboard item dropped: decompressed data exceeds size limit", 20s))
      << box_->log_text();
  // The writer works through what is left: at most one item waits behind the one
  // being expanded, and each stops at its 32 MiB cap.
  std::this_thread::sleep_for(2s);
  const long peak_growth_mb = (proc_status(box_->pid(), "VmHWM") - before) / 1024;
  // Unbounded, sixteen expansions of 256 MiB each took gigabytes. The sanitizers'
  // quarantine keeps up to 256 MB of freed buffers on top of what the server holds.
  constexpr long kExpansionGrowthLimitMb = kUnderAddressSanitizer ? 556 : 300;
  EXPECT_LT(peak_growth_mb, kExpansionGrowthLimitMb) << "peak RSS grew by " << peak_growth_mb << " MB";
  EXPECT_EQ(peer.sync("bomb")["ev"], "synced") << box_->log_text();
}

// One message of many small items, each expanding to nearly its own 32 MiB cap:
// together they stop at the message's cap instead of all being held at once.
TEST_F(ServerUnderAttack, AMultiClipboardMessageStaysWithinOneCap) {
  if (!test_support::shared_xvfb().ok()) GTEST_SKIP() << "Xvfb is not available";
  ASSERT_NO_FATAL_FAILURE(start());
  TestPeer peer;
  ASSERT_NO_FATAL_FAILURE(logged_in(peer, "multi"));
  const auto packed = wyq_common::compress::compress(std::vector<uint8_t>((32u << 20) - 64, 'x'));
  ASSERT_LT(packed.size(), 4096u);
  // 24 items: unbounded they held 768 MiB; more would only load the test machine.
  Json items = Json::array();
  for (int i = 0; i < 24; ++i) {
    items.push_back({{"compress", true}, {"content", wyq_common::base64_encode(packed)}, {"format", "Text"}});
  }
  const long before = proc_status(box_->pid(), "VmHWM");
  ASSERT_EQ(peer.send({{"multi_clipboards", {{"clipboards", items}}}}, "multi")["ev"], "sent");
  EXPECT_TRUE(box_->wait_log("Received clipboard items dropped: the message holds more than 96 MiB (3 of 24", 30s))
      << box_->log_text();
  std::this_thread::sleep_for(1s);
  const long peak_growth_mb = (proc_status(box_->pid(), "VmHWM") - before) / 1024;
  std::cout << "peak RSS growth for one message of 24 items: " << peak_growth_mb << " MB\n";
  // Unbounded, the items alone held 768 MiB. The sanitizers' quarantine keeps up to
  // 256 MB of freed buffers on top of what the server holds.
  constexpr long kPeakGrowthLimitMb = kUnderAddressSanitizer ? 600 : 400;
  EXPECT_LT(peak_growth_mb, kPeakGrowthLimitMb) << "peak RSS grew by " << peak_growth_mb << " MB";
  EXPECT_EQ(peer.sync("multi")["ev"], "synced") << box_->log_text();
}

// The lockout counts in wall-clock minutes: the server's clock is moved to the
// start of one, so that the whole test falls within it.
TEST_F(ServerUnderAttack, RefusedLoginsCostNoThreadAndPostOneAlarm) {
  test::WallClock wall(*box_);
  ASSERT_NO_FATAL_FAILURE(start());
  TestPeer peer;
  ASSERT_NO_FATAL_FAILURE(ready(peer, "guess", loopback(7)));
  ASSERT_NO_FATAL_FAILURE(wall.to_next_minute());
  const int64_t minute = wall.minute();
  for (int i = 0; i < 7; ++i) {
    peer.login({{"password", "wrong"}}, "guess");
    ASSERT_TRUE(peer.expect_error("Wrong Password", "guess")) << i;
  }
  const long threads_before = proc_status(box_->pid(), "Threads");
  // The refused login ends its connection: the flood behind it is never read.
  for (int i = 0; i < 2000; ++i) peer.login({{"password", kPassword}}, "guess");
  EXPECT_TRUE(peer.expect_error("Please try 1 minute later", "guess"));
  EXPECT_EQ(peer.expect("eof", 5, "guess")["ev"], "eof");
  // Each new connection of the address is refused the same way.
  for (int i = 0; i < 40; ++i) {
    const std::string name = "again" + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(ready(peer, name, loopback(7)));
    peer.login({{"password", kPassword}}, name);
    ASSERT_TRUE(peer.expect_error("Please try 1 minute later", name)) << i;
    EXPECT_EQ(peer.expect("eof", 5, name)["ev"], "eof") << i;
  }
  ASSERT_EQ(wall.minute(), minute) << "the test took longer than the minute it counts in";
  EXPECT_LT(proc_status(box_->pid(), "Threads"), std::max(64L, threads_before + 8));
  EXPECT_LT(open_files(box_->pid()), 256);
  std::this_thread::sleep_for(500ms);
  size_t alarms = 0;
  for (const auto& r : api_->requests()) alarms += r.path == "/api/audit/alarm";
  EXPECT_EQ(alarms, 1u) << "one alarm for the address and kind within the minute";
  // Another address still logs in.
  TestPeer other;
  ASSERT_NO_FATAL_FAILURE(logged_in(other, "fine"));
}

TEST_F(ServerUnderAttack, AFrameAboveTheSessionCapEndsOnlyItsConnection) {
  // A speed test result already stored, as after the server's first start: the
  // test's own AV1 encoder, which each login holds back for 1.5 s, would
  // otherwise go on encoding (and grow the memory) during the measurement once
  // the machine is slow enough.
  ASSERT_NO_FATAL_FAILURE(start({{"av1-test", "N"}}));
  TestPeer peer;
  ASSERT_NO_FATAL_FAILURE(logged_in(peer, "big", {{"kind", "file_transfer"}}));
  ASSERT_NO_FATAL_FAILURE(logged_in(peer, "bystander", {{"kind", "file_transfer"}}));
  const long before = proc_status(box_->pid(), "VmRSS");
  // A frame header declaring 1 GiB - 1, then the first megabyte of it. The server
  // may end the connection at the header, before the peer has written the rest.
  const Json sent =
      peer.call({{"cmd", "send_bytes"}, {"hex", "ffffffff" + std::string(2u << 20, '0')}, {"peer", "big"}});
  ASSERT_TRUE(sent["ev"] == "sent" || sent["ev"] == "error") << sent.dump();
  EXPECT_EQ(peer.expect("eof", 10, "big")["ev"], "eof") << box_->log_text();
  EXPECT_TRUE(box_->wait_log("Too big packet")) << box_->log_text();
  const long growth_mb = (proc_status(box_->pid(), "VmRSS") - before) / 1024;
  EXPECT_LT(growth_mb, 50) << "RSS grew by " << growth_mb << " MB";
  EXPECT_EQ(peer.sync("bystander")["ev"], "synced") << box_->log_text();
}

TEST_F(ServerUnderAttack, WrongLoginsNeverReachTheConnectionManager) {
  ASSERT_NO_FATAL_FAILURE(start());
  TestPeer peer;
  for (int i = 0; i < 30; ++i) {
    const std::string name = "w" + std::to_string(i);
    // Several addresses, so that the lockout does not answer first.
    ASSERT_NO_FATAL_FAILURE(ready(peer, name, loopback(10 + i / 5)));
    peer.login({{"password", "wrong"}}, name);
    ASSERT_TRUE(peer.expect_error("Wrong Password", name)) << i;
    peer.close(name);
  }
  ASSERT_NO_FATAL_FAILURE(ready(peer, "fence"));
  EXPECT_EQ(peer.sync("fence")["ev"], "synced");
  EXPECT_EQ(box_->wait_log_count("Start cm", 1, 0ms), 0u) << box_->log_text();
  EXPECT_EQ(box_->wait_log_count("ipc to connection manager exit", 1, 0ms), 0u) << box_->log_text();
  // A login without a password asks the local user: that one starts the manager.
  peer.login(Json::object(), "fence");
  EXPECT_TRUE(box_->wait_log("Start cm")) << box_->log_text();
}

// A one-shot command's change of a gate holds for the running server's next
// login, whether the command reaches the server or only writes the file.
// Edits a stored file as the program's own processes do: under the exclusive lock on
// "<file>.lock", replacing the file whole. False when `edit` found nothing to change.
bool edit_under_lock(const fs::path& file, const std::function<bool(std::string&)>& edit) {
  const std::string lock = file.string() + ".lock";
  int fd = -1;
  for (;;) {
    fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return false;
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::lstat(lock.c_str(), &named) == 0 && held.st_ino == named.st_ino) break;
    ::close(fd);  // the last holder removed it meanwhile
  }
  std::string text;
  {
    std::ifstream in(file);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  bool done = edit(text);
  if (done) {
    const fs::path tmp = file.string() + ".edit";
    std::ofstream(tmp) << text;
    std::error_code ec;
    fs::permissions(tmp, fs::status(file).permissions(), ec);
    if (!ec) fs::rename(tmp, file, ec);
    done = !ec;
  }
  ::unlink(lock.c_str());
  ::close(fd);
  return done;
}

TEST_F(ServerUnderAttack, AnOptionChangedByACommandGatesTheNextLogin) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Json forward = {{"kind", "port_forward"}, {"fields", {{"host", "127.0.0.1"}, {"port", 9}}}};
  TestPeer peer;
  // A first connection, so that the server has read its options before the change.
  ASSERT_NO_FATAL_FAILURE(ready(peer, "before"));
  {
    const auto [status, out] = box_->run_installed({"--option", "enable-tunnel", "N"});
    ASSERT_EQ(status, 0) << out;
  }
  ASSERT_NO_FATAL_FAILURE(ready(peer, "tunnel"));
  Json login = forward;
  login["password"] = kPassword;
  peer.login(login, "tunnel");
  EXPECT_TRUE(peer.expect_error("No permission of IP tunneling", "tunnel")) << box_->log_text();
  {
    const auto [status, out] = box_->run_installed({"--option", "enable-tunnel"});
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, "N\n") << "the value reads back from the running server";
  }

  // The file changed by another process while the server runs: the gate opens
  // again for the next login. The change is made as the program's own processes make
  // theirs, under the file's lock: the server stores its codec check's result about
  // now, and an edit that skipped the lock could be lost under that store.
  const fs::path file = box_->config_file().parent_path() / "PellamTarnovel2.toml";
  ASSERT_TRUE(edit_under_lock(file, [](std::string& text) {
    const auto at = text.find("enable-tunnel");
    if (at == std::string::npos) return false;
    const auto value = text.find('N', at + 13);
    if (value == std::string::npos) return false;
    text[value] = 'Y';
    return true;
  }));
  ASSERT_NO_FATAL_FAILURE(ready(peer, "tunnel2"));
  Json again = forward;
  again["password"] = kPassword;
  peer.login(again, "tunnel2");
  const Json r = peer.expect("login_response", 10, "tunnel2");
  EXPECT_EQ(r["ev"], "msg") << r.dump();
  EXPECT_EQ(r.dump().find("No permission of IP tunneling"), std::string::npos) << r.dump() << box_->log_text();
}

}  // namespace

// Another local user creating the server's socket directory first: the server and
// the connection manager it starts still run, in a private directory, and answer.
TEST_F(ServerUnderAttack, ASocketDirectoryPlantedByAnotherUserStopsNeitherServerNorManager) {
  const auto user = test::login_user();
  if (!user) GTEST_SKIP() << "no ordinary user with a login shell";
  use_user_box(*user);
  const fs::path planted = box_->ipc_dir();
  {
    test::Child mk = test::Child::spawn({"/usr/bin/setpriv", "--reuid=" + std::to_string(test::kNobody),
                                         "--regid=" + std::to_string(test::kNobody), "--clear-groups",
                                         "/bin/mkdir", "-m", "0755", planted.string()},
                                        test::base_env());
    ASSERT_EQ(mk.wait(), 0);
  }
  ASSERT_NO_FATAL_FAILURE(start());
  const auto started = box_->wait_log("Started ipc server at path: ");
  ASSERT_TRUE(started) << box_->log_text();
  EXPECT_EQ(started->find(planted.filename().string() + "/"), std::string::npos) << *started;
  EXPECT_EQ(box_->wait_log_count("Failed to start ipc", 1, 0ms), 0u) << box_->log_text();

  // The main channel answers where the log says it is (seen from inside the box's /tmp).
  const std::string inside = started->substr(started->find("/tmp/") + 4);
  const fs::path socket = box_->priv() / inside.substr(1);
  EXPECT_EQ(fs::status(socket.parent_path()).permissions() & fs::perms::mask, fs::perms::owner_all);
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socket.string().size(), sizeof addr.sun_path);
    std::copy_n(socket.string().c_str(), socket.string().size(), addr.sun_path);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << socket;
    ::close(fd);
  }

  // A login that asks the local user reaches the connection manager, which the
  // server started and found in the same private directory.
  TestPeer peer;
  ASSERT_NO_FATAL_FAILURE(ready(peer, "asks"));
  peer.login(Json::object(), "asks");
  EXPECT_TRUE(cm_added()) << box_->log_text();
  EXPECT_EQ(box_->wait_log_count("ipc to connection manager exit", 1, 0ms), 0u) << box_->log_text();
  EXPECT_TRUE(fs::is_directory(planted)) << "the other user's directory is left alone";
}

// Writes the user may not make, or that cannot take their name, are answered once:
// an error, never an error and then "done", and nothing stays behind.
TEST_F(ServerUnderAttack, AFailedUploadIsAnsweredOnceAndLeavesNothing) {
  const auto user = test::login_user();
  if (!user) GTEST_SKIP() << "no ordinary user with a login shell";
  use_user_box(*user);
  ASSERT_NO_FATAL_FAILURE(start());
  TestPeer peer;
  ASSERT_NO_FATAL_FAILURE(logged_in(peer, "files", {{"kind", "file_transfer"}}));
  ASSERT_TRUE(cm_added()) << box_->log_text();
  fs::create_directories(box_->priv() / "home/target");
  const struct {
    const char* what;
    std::string path;
    std::string name;
  } cases[] = {
      {"into /etc", "/etc", "pt-upload.txt"},
      {"an empty name onto an existing directory", "/tmp/home/target", ""},
  };
  int id = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    const Json file = {{"name", c.name}, {"size", "5"}, {"modified_time", "1"}};
    peer.send({{"file_action", {{"receive", {{"id", id}, {"path", c.path}, {"total_size", "5"},
                                             {"files", Json::array({file})}}}}}},
              "files");
    for (const char* data : {"aGVsbG8=", ""}) {
      peer.send({{"file_response", {{"block", {{"id", id}, {"file_num", 0}, {"data", data}}}}}}, "files");
    }
    peer.send({{"file_response", {{"done", {{"id", id}, {"file_num", 0}}}}}}, "files");
    // The first answer, then a quiet second in which a second answer would come.
    int errors = 0, dones = 0;
    std::string seen;
    for (int wait_s = 10;; wait_s = 1) {
      const Json got = peer.expect("file_response", wait_s, "files");
      if (got.value("ev", "") != "msg") break;
      const Json r = got["msg"]["file_response"];
      seen += r.dump() + "\n";
      errors += r.contains("error") && r["error"].value("id", 0) == id;
      dones += r.contains("done") && r["done"].value("id", 0) == id;
    }
    EXPECT_EQ(errors, 1) << seen;
    EXPECT_EQ(dones, 0) << seen;
  }
  EXPECT_FALSE(fs::exists("/etc/pt-upload.txt.download"));
  EXPECT_FALSE(fs::exists("/etc/pt-upload.txt"));
  for (const auto& e : fs::recursive_directory_iterator(box_->priv() / "home")) {
    EXPECT_NE(e.path().extension(), ".download") << e.path();
  }
  EXPECT_TRUE(fs::is_directory(box_->priv() / "home/target"));
}

// Audit posts that keep failing outlive the connection that made them: their
// retries (10 s, then 30 s later) find the server alive and taking logins.
TEST_F(ServerUnderAttack, FileAuditRetriesAfterTheCloseLeaveTheServerRunning) {
  api_->answer("/api/audit/file", 503, "");
  ASSERT_NO_FATAL_FAILURE(start());
  TestPeer peer;
  ASSERT_NO_FATAL_FAILURE(logged_in(peer, "files", {{"kind", "file_transfer"}}));
  const Json file = {{"name", "a.txt"}, {"size", "1"}, {"modified_time", "1"}};
  peer.send({{"file_action", {{"receive", {{"id", 9}, {"path", "/tmp/home"}, {"total_size", "1"},
                                           {"files", Json::array({file})}}}}}},
            "files");
  auto file_posts = [&] {
    size_t n = 0;
    for (const auto& r : api_->requests()) n += r.path == "/api/audit/file";
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (file_posts() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(file_posts(), 1u) << box_->log_text();
  peer.close("files");
  // The third attempt comes 40 s after the first.
  const auto retries = std::chrono::steady_clock::now() + 50s;
  while (file_posts() < 3 && std::chrono::steady_clock::now() < retries) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(file_posts(), 3u) << box_->log_text();
  EXPECT_TRUE(box_->wait_log("Audit post dropped (attempt 3/3")) << box_->log_text();
  EXPECT_EQ(::kill(box_->pid(), 0), 0) << box_->log_text();
  ASSERT_NO_FATAL_FAILURE(logged_in(peer, "after"));
}

// Idle sockets from a few addresses that come back after each eviction: the
// table makes room for logins that progress, and holds off an address that keeps
// coming back.
TEST_F(ServerUnderAttack, LoginsGetThroughAGentleIdleFlood) {
  ASSERT_NO_FATAL_FAILURE(start());
  IdleFlood flood(port_.port(), 20, 5, 16, 1s);
  EXPECT_GE(logins_through(flood), 20) << box_->log_text();
}

TEST_F(ServerUnderAttack, LoginsGetThroughAnAggressiveIdleFlood) {
  ASSERT_NO_FATAL_FAILURE(start());
  IdleFlood flood(port_.port(), 30, 10, 10, 0ms);
  EXPECT_GE(logins_through(flood), 12) << box_->log_text();
}

// Handshakes that read the login challenge and go, each from an address of its
// own, against an API that fails every connection record: the records wait in
// one queue of the process, posted one at a time, instead of a thread and its
// sockets per handshake that lives through the retries.
TEST_F(ServerUnderAttack, HandshakesThatLeaveAtTheChallengeCostNoThreadWhileTheirAuditsRetry) {
  api_->answer("/api/audit/conn", 503, "");
  ASSERT_NO_FATAL_FAILURE(start());
  TestPeer peer;
  ASSERT_NO_FATAL_FAILURE(ready(peer, "first", "127.0.1.1"));
  peer.close("first");
  std::this_thread::sleep_for(500ms);
  const long threads_before = proc_status(box_->pid(), "Threads");
  const long files_before = open_files(box_->pid());
  const long rss_before = proc_status(box_->pid(), "VmRSS");
  constexpr int kHandshakes = 240;
  for (int i = 0; i < kHandshakes; ++i) {
    const std::string name = "h" + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(
        ready(peer, name, "127.0." + std::to_string(2 + i / 200) + "." + std::to_string(1 + i % 200)));
    peer.close(name);
  }
  std::this_thread::sleep_for(1s);
  const long threads = proc_status(box_->pid(), "Threads");
  const long files = open_files(box_->pid());
  const long rss_mb = (proc_status(box_->pid(), "VmRSS") - rss_before) / 1024;
  std::cout << "after " << kHandshakes << " handshakes: threads " << threads_before << " -> " << threads
            << ", descriptors " << files_before << " -> " << files << ", RSS +" << rss_mb << " MB\n";
  // Before, each handshake left a thread behind for the 40 s of its retries.
  EXPECT_LT(threads, threads_before + 12);
  EXPECT_LT(files, files_before + 40);
  // A login still gets in at once, and its records join the same queue.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(logged_in(peer, "legit"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  size_t posts = 0;
  for (const auto& r : api_->requests()) posts += r.path == "/api/audit/conn";
  EXPECT_LE(posts, 4u) << "one post at a time, each waiting 10 s before its retry";
}

// An API whose error text holds a line feed, ESC and NUL: the log shows them
// escaped on the record's own line and never starts a forged record.
TEST_F(ServerUnderAttack, AnApiErrorTextCannotForgeALogRecord) {
  api_->answer("/api/audit/conn", 200,
               R"({"error":"bad\n[2026-01-01 00:00:00.000000 +00:00] ERROR [forged.cpp:1] owned\u001b[2J\u0000"})");
  ASSERT_NO_FATAL_FAILURE(start());
  TestPeer peer;
  ASSERT_NO_FATAL_FAILURE(ready(peer, "inject"));
  const auto line = box_->wait_log("Audit post failed (attempt 1/3): server error: bad\\n[2026-01-01", 20s);
  ASSERT_TRUE(line) << box_->log_text();
  EXPECT_NE(line->find("owned\\u{1b}[2J\\0"), std::string::npos) << *line;
  const std::string log = box_->log_text();
  EXPECT_EQ(log.find("\n[2026-01-01 00:00:00.000000 +00:00] ERROR"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\0'), std::string::npos);
}

// A target name with a NUL or another control character is refused; cut at the
// NUL, it would have reached the listener on 127.0.0.1.
TEST_F(ServerUnderAttack, APortForwardTargetWithAControlCharacterConnectsNowhere) {
  ASSERT_NO_FATAL_FAILURE(start());
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const int port = ntohs(at.sin_port);
  TestPeer peer;
  int i = 0;
  for (const std::string& host :
       {std::string("127.0.0.1\0.evil", 15), std::string("127.0.0.1\n"), std::string("127.0.0.1\x1b")}) {
    const std::string name = "fwd" + std::to_string(i++);
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(ready(peer, name));
    peer.login({{"password", kPassword}, {"kind", "port_forward"}, {"fields", {{"host", host}, {"port", port}}}}, name);
    const Json r = peer.expect("login_response", 10, name);
    EXPECT_TRUE(r["msg"]["login_response"].contains("error")) << r.dump();
  }
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the server connected to the name cut at its NUL";
  // The plain name reaches the listener: the refusal is the name's.
  ASSERT_NO_FATAL_FAILURE(ready(peer, "plain"));
  peer.login({{"password", kPassword}, {"kind", "port_forward"}, {"fields", {{"host", "127.0.0.1"}, {"port", port}}}},
             "plain");
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1);
  const int accepted = ::accept(listener, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  if (accepted >= 0) ::close(accepted);
  ::close(listener);
}

namespace {

// A frame one byte short of 0.99 MiB: below the old uncounted size, held forever.
constexpr int kHeldFrame = 1038090;

// Logged in for file transfer from `source`.
::testing::AssertionResult file_login(TestPeer& peer, const std::string& name, const std::string& source,
                                      const ServerBox& box, int port) {
  const Json c =
      peer.connect("127.0.0.1", port, {{"source", source}, {"device_config", box.config_file().string()}}, name);
  if (c["ev"] != "connected") return ::testing::AssertionFailure() << name << ": " << c.dump();
  peer.call({{"cmd", "auto_test_delay"}, {"on", true}, {"peer", name}});
  if (!peer.handshake(1, "sealed", name).value("secured", false)) return ::testing::AssertionFailure() << name;
  if (peer.expect("hash", 5, name)["ev"] != "msg") return ::testing::AssertionFailure() << name << " no challenge";
  peer.login({{"password", kPassword}, {"kind", "file_transfer"}}, name);
  return ::testing::AssertionSuccess();
}

Json hold_frame(TestPeer& peer, const std::string& name) {
  // Nothing else goes on the stream: an answer to the server's probe would end the frame.
  peer.call({{"cmd", "auto_test_delay"}, {"on", false}, {"peer", name}});
  return peer.call({{"cmd", "send_frame_head"}, {"size", kHeldFrame}, {"sent", kHeldFrame - 1}, {"peer", name}});
}

}  // namespace

// With the test build's budget of 4 MiB, an address's share is 2 MiB: a third
// small frame of one address ends its own connection, and the frames of another
// address still fit.
TEST_F(ServerUnderAttack, SmallFramesCountAgainstTheAddressShareOfTheBudget) {
  box_->use_test_build();
  box_->set_env({"PT_FRAME_BUDGET_MB=4"});
  ASSERT_NO_FATAL_FAILURE(start({{"av1-test", "N"}}));
  TestPeer peer;
  for (const char* name : {"a0", "a1", "a2", "b0"}) {
    const std::string source = name[0] == 'a' ? loopback(71) : loopback(72);
    ASSERT_TRUE(file_login(peer, name, source, *box_, port_.port()));
    ASSERT_TRUE(peer.expect_peer_info(name, 10)) << box_->log_text();
  }
  for (const char* name : {"a0", "a1"}) {
    ASSERT_EQ(hold_frame(peer, name)["ev"], "sent");
    // The server has read the frame's bytes before the next one comes: nothing
    // tells the peer that it has.
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_EQ(hold_frame(peer, "a2")["ev"], "sent");
  EXPECT_EQ(peer.expect("eof", 10, "a2")["ev"], "eof") << box_->log_text();
  EXPECT_TRUE(box_->wait_log("Frame memory budget exhausted")) << box_->log_text();
  // Another address's frame of 1.9 MiB fits beside the 2 MiB held.
  ASSERT_EQ(peer.call({{"cmd", "send_raw"}, {"size", 1900000}, {"peer", "b0"}})["ev"], "sent");
  EXPECT_EQ(peer.sync("b0", 10)["ev"], "synced") << box_->log_text();
  for (const char* name : {"a0", "a1"}) EXPECT_EQ(peer.expect("eof", 0.2, name)["ev"], "timeout") << name;
}

// Logged-in sessions, each holding a frame that never completes: sixteen from one
// address and, with the test build's bound of 20, twenty in all; the memory goes
// back when they end.
TEST_F(ServerUnderAttack, SessionsAreBoundedPerAddressAndInAllAndGiveTheirMemoryBack) {
  box_->use_test_build();
  box_->set_env({"PT_SESSIONS_MAX=20"});
  ASSERT_NO_FATAL_FAILURE(start({{"av1-test", "N"}}));
  TestPeer peer;
  ASSERT_TRUE(file_login(peer, "warm", loopback(80), *box_, port_.port()));
  ASSERT_TRUE(peer.expect_peer_info("warm", 10)) << box_->log_text();
  peer.close("warm");
  std::this_thread::sleep_for(500ms);
  const long threads_before = proc_status(box_->pid(), "Threads");
  const long files_before = open_files(box_->pid());
  const long rss_before = proc_status(box_->pid(), "VmRSS");
  std::vector<std::string> names;
  auto session = [&](const std::string& name, int address) {
    names.push_back(name);
    EXPECT_TRUE(file_login(peer, name, loopback(address), *box_, port_.port()));
  };
  for (int i = 0; i < 16; ++i) {
    session("d" + std::to_string(i), 81);
    ASSERT_TRUE(peer.expect_peer_info(names.back(), 10)) << box_->log_text();
    hold_frame(peer, names.back());
  }
  session("d16", 81);
  EXPECT_TRUE(peer.expect_error("Too many sessions from this address", "d16", 10)) << box_->log_text();
  for (int i = 0; i < 4; ++i) {
    session("e" + std::to_string(i), 82);
    ASSERT_TRUE(peer.expect_peer_info(names.back(), 10)) << box_->log_text();
    hold_frame(peer, names.back());
  }
  session("e4", 82);
  EXPECT_TRUE(peer.expect_error("Too many sessions on this device", "e4", 10)) << box_->log_text();
  std::this_thread::sleep_for(500ms);
  const long threads_full = proc_status(box_->pid(), "Threads");
  const long files_full = open_files(box_->pid());
  const long rss_full = proc_status(box_->pid(), "VmRSS");
  for (const auto& name : names) peer.close(name);
  // The twenty and the first one log their end; the two refused never logged in.
  EXPECT_GE(box_->wait_log_count("connection loop exited", 21, 20s), 21u);
  std::this_thread::sleep_for(500ms);
  const long rss_after = proc_status(box_->pid(), "VmRSS");
  std::cout << "20 sessions holding a frame each: threads " << threads_before << " -> " << threads_full
            << ", descriptors " << files_before << " -> " << files_full << ", RSS +" << (rss_full - rss_before) / 1024
            << " MB; after they ended RSS +" << (rss_after - rss_before) / 1024 << " MB\n";
  // The sanitizers' allocator keeps freed buffers in its quarantine.
  if (!kUnderAddressSanitizer) {
    EXPECT_LT(rss_after - rss_before, 8 * 1024) << "kB kept after the sessions ended";
  }
  // The places are free again.
  ASSERT_TRUE(file_login(peer, "again", loopback(82), *box_, port_.port()));
  EXPECT_TRUE(peer.expect_peer_info("again", 10)) << box_->log_text();
}

// A flood of handshakes from rotating addresses that leave at the challenge, with
// an API that answers each record after a quarter of a second: the connection
// records of the flood fill their lane and are dropped with a counted warning; a
// real login's records go ahead of them.
TEST_F(ServerUnderAttack, AuditRecordsOfALoginAreNeverDroppedForAHandshakeFlood) {
  api_->answer("/api/audit/conn", 200, "", 0.25);
  ASSERT_NO_FATAL_FAILURE(start());
  TestPeer peer;
  for (int i = 0; i < 30; ++i) {
    const std::string name = "same" + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(ready(peer, name, "127.0.9.9"));
    peer.close(name);
  }
  const auto t0 = std::chrono::steady_clock::now();
  constexpr int kHandshakes = 560;
  for (int i = 0; i < kHandshakes; ++i) {
    const std::string name = "h" + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(
        ready(peer, name, "127.0." + std::to_string(2 + i / 200) + "." + std::to_string(1 + i % 200)));
    peer.close(name);
  }
  const double flood_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(box_->wait_log("Audit post dropped: 1024 connection records are already waiting", 20s))
      << box_->log_text();
  ASSERT_NO_FATAL_FAILURE(logged_in(peer, "legit", {{"kind", "file_transfer"}, {"my_id", "legit-peer"}}));
  peer.close("legit");
  const auto closed = std::chrono::steady_clock::now();
  // The login's record, then its close, of the same connection.
  auto legit_records = [&] {
    std::optional<int64_t> conn;
    bool close = false;
    for (const auto& r : api_->requests()) {
      if (r.path != "/api/audit/conn") continue;
      const Json body = Json::parse(r.body, nullptr, false);
      if (!body.is_object()) continue;
      if (body.contains("peer") && body["peer"].is_array() && body["peer"][0] == "legit-peer") conn = body["conn_id"];
      if (conn && body.value("action", "") == "close" && body["conn_id"] == *conn) close = true;
    }
    return conn && close;
  };
  while (!legit_records() && std::chrono::steady_clock::now() - closed < 10s) std::this_thread::sleep_for(50ms);
  const double through_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
  std::cout << kHandshakes << " handshakes in " << flood_s << " s; the login's records posted " << through_s
            << " s after its close; log " << box_->log_text().size() / 1024 << " KB\n";
  EXPECT_TRUE(legit_records()) << "the login's audit records were dropped";
  // The flood's log lines stop at their quota, in all and for one address (whose
  // thirty handshakes, above, each wrote three lines naming it). A handshake writes
  // six lines, one of them "session key installed".
  const size_t installed = box_->wait_log_count("session key installed for", 10000, 0ms);
  const size_t from_one = box_->wait_log_count("127.0.9.9", 10000, 0ms);
  std::cout << installed << " of " << kHandshakes + 31 << " handshakes logged, " << from_one
            << " lines naming the address of 30 of them\n";
  EXPECT_LE(installed, incoming::kPreLoginLines / 4);
  EXPECT_LE(from_one, incoming::kPreLoginLinesPerAddress);
}

namespace {

// A TCP listener of the test that takes every connection and keeps it open.
class HoldingListener {
 public:
  HoldingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(fd_, 512), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len), 0);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) held_.push_back(c);
        accepted_ = held_.size();
      }
    });
  }
  ~HoldingListener() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  size_t accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// The CPU time the process has used, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

// RequestRelay messages on the rendezvous server's UDP path, where anyone can put
// the server's address on a datagram: a relay that the configuration does not
// name is never dialled, and the configured one is dialled at a bounded rate,
// secured or not.
TEST_F(ServerUnderAttack, SpoofedRelayRequestsDialOnlyTheConfiguredRelayAtABoundedRate) {
  RendezvousTestServer rv({"--kx", "none", "--commands"});
  HoldingListener configured, foreign;
  ASSERT_NO_FATAL_FAILURE(start({{"relay-server", configured.address()}}, &rv));
  const auto registered = rv.wait_for(RendezvousTestServer::is("udp", "register_pk"), 1, 10s);
  ASSERT_EQ(registered.size(), 1u) << box_->log_text();
  const std::string device_id = registered[0]["id"];
  std::this_thread::sleep_for(500ms);
  const long threads_before = proc_status(box_->pid(), "Threads");
  const long files_before = open_files(box_->pid());
  constexpr int kRequests = 400;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    rv.command({{"cmd", "request_relay"},
                {"id", device_id},
                {"uuid", "spoof-" + std::to_string(i)},
                {"relay_server", i % 2 ? foreign.address() : configured.address()},
                {"socket_addr", "10.1." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200) + ":40000"},
                {"secure", i % 4 < 2}});
  }
  ASSERT_EQ(rv.wait_for(RendezvousTestServer::is("pushed", "request_relay"), kRequests, 20s).size(), size_t{kRequests});
  // What the server dials within two seconds of the last request.
  std::this_thread::sleep_for(2s);
  const double spent_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long threads = proc_status(box_->pid(), "Threads");
  const long files = open_files(box_->pid());
  std::cout << kRequests << " spoofed relay requests: " << foreign.accepted() << " connections to the foreign host, "
            << configured.accepted() << " to the configured relay in " << spent_s << " s; threads " << threads_before
            << " -> " << threads << ", descriptors " << files_before << " -> " << files << "\n";
  EXPECT_EQ(foreign.accepted(), 0u);
  EXPECT_GE(configured.accepted(), 1u) << box_->log_text();
  // The burst, then one a second.
  EXPECT_LE(configured.accepted(), 16u + static_cast<size_t>(spent_s) + 1);
  EXPECT_LT(files, files_before + 60);
  EXPECT_TRUE(box_->wait_log("ignored a relay request for " + foreign.address())) << box_->log_text();
}

// Datagrams from 64 addresses at the registration socket: the server reads and
// drops them where they arrive.
TEST_F(ServerUnderAttack, AUdpFloodAtTheRendezvousSocketCostsLittleCpu) {
  // A stored speed test result: the server is idle but for the flood.
  ASSERT_NO_FATAL_FAILURE(start({{"av1-test", "N"}}));
  const auto registered = rv_.wait_for(RendezvousTestServer::is("udp"), 1, 10s);
  ASSERT_EQ(registered.size(), 1u) << box_->log_text();
  const int device_port = registered[0]["port"];
  std::vector<int> senders;
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, ("127.0.4." + std::to_string(1 + i)).c_str(), &local.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    senders.push_back(fd);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(device_port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // Some bytes that parse: a RegisterPeerResponse.
  const char datagram[] = "\x22\x02\x08\x01";
  const double cpu_before = cpu_seconds(box_->pid());
  const auto t0 = std::chrono::steady_clock::now();
  size_t sent = 0;
  // About 50,000 datagrams a second for a second.
  for (int round = 0; std::chrono::steady_clock::now() - t0 < 1s; ++round) {
    for (int fd : senders) {
      sent += ::sendto(fd, datagram, sizeof datagram - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0;
    }
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(1280) * (round + 1));
  }
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu_s = cpu_seconds(box_->pid()) - cpu_before;
  for (int fd : senders) ::close(fd);
  std::cout << sent << " datagrams in " << wall_s << " s from 64 addresses: the server used " << cpu_s << " s of CPU ("
            << 100 * cpu_s / wall_s << " % of a core)\n";
  // Each datagram read, checked and dropped in user space cost the loop about 30 us.
  EXPECT_LT(cpu_s / wall_s, kUnderAddressSanitizer ? 0.3 : 0.15);
  EXPECT_EQ(::kill(box_->pid(), 0), 0);
}

// The settings folder and its peers/, whose file names tell whom the user
// contacted, are the user's alone: made so, and made so again when found open.
TEST_F(ServerUnderAttack, TheSettingsFolderAndItsPeersAreTheUsersAlone) {
  const fs::path dir = box_->config_file().parent_path();
  auto mode_of = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
  fs::create_directories(dir / "peers");
  for (const auto& p : {dir, dir / "peers"}) fs::permissions(p, fs::perms(0755));
  std::ofstream(dir / "peers/987654321.toml") << "password = []\n";
  {
    const auto [status, out] = box_->run_installed({"--password", kPassword});
    ASSERT_EQ(status, 0) << out;
  }
  EXPECT_EQ(mode_of(dir), fs::perms::owner_all);
  EXPECT_EQ(mode_of(dir / "peers"), fs::perms::owner_all);
  fs::remove_all(dir);
  {
    const auto [status, out] = box_->run_installed({"--password", kPassword});
    ASSERT_EQ(status, 0) << out;
  }
  EXPECT_EQ(mode_of(dir), fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(box_->config_file()));
}
