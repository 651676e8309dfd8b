#include "pellam_viewer/headless.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/wire/debug.h"
#include "client/io_loop/io_loop.h"
#include "client/keys/keys.h"
#include "client/session/session.h"
#include "client/start/session_start.h"
#include "client/session/session_config.h"
#include "pellam_viewer/handlers.h"
#include "pellam_viewer/tiles.h"
#include "clipboard/png.h"
#include "pellam_viewer/input.h"
#include "pellam_viewer/slots.h"
#include "pellam_viewer/switch_sides.h"
#include "text/utf8.h"
#include "wyq_common/config/init_log.h"

namespace pellam_viewer {
namespace {

// Bytes are read from the descriptor itself: a buffered reader would swallow
// commands behind the password line.
bool read_byte_line(std::string& line) {
  line.clear();
  char c = 0;
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    line.push_back(c);
  }
}

std::string clean_password(std::string line) {
  if (!text::is_valid_utf8(line)) {
    std::string lossy = text::utf8_lossy(line);
    line = lossy.substr(0, lossy.find("\xEF\xBF\xBD"));
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// Whole lines only: events come from several threads.
void write_out(std::string_view out) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void write_line(std::string out) {
  out.push_back('\n');
  write_out(out);
}

std::string event_text(const nlohmann::json& event) {
  return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_event(const nlohmann::json& event) { write_line(event_text(event)); }

// The "tile" event as write_event would write it (members in name order), without
// a JSON document for each of the hundreds of tiles a moving screen gives a frame.
void append_tile_event(std::string& out, const TileView& t) {
  char line[96];
  const int n = std::snprintf(line, sizeof line,
                              R"({"ev":"tile","h":%u,"w":%u,"x":%u,"y":%u})"
                              "\n",
                              t.h, t.w, t.x, t.y);
  out.append(line, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof line) - 1)));
}

const std::string* string_member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The picture as the page would draw it, put together from the tiles. A frame's
// first line leaves at once, so that a reader sees the frame begin; the rest leave
// together once its last tile is drawn: two writes instead of hundreds.
class Page {
 public:
  void draw(std::span<const uint8_t> message) {
    TileView t;
    if (!decode_tile(message, t)) return;
    bool first = false;
    {
      std::lock_guard lock(mu_);
      if (t.full_width != picture_.width || t.full_height != picture_.height) {
        picture_.width = t.full_width;
        picture_.height = t.full_height;
        picture_.pixels.assign(size_t{t.full_width} * t.full_height * 4, 0);
      }
      if (t.x + t.w > picture_.width || t.y + t.h > picture_.height) return;
      for (uint32_t r = 0; r < t.h; ++r)
        std::memcpy(&picture_.pixels[(size_t{t.y + r} * picture_.width + t.x) * 4], &t.pixels[size_t{r} * t.w * 4],
                    size_t{t.w} * 4);
      append_tile_event(pending_, t);
      if (auto pixel = watched_change(t)) {
        pending_ += event_text(*pixel);
        pending_.push_back('\n');
      }
      first = std::exchange(frame_begun_, true) == false;
    }
    if (first) write_pending();
  }
  void frame_drawn() {
    write_pending();
    std::lock_guard lock(mu_);
    frame_begun_ = false;
  }
  void watch(PixelWatch w) {
    std::lock_guard lock(mu_);
    watch_ = w;
    last_.reset();
  }
  clipboard::Rgba picture() {
    std::lock_guard lock(mu_);
    return picture_;
  }

 private:
  // The watched pixel's event when this tile covers it with a new colour; the
  // time is taken here, once the picture holds it.
  std::optional<nlohmann::json> watched_change(const TileView& t) {
    if (!watch_ || watch_->x < t.x || watch_->x >= t.x + t.w || watch_->y < t.y || watch_->y >= t.y + t.h) {
      return std::nullopt;
    }
    const uint8_t* p = &picture_.pixels[(size_t{watch_->y} * picture_.width + watch_->x) * 4];
    const std::array<uint8_t, 3> rgb{p[0], p[1], p[2]};
    if (last_ == rgb) return std::nullopt;
    last_ = rgb;
    return nlohmann::json{{"ev", "pixel"}, {"rgb", rgb}, {"t_ns", monotonic_ns()}};
  }

  void write_pending() {
    std::string out;
    {
      std::lock_guard lock(mu_);
      if (pending_.empty()) return;
      out.swap(pending_);
      pending_.reserve(std::max<size_t>(out.capacity(), size_t{1} << 15));
    }
    write_out(out);
  }

  std::mutex mu_;
  clipboard::Rgba picture_;
  std::optional<PixelWatch> watch_;
  std::optional<std::array<uint8_t, 3>> last_;
  std::string pending_;
  bool frame_begun_ = false;
};

// Never destroyed: a decoder thread may still hand over a frame while the
// program ends, after the static destructors have begun.
Page& PAGE() {
  static Page* page = new Page;
  return *page;
}

class HeadlessScreenHandler : public pellam_viewer::ViewerScreenHandler {
 public:
  using ViewerScreenHandler::ViewerScreenHandler;
  void show_frame(size_t display, std::span<const uint8_t> bytes, uint32_t width, uint32_t height) override {
    ViewerScreenHandler::show_frame(display, bytes, width, height);
    PAGE().frame_drawn();
  }
};

void dump_picture(const nlohmann::json& j) {
  const std::string* path = string_member(j, "path");
  if (path == nullptr || path->empty()) {
    write_event({{"ev", "error"}, {"text", "dump needs a \"path\" text"}});
    return;
  }
  const clipboard::Rgba picture = PAGE().picture();
  if (picture.width == 0 || picture.height == 0) {
    write_event({{"ev", "error"}, {"text", "dump: no picture yet"}});
    return;
  }
  auto png = clipboard::encode_png(picture);
  std::error_code ec;
  if (png) {
    std::ofstream f(*path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    if (!f.flush()) ec = std::make_error_code(std::errc::io_error);
  }
  if (!png || ec) {
    write_event({{"ev", "error"}, {"text", "dump: cannot write " + text::utf8_lossy(*path)}});
    return;
  }
  write_event({{"ev", "dumped"}, {"path", *path}, {"width", picture.width}, {"height", picture.height}});
}

bool files_selected();

// Actions the viewer runs itself instead of queuing them on the session, and the
// page's own input objects ({"t": ...}), read as the window reads them.
bool run_viewer_action(std::string_view line, const client::session::Session& session) {
  const auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return false;
  if (auto kind = input_kind(j)) {
    const bool applied = files_selected() ? apply_file_action(session, j) : apply_screen_input(session, j);
    if (!applied) write_event({{"ev", "error"}, {"text", "unknown input \"" + text::utf8_lossy(*kind) + "\""}});
    return true;
  }
  const std::string* name = string_member(j, "cmd");
  if (name == nullptr) return false;
  if (*name == "switch_sides") {
    start_switch_sides();
    return true;
  }
  if (*name == "dump") {
    dump_picture(j);
    return true;
  }
  if (*name == "watch") {
    auto w = parse_watch(j);
    if (!w) {
      write_event({{"ev", "error"}, {"text", w.error().message}});
    } else {
      PAGE().watch(*w);
      write_event({{"ev", "watching"}, {"x", w->x}, {"y", w->y}});
    }
    return true;
  }
  return false;
}

// Reads command lines until the end of input or until `stop_fd` becomes readable.
void read_commands(const client::session::Session& session, int stop_fd) {
  std::string buf;
  char chunk[4096];
  while (true) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t pos = 0;
    for (size_t nl; (nl = buf.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      std::string_view line(buf.data() + pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty() || run_viewer_action(line, session)) continue;
      auto command = parse_headless_command(line, session);
      if (command) {
        session.send(std::move(*command));
      } else {
        write_event({{"ev", "error"}, {"text", command.error().message}});
      }
    }
    buf.erase(0, pos);
  }
  // A close given before the round has opened its command slot would be lost, so
  // it is given again until the session is over.
  while (true) {
    session.send(client::cmd::Close{});
    pollfd stop{stop_fd, POLLIN, 0};
    if (::poll(&stop, 1, 200) != 0 && (stop.revents != 0 || errno != EINTR)) return;
  }
}

// The input commands: the message is built by the session's own input operations.
wyq_common::Result<int32_t> int32_member(const nlohmann::json& j, const char* key) {
  const std::string name = std::string("\"") + key + "\"";
  auto it = j.find(key);
  if (it == j.end()) return wyq_common::make_error("needs a " + name + " number");
  if (!it->is_number_integer()) return wyq_common::make_error(name + " is no whole number");
  const bool fits = it->is_number_unsigned() ? it->get<uint64_t>() <= INT32_MAX
                                             : it->get<int64_t>() >= INT32_MIN && it->get<int64_t>() <= INT32_MAX;
  if (!fits) return wyq_common::make_error(name + " is out of range");
  return static_cast<int32_t>(it->get<int64_t>());
}

wyq_common::Result<bool> flag_member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return false;
  if (!it->is_boolean()) return wyq_common::make_error(std::string("\"") + key + "\" is no true or false");
  return it->get<bool>();
}

std::optional<message::ControlKey> control_key_named(const nlohmann::json& j) {
  if (!j.is_string()) return std::nullopt;
  const auto& name = j.get_ref<const std::string&>();
  for (const auto& v : base::wire::EnumInfo<message::ControlKey>::type().values)
    if (v.name == name) return static_cast<message::ControlKey>(v.number);
  return std::nullopt;
}

wyq_common::Result<client::SessionCommand> parse_input_command(std::string_view name, const nlohmann::json& j,
                                                               const client::session::Session& session) {
  if (name == "mouse") {
    auto mask = int32_member(j, "mask");
    auto x = int32_member(j, "x");
    auto y = int32_member(j, "y");
    for (const auto* r : {&mask, &x, &y})
      if (!*r) return wyq_common::make_error("mouse " + r->error().message);
    bool flags[4] = {};
    const char* keys[4] = {"alt", "ctrl", "shift", "command"};
    for (int i = 0; i < 4; ++i) {
      auto f = flag_member(j, keys[i]);
      if (!f) return wyq_common::make_error("mouse " + f.error().message);
      flags[i] = *f;
    }
    return client::message_command(session.mouse_message(*mask, *x, *y, flags[0], flags[1], flags[2], flags[3]));
  }
  message::KeyEvent event;
  for (auto [key, field] : {std::pair{"down", &event.down}, std::pair{"press", &event.press}}) {
    auto f = flag_member(j, key);
    if (!f) return wyq_common::make_error("key " + f.error().message);
    *field = *f;
  }
  if (auto it = j.find("modifiers"); it != j.end()) {
    if (!it->is_array()) return wyq_common::make_error("key \"modifiers\" is no list");
    for (const auto& m : *it) {
      auto k = control_key_named(m);
      if (!k) return wyq_common::make_error("key \"modifiers\" holds an unknown control key");
      event.modifiers.push_back(*k);
    }
  }
  const int members = int(j.contains("code")) + int(j.contains("chr")) + int(j.contains("control_key"));
  if (members != 1) return wyq_common::make_error("key needs one of \"code\", \"chr\" and \"control_key\"");
  if (auto it = j.find("control_key"); it != j.end()) {
    auto k = control_key_named(*it);
    if (!k) return wyq_common::make_error("key \"control_key\" is no known control key");
    event.set_control_key(*k);
    event.mode = message::KeyboardMode::Legacy;
  } else if (auto c = j.find("code"); c != j.end()) {
    const auto* row = c->is_string() ? client::keys::key_of_name(c->get_ref<const std::string&>()) : nullptr;
    if (row == nullptr) return wyq_common::make_error("key \"code\" is no known key-code name");
    auto native = client::keys::code_of_key(client::keys::key_table_for_platform(session.peer_platform()), *row);
    if (!native) return wyq_common::make_error("key \"code\" has no code on the peer's platform");
    event.set_chr(*native);
    event.mode = message::KeyboardMode::Map;
  } else {
    auto chr = int32_member(j, "chr");
    if (!chr || *chr < 0) return wyq_common::make_error("key \"chr\" is no key code");
    event.set_chr(static_cast<uint32_t>(*chr));
    event.mode = message::KeyboardMode::Map;
  }
  return client::message_command(session.key_message(std::move(event)));
}

// The file commands: one session command each, as the file panel gives them.
wyq_common::Result<std::string> text_member(const nlohmann::json& j, const char* key) {
  const std::string* v = string_member(j, key);
  if (v == nullptr) return wyq_common::make_error(std::string("needs a \"") + key + "\" text");
  return *v;
}

std::optional<wyq_common::Result<client::SessionCommand>> parse_file_command(std::string_view name,
                                                                             const nlohmann::json& j) {
  using R = wyq_common::Result<client::SessionCommand>;
  const std::string prefix = std::string(name) + " ";
  auto fail = [&](const wyq_common::Error& e) { return R(wyq_common::make_error(prefix + e.message)); };
  auto number = [&](const char* key, bool optional, int32_t& out) -> std::optional<wyq_common::Error> {
    if (optional && !j.contains(key)) return std::nullopt;
    auto v = int32_member(j, key);
    if (!v) return v.error();
    out = *v;
    return std::nullopt;
  };
  auto flag = [&](const char* key, bool& out) -> std::optional<wyq_common::Error> {
    auto v = flag_member(j, key);
    if (!v) return v.error();
    out = *v;
    return std::nullopt;
  };
  if (name == "send_files" || name == "add_job") {
    client::cmd::SendFiles f;
    auto path = text_member(j, "path");
    if (!path) return fail(path.error());
    auto to = text_member(j, "to");
    if (!to) return fail(to.error());
    f.path = std::move(*path);
    f.to = std::move(*to);
    for (auto e : {number("id", false, f.id), number("file_num", true, f.file_num),
                   flag("include_hidden", f.include_hidden), flag("is_remote", f.is_remote)})
      if (e) return fail(*e);
    if (name == "add_job") return R(client::cmd::AddJob{std::move(f)});
    return R(std::move(f));
  }
  if (name == "resume_job") {
    client::cmd::ResumeJob r;
    for (auto e : {number("id", false, r.id), flag("is_remote", r.is_remote)})
      if (e) return fail(*e);
    return R(r);
  }
  if (name == "cancel_job") {
    client::cmd::CancelJob c;
    if (auto e = number("id", false, c.id)) return fail(*e);
    return R(c);
  }
  if (name == "confirm_override") {
    client::cmd::SetConfirmOverrideFile c;
    for (auto e : {number("id", false, c.id), number("file_num", false, c.file_num),
                   flag("need_override", c.need_override), flag("remember", c.remember),
                   flag("is_upload", c.is_upload)})
      if (e) return fail(*e);
    return R(c);
  }
  if (name == "create_dir") {
    // The file panel makes a job's empty directories itself: they are no part of its file list.
    client::cmd::CreateDir c;
    auto path = text_member(j, "path");
    if (!path) return fail(path.error());
    c.path = std::move(*path);
    for (auto e : {number("id", false, c.id), flag("is_remote", c.is_remote)})
      if (e) return fail(*e);
    return R(std::move(c));
  }
  if (name == "read_remote_dir") {
    auto path = text_member(j, "path");
    if (!path) return fail(path.error());
    message::FileAction action;
    action.mut_read_dir().path = std::move(*path);
    bool hidden = false;
    if (auto e = flag("include_hidden", hidden)) return fail(*e);
    action.mut_read_dir().include_hidden = hidden;
    message::Message msg;
    msg.set_file_action(std::move(action));
    return R(client::message_command(std::move(msg)));
  }
  return std::nullopt;
}

bool files_selected() {
  const char* v = std::getenv("TARNOVEL_HEADLESS_VIEWER");
  return v != nullptr && std::string_view(v) == "files";
}

}  // namespace

bool headless_selected() {
  const char* v = std::getenv("TARNOVEL_HEADLESS_VIEWER");
  return v != nullptr && (std::string_view(v) == "1" || std::string_view(v) == "files");
}

wyq_common::Result<client::SessionCommand> parse_headless_command(std::string_view line,
                                                                  const client::session::Session& session) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return wyq_common::make_error("malformed command line");
  const std::string* name = string_member(j, "cmd");
  if (name == nullptr) return wyq_common::make_error("command without \"cmd\"");
  if (*name == "login") {
    const std::string* password = string_member(j, "password");
    if (password == nullptr) return wyq_common::make_error("login needs a \"password\" text");
    return client::cmd::Login{"", "", *password, false};
  }
  if (*name == "2fa") {
    const std::string* code = string_member(j, "code");
    if (code == nullptr) return wyq_common::make_error("2fa needs a \"code\" text");
    message::Message msg;
    msg.set_auth_2fa(
        session.config()->read([&](const client::SessionConfig& c) { return client::make_auth_2fa(c, *code); }));
    return client::message_command(std::move(msg));
  }
  if (*name == "accept_insecure") return client::cmd::AcceptInsecure{};
  if (*name == "refuse_insecure") return client::cmd::Cancel{};
  if (*name == "close") return client::cmd::Close{};
  if (*name == "mouse" || *name == "key") return parse_input_command(*name, j, session);
  if (*name == "show_my_cursor") {
    auto it = j.find("on");
    if (it == j.end() || !it->is_boolean())
      return wyq_common::make_error("show_my_cursor needs an \"on\" true or false");
    // No, not an unset switch, turns it off in a running session.
    message::Message msg;
    msg.mut_misc().mut_option().show_my_cursor =
        it->get<bool>() ? message::OptionMessage::BoolOption::Yes : message::OptionMessage::BoolOption::No;
    return client::message_command(std::move(msg));
  }
  if (auto file = parse_file_command(*name, j)) return std::move(*file);
  return wyq_common::make_error("unknown command \"" + text::utf8_lossy(*name) + "\"");
}

wyq_common::Result<PixelWatch> parse_watch(const nlohmann::json& j) {
  PixelWatch w;
  for (auto [key, out] : {std::pair{"x", &w.x}, std::pair{"y", &w.y}}) {
    auto v = int32_member(j, key);
    if (!v) return wyq_common::make_error("watch " + v.error().message);
    // Tiles place themselves with 16-bit values.
    if (*v < 0 || *v > 0xFFFF) return wyq_common::make_error(std::string("watch \"") + key + "\" is out of range");
    *out = static_cast<uint32_t>(*v);
  }
  return w;
}

int run_headless_viewer(std::string peer_id) { return run_headless_session(std::move(peer_id), std::nullopt); }

int run_port_forward_viewer(std::string peer_id, std::vector<std::string> forward_args) {
  return run_headless_session(std::move(peer_id), std::move(forward_args));
}

int run_headless_session(std::string peer_id, std::optional<std::vector<std::string>> forward_args) {
  // Standard output carries the events, so the log goes to the role's file.
  auto logger = wyq_common::init_log(forward_args ? "port-forward" : "pellam-connect");
  std::string first;
  (void)read_byte_line(first);
  std::string password = clean_password(std::move(first));

  const bool files = !forward_args && files_selected();
  std::shared_ptr<client::session::SessionUiHandler> handler;
  if (files) {
    handler = std::make_shared<pellam_viewer::ViewerFilesHandler>(write_event);
  } else {
    handler = std::make_shared<HeadlessScreenHandler>(write_event, false, [](std::span<const uint8_t> tile, bool) {
      PAGE().draw(tile);
      return true;
    });
  }
  const auto kind = forward_args ? client::ConnType::PortForward
                    : files      ? client::ConnType::FileTransfer
                                 : client::ConnType::DefaultConn;
  auto session = client::session::Session::create(handler, std::move(peer_id), kind, std::nullopt, std::nullopt,
                                                  std::nullopt, password);
  if (forward_args) session.args = std::move(*forward_args);
  SCREEN_SESSION().set(session);

  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    std::perror("pipe");
    return 1;
  }
  std::thread commands([&] { read_commands(session, stop[0]); });
  std::thread worker([session] { client::session::run_session_thread(session); });
  worker.join();
  (void)!::write(stop[1], "x", 1);
  commands.join();
  ::close(stop[0]);
  ::close(stop[1]);
  SCREEN_SESSION().set(std::nullopt);
  return 0;
}

}  // namespace pellam_viewer
