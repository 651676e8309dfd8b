// The clipboard listener and clipboard access on a real Wayland compositor with
// data control (sway, headless), with wl-copy and wl-paste as the other clients;
// and the fall-back to X11.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "clipboard/clipboard.h"
#include "clipboard/clipboard_listener.h"
#include "clipboard/png.h"
#include "clipboard/wayland_clipboard.h"
#include "wyq_common/compress/compress.h"
#include "xvfb.h"

// Handed to posix_spawn for the tools. SetUp changes XDG_RUNTIME_DIR and WAYLAND_DISPLAY with
// setenv before any of them starts, which is how wl-copy and wl-paste find the test's compositor.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clipboard::EventReceiver;
using Status = EventReceiver::Status;
using Kind = clipboard::ClipboardListenerEvent::Kind;
namespace listener = clipboard::clipboard_listener;

// Full paths, because posix_spawn does not search PATH and SetUp checks the files with access.
constexpr const char* kSway = "/usr/bin/sway";
constexpr const char* kWlCopy = "/usr/bin/wl-copy";
constexpr const char* kWlPaste = "/usr/bin/wl-paste";
using message::ClipboardFormat;

// Gives an item's content as the peer would see it, unpacked when the item says it is compressed.
// Callers can compare it without knowing whether packing paid off.
std::string wayland_payload(const message::Clipboard& c) {
  std::vector<uint8_t> bytes(c.content.data(), c.content.data() + c.content.size());
  // Content that cannot be unpacked becomes an empty string, so the caller's comparison with the
  // expected text fails instead of the helper throwing.
  if (c.compress) bytes = wyq_common::compress::decompress(bytes).value_or(std::vector<uint8_t>{});
  return {bytes.begin(), bytes.end()};
}

// The writers' shared context outlives a test's compositor: each test starts without one.
void reset_writer_context() {
  auto& holder = clipboard::clipboard_context_holder();
  // The context is shared with the writers, so it may be dropped only under the holder's mutex.
  std::lock_guard lock(holder.mutex);
  holder.context.reset();
}
// Must stay equal to the ids given to setpriv in SetUp: the directory is owned by this user and
// has mode 0700, so a compositor with another id could not create its socket there.
constexpr uid_t kNobody = 65534;

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied at once, since the pointer from getenv may become invalid when the
    // variable is set again.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    // A variable that was unset is removed again rather than left empty, because programs can
    // treat the two differently.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty optional when the variable was not set, which differs from being set to an empty string.
  std::optional<std::string> old_;
};

// Gives each test its own headless sway in a private directory and points this process at its
// socket. When SetUp skips or fails, the test body does not run but TearDown does, so TearDown has
// to cope with any half-finished state.
class ClipboardWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kSway, X_OK) != 0 || ::access(kWlCopy, X_OK) != 0) {
      GTEST_SKIP() << "sway or wl-copy is not installed (scripts/install-deps)";
    }
    // mkdtemp replaces the six X in place, so the template has to be a writable string and holds
    // the real path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "pt-wlclip-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // sway reads it. With xwayland disabled, sway offers no X server that a read could use
    // instead.
    std::ofstream(dir_ / "sway.conf") << "xwayland disable\n";
    // sway refuses to run as root: the compositor then runs as nobody.
    const bool root = ::getuid() == 0;
    // Only root can give files away; for any other user the directory already belongs to the user
    // that sway will run as.
    if (root) {
      ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(::chown((dir_ / "sway.conf").c_str(), kNobody, kNobody), 0);
    }
    ::chmod(dir_.c_str(), 0700);
    std::vector<std::string> args;
    // setpriv changes the ids and then executes the rest of the line, so the arguments added below
    // follow it unchanged.
    if (root) args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // env -i clears the inherited environment, so sway does not see a display of the desktop the
    // test runs on. Its socket lands in dir_ through XDG_RUNTIME_DIR; the headless backend and the
    // pixman renderer need neither a screen nor a GPU.
    for (std::string a : std::vector<std::string>{"/usr/bin/env", "-i", "HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + dir_.string(),
                          std::string("WLR_BACKENDS=headless"), std::string("WLR_LIBINPUT_NO_DEVICES=1"),
                          std::string("WLR_RENDERER=pixman"), std::string(kSway), std::string("-c"),
                          (dir_ / "sway.conf").string()}) {
      args.push_back(a);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // setpriv and env replace themselves with the next program instead of forking, so this pid
    // ends up being sway's own and the SIGTERM in TearDown reaches it.
    ASSERT_EQ(::posix_spawn(&sway_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The socket's name is chosen by sway, so the directory is polled for it every 20 ms for up to
    // 10 s.
    while (socket_.empty() && std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir_, ec)) {
        const auto name = e.path().filename().string();
        // The socket check matters because a lock file whose name also starts with wayland- lies
        // beside the socket.
        if (name.starts_with("wayland-") && e.is_socket()) socket_ = name;
      }
      if (socket_.empty()) std::this_thread::sleep_for(20ms);
    }
    // The process may still be running at this point; TearDown ends it, since sway_ is already
    // set.
    if (socket_.empty()) GTEST_SKIP() << "sway did not start here";
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", socket_.c_str(), 1);
    // Done once the variables point at the new socket, so the next write opens its context on this
    // compositor.
    reset_writer_context();
  }
  // The order matters: the listener and the shared context let go of the compositor first, then
  // sway is ended and waited for, and only then is the directory with its socket removed.
  void TearDown() override {
    // Every test that subscribes uses the id "a", so this also cleans up after an ASSERT that left
    // the test early. It runs for tests that never subscribed as well.
    listener::unsubscribe("a");
    reset_writer_context();
    // Without the check, a test skipped before the spawn would call kill with -1, which signals
    // every process this user may signal.
    if (sway_ > 0) {
      ::kill(sway_, SIGTERM);
      int st = 0;
      ::waitpid(sway_, &st, 0);
    }
    // With an error code a failed removal is ignored instead of throwing out of TearDown.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // Runs a tool of the compositor's clients with the given input and output
  // files; its exit status, or -1 when it did not end within 10 s (then killed).
  static int run_tool(const char* tool, std::vector<std::string> args, const std::string& in,
                      const std::string& out) {
    // The program's own name comes first in argv by convention; args is a copy, so the caller's
    // list is untouched.
    args.insert(args.begin(), tool);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    // O_TRUNC keeps the output of an earlier, longer paste from showing up behind a shorter one.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, tool, &fa, nullptr, argv.data(), environ);
    // Released before the result is looked at, so the failure path does not leak it.
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int st = 0;
    // WNOHANG makes waitpid return 0 while the tool runs, so the loop can watch the deadline; it
    // returns the pid once the tool has ended, with its status in st.
    while (::waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    // A tool ended by a signal has no exit status and is reported as -1, like one that could not
    // be started.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // wl-copy leaves a child serving the selection; only its parent is waited for,
  // and neither holds a pipe of ours.
  static void wl_copy(std::vector<std::string> args, const std::string& in = "/dev/null") {
    // ASSERT needs a function that returns void. A failure leaves only this helper: the test is
    // marked failed but carries on after the call.
    ASSERT_EQ(run_tool(kWlCopy, std::move(args), in, "/dev/null"), 0);
  }
  // What wl-paste prints, or nothing when it failed.
  std::optional<std::string> wl_paste(std::vector<std::string> args) {
    const std::string out = (dir_ / "pasted").string();
    // wl-paste fails when the requested type is not offered, so an empty optional also means "not
    // on the clipboard", apart from an empty string for empty content.
    if (run_tool(kWlPaste, std::move(args), "/dev/null", out) != 0) return std::nullopt;
    std::ifstream f(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The first read that gives a message, within 10 s: wl-copy's server may still be starting.
  static std::optional<clipboard::ReadClipboard> read_soon(std::unique_ptr<clipboard::ClipboardContext>& slot,
                                                           bool force = false) {
    // The deadline is checked after each attempt, so there is at least one read and a slow last
    // one can run past the 10 s.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      // The slot is kept between attempts, so the polling also exercises reading repeatedly
      // through one context.
      if (auto r = clipboard::read_clipboard_message(slot, force)) return r;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
  }

  // As members the guards save the variables before SetUp changes them and restore them after
  // TearDown, when the fixture is destroyed.
  EnvGuard runtime_{"XDG_RUNTIME_DIR"};
  EnvGuard wayland_{"WAYLAND_DISPLAY"};
  fs::path dir_;
  pid_t sway_ = -1;
  std::string socket_;
};

TEST_F(ClipboardWayland, OneChangePerNewSelectionOnly) {
  // Present before anyone subscribes: it must not be reported as a change. If it were, the event
  // would be taken for "first" below and the later timeout would fail.
  wl_copy({"there before"});
  EventReceiver a;
  ASSERT_TRUE(listener::subscribe("a", a.sender()));
  // Copying before the listener is ready could go unnoticed or count as the selection that was
  // already there.
  ASSERT_TRUE(clipboard::ClipboardListener::wait_ready(10s));

  wl_copy({"first"});
  auto r = a.recv_for(10s);
  ASSERT_EQ(r.status, Status::Event);
  EXPECT_EQ(r.event.kind, Kind::Changed);
  // Neither a cleared clipboard nor the primary selection is a change.
  wl_copy({"--clear"});
  wl_copy({"--primary", "primary only"});
  // One wait covers both commands above, as an event from either would end it early.
  EXPECT_EQ(a.recv_for(1s).status, Status::Timeout);
  wl_copy({"second"});
  r = a.recv_for(10s);
  ASSERT_EQ(r.status, Status::Event);
  EXPECT_EQ(r.event.kind, Kind::Changed);
  // The second copy gives one event, not one per offered type or a late repeat.
  EXPECT_EQ(a.recv_for(500ms).status, Status::Timeout);
}

TEST_F(ClipboardWayland, ReadsTextCopiedByAnotherClient) {
  // Only Wayland serves: a read cannot come from an X server by mistake.
  EnvGuard display("DISPLAY");
  ::unsetenv("DISPLAY");
  wl_copy({"copied on wayland"});
  // Starts empty, so the read has to open a context itself, with only the Wayland variables to go
  // by.
  std::unique_ptr<clipboard::ClipboardContext> slot;
  auto read = read_soon(slot);
  ASSERT_TRUE(read);
  // One item, however many names for plain text the source offers.
  ASSERT_EQ(read->list.clipboards.size(), 1u);
  EXPECT_EQ(read->list.clipboards[0].format, ClipboardFormat::Text);
  EXPECT_EQ(wayland_payload(read->list.clipboards[0]), "copied on wayland");
  ASSERT_EQ(read->message.union_case(), message::Message::UnionCase::kMultiClipboards);
  EXPECT_EQ(read->message.multi_clipboards().clipboards.size(), 1u);

  // The same context follows the next selection (wl-copy offers its HTML as text too).
  wl_copy({"--type", "text/html", "<b>bold</b>"});
  // Looks for the HTML item by format, because a text item may come along with it and the order is
  // not the point here.
  auto html_of = [](const std::optional<clipboard::ReadClipboard>& r) -> std::optional<std::string> {
    if (r) {
      for (const auto& c : r->list.clipboards)
        if (c.format == ClipboardFormat::Html) return wayland_payload(c);
    }
    return std::nullopt;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<std::string> html;
  // read_soon would not do: it stops at the first message, which may still be the previous text.
  // This loop goes on until HTML shows up or 10 s have passed.
  while (!html && std::chrono::steady_clock::now() < deadline) {
    html = html_of(clipboard::read_clipboard_message(slot, false));
    if (!html) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(html, "<b>bold</b>");
}

TEST_F(ClipboardWayland, ReadsPngCopiedByAnotherClient) {
  // Six pixels of 4 bytes with alpha values 255, 128, 255, 6, 4 and 8. Low alpha makes any
  // premultiplying or dropping of the alpha channel visible in the exact comparison below.
  const clipboard::Rgba picture{{255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 255, 9, 8, 7, 6, 1, 2, 3, 4, 5, 6, 7, 8},
                                3, 2};
  const auto png = clipboard::encode_png(picture);
  ASSERT_TRUE(png);
  const std::string file = (dir_ / "picture.png").string();
  // The temporary stream is closed with this statement, so wl-copy reads a complete file.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  wl_copy({"--type", "image/png"}, file);

  // Opened directly rather than through an empty slot, so the picture can only come from the
  // Wayland context and not from an X11 fall-back.
  auto ctx = clipboard::wayland::open_context();
  ASSERT_TRUE(ctx) << ctx.error().message;
  std::unique_ptr<clipboard::ClipboardContext> slot = std::move(*ctx);
  auto read = read_soon(slot);
  ASSERT_TRUE(read);
  // One offered PNG becomes two items: the decoded pixels first, then the file itself.
  ASSERT_EQ(read->list.clipboards.size(), 2u);
  const auto& rgba = read->list.clipboards[0];
  EXPECT_EQ(rgba.format, ClipboardFormat::ImageRgba);
  EXPECT_EQ(rgba.width, 3);
  EXPECT_EQ(rgba.height, 2);
  EXPECT_EQ(wayland_payload(rgba), std::string(picture.pixels.begin(), picture.pixels.end()));
  const auto& encoded = read->list.clipboards[1];
  EXPECT_EQ(encoded.format, ClipboardFormat::ImagePng);
  EXPECT_FALSE(encoded.compress);
  // Byte for byte the copied file: the PNG is passed on and not encoded again from the pixels.
  EXPECT_EQ(wayland_payload(encoded), std::string(png->begin(), png->end()));
}

TEST_F(ClipboardWayland, WrittenItemsArePastedByOtherClientsAndNotReadBack) {
  EnvGuard display("DISPLAY");
  ::unsetenv("DISPLAY");
  EventReceiver a;
  ASSERT_TRUE(listener::subscribe("a", a.sender()));
  // The write below must come after this, or its change event could be missed.
  ASSERT_TRUE(clipboard::ClipboardListener::wait_ready(10s));

  clipboard::apply_clipboard_items({clipboard::text_clipboard_message("from the peer", ClipboardFormat::Text)},
                                   clipboard::ClipboardSide::Host);
  // Pasted right after the call without polling, so the selection has to be served by the time
  // apply_clipboard_items returns. Both names for plain text must give the same bytes.
  EXPECT_EQ(wl_paste({"--no-newline", "--type", "text/plain;charset=utf-8"}), "from the peer");
  EXPECT_EQ(wl_paste({"--no-newline", "--type", "text/plain"}), "from the peer");
  const auto types = wl_paste({"--list-types"});
  ASSERT_TRUE(types);
  // The newline in the search makes the type end there, so a longer name starting the same way
  // does not match.
  EXPECT_NE(types->find("dyn.com.tarnovel.owner\n"), std::string::npos) << *types;
  EXPECT_EQ(wl_paste({"--type", "dyn.com.tarnovel.owner"}), std::string(1, '\1'));

  // The watcher sees the write like any change; the marker makes the read give nothing back.
  auto r = a.recv_for(10s);
  ASSERT_EQ(r.status, Status::Event);
  EXPECT_EQ(r.event.kind, Kind::Changed);
  std::unique_ptr<clipboard::ClipboardContext> slot;
  EXPECT_FALSE(clipboard::read_clipboard_message(slot, false));
  // force skips the marker check but still leaves the marker out, hence the single text item.
  auto forced = clipboard::read_clipboard_message(slot, true);
  ASSERT_TRUE(forced);
  ASSERT_EQ(forced->list.clipboards.size(), 1u);
  EXPECT_EQ(wayland_payload(forced->list.clipboards[0]), "from the peer");

  // A picture as the peer sent it, replacing the text.
  const auto png = clipboard::encode_png(clipboard::Rgba{{1, 2, 3, 255, 4, 5, 6, 255}, 2, 1});
  ASSERT_TRUE(png);
  message::Clipboard picture;
  picture.format = ClipboardFormat::ImagePng;
  picture.content = base::wire::Bytes(std::span<const uint8_t>(*png));
  clipboard::apply_clipboard_items({picture}, clipboard::ClipboardSide::Client);
  EXPECT_EQ(wl_paste({"--type", "image/png"}), std::string(png->begin(), png->end()));
  // A write replaces the whole selection: the text types of the first write are gone, so wl-paste
  // fails.
  EXPECT_FALSE(wl_paste({"--type", "text/plain"}).has_value());
  EXPECT_EQ(wl_paste({"--type", "dyn.com.tarnovel.owner"}), std::string(1, '\2'));
  r = a.recv_for(10s);
  ASSERT_EQ(r.status, Status::Event);
  EXPECT_EQ(r.event.kind, Kind::Changed);
  // The read ignores what either side wrote, so the client's marker 2 has the same effect as the
  // host's 1 above.
  EXPECT_FALSE(clipboard::read_clipboard_message(slot, false));

  // Another client's copy is read again.
  wl_copy({"after ours"});
  // While our own picture is still the selection the reads give no message, so the first message
  // can only be the new copy.
  auto next = read_soon(slot);
  ASSERT_TRUE(next);
  EXPECT_EQ(wayland_payload(next->list.clipboards.at(0)), "after ours");
}

// The data-control device sets the primary selection apart from the clipboard.
TEST_F(ClipboardWayland, PrimaryIsSetApartFromTheClipboard) {
  EnvGuard display("DISPLAY");
  ::unsetenv("DISPLAY");
  auto ctx = clipboard::wayland::open_context();
  ASSERT_TRUE(ctx) << ctx.error().what();
  // Set first and checked last, so that a set_primary that also replaced the clipboard would be
  // caught.
  ASSERT_TRUE((*ctx)->set({clipboard::Text{"on the clipboard"}}));
  auto set =
      (*ctx)->set_primary({clipboard::Text{"on primary"}, clipboard::owner_marker(clipboard::ClipboardSide::Host)});
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(wl_paste({"--primary", "--no-newline", "--type", "text/plain;charset=utf-8"}), "on primary");
  EXPECT_EQ(wl_paste({"--primary", "--type", "dyn.com.tarnovel.owner"}), std::string(1, '\1'));
  EXPECT_EQ(wl_paste({"--no-newline", "--type", "text/plain;charset=utf-8"}), "on the clipboard");
}

TEST_F(ClipboardWayland, ReadNeverHangsOnAStalledOrDeadSource) {
  // With --foreground wl-copy itself serves the selection, so the pid from the spawn is the one to
  // stop and kill. For the same reason run_tool cannot be used: it would wait for an exit that
  // does not come.
  std::vector<std::string> args = {kWlCopy, "--foreground", "stalled"};
  std::vector<char*> argv;
  for (auto& x : args) argv.push_back(x.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, kWlCopy, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Declared right after the spawn so that a failed ASSERT further down does not leave the process
  // behind. SIGKILL also ends a stopped process, and the wait then collects it.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  } reaper{pid};

  std::unique_ptr<clipboard::ClipboardContext> slot;
  // A successful read first, so that the later failures come from the stalled owner and not from a
  // server that has not started.
  auto first = read_soon(slot);
  ASSERT_TRUE(first);
  EXPECT_EQ(wayland_payload(first->list.clipboards.at(0)), "stalled");

  // The owner stops answering: the read gives up rather than wait for it.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto started = std::chrono::steady_clock::now();
  // The stopped owner still holds the selection and its types are still offered; only the data
  // never arrives. The read must end by its own time limit.
  EXPECT_FALSE(clipboard::read_clipboard_message(slot, false));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // The owner dies: nothing to read, at once.
  ::kill(pid, SIGKILL);
  started = std::chrono::steady_clock::now();
  EXPECT_FALSE(clipboard::read_clipboard_message(slot, false));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // The context is still good for the next owner.
  wl_copy({"fresh"});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<clipboard::ReadClipboard> next;
  // Compares the content as well, so an answer from an earlier selection does not end the loop.
  while (std::chrono::steady_clock::now() < deadline) {
    next = clipboard::read_clipboard_message(slot, false);
    if (next && wayland_payload(next->list.clipboards.at(0)) == "fresh") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(next);
  EXPECT_EQ(wayland_payload(next->list.clipboards.at(0)), "fresh");
}

// Does not use the fixture, as it needs no sway: WAYLAND_DISPLAY names a socket that does not
// exist while DISPLAY points at a working Xvfb.
TEST(ClipboardWaylandFallback, NoCompositorFallsBackToX11) {
  const auto& x = test_support::shared_xvfb();
  if (!x.ok()) GTEST_SKIP() << "Xvfb is not available";
  EnvGuard display("DISPLAY"), wayland("WAYLAND_DISPLAY");
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("WAYLAND_DISPLAY", "pt-no-such-compositor", 1);
  // Has to start before subscribing, because the message about the failed Wayland start is printed
  // while the listener starts.
  testing::internal::CaptureStdout();
  EventReceiver a;
  ASSERT_TRUE(listener::subscribe("a", a.sender()));
  // Kept in a variable instead of asserted here, so that a failure still unsubscribes and ends the
  // capture before the test reports it.
  const bool ready = bool(clipboard::ClipboardListener::wait_ready(10s));
  listener::unsubscribe("a");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ready);
  // The two fixed parts are searched apart, as the error text between them depends on the system.
  EXPECT_NE(out.find("Failed to start wayland: "), std::string::npos) << out;
  EXPECT_NE(out.find(", fall back to x11"), std::string::npos) << out;
}

}  // namespace
