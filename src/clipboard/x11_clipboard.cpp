#include "clipboard/x11_clipboard.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include "clipboard/formats.h"
#include "text/utf8.h"
#include "wyq_common/log.h"

namespace clipboard::x11 {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::clipboard";
// How long an owner may take to answer one conversion, and the owner thread a write.
constexpr auto kReplyWait = std::chrono::milliseconds(2000);

using Clock = std::chrono::steady_clock;

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using XcbPtr = std::unique_ptr<T, FreeDeleter<T>>;

struct Atoms {
  xcb_atom_t clipboard, targets, timestamp, incr, atom, integer, utf8, text_plain_utf8, string, text, html, rtf,
      png, svg, wake, stamp, reply;
};

Result<xcb_atom_t> intern(xcb_connection_t* c, std::string_view name, bool only_if_exists) {
  if (name.empty() || name.size() > 0xffff) return wyq_common::make_error("unusable format name");
  auto cookie = xcb_intern_atom(c, only_if_exists ? 1 : 0, uint16_t(name.size()), name.data());
  XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
  if (!reply) return wyq_common::make_error(fmt::format("cannot intern the atom {}", name));
  return reply->atom;
}

Result<Atoms> intern_all(xcb_connection_t* c) {
  const char* names[] = {"CLIPBOARD", "TARGETS", "TIMESTAMP", "INCR", "ATOM", "INTEGER",
                         "UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/html", "text/rtf",
                         "image/png", "image/svg+xml", "_TARNOVEL_CLIP_WAKE", "_TARNOVEL_CLIP_STAMP",
                         "_TARNOVEL_CLIP_REPLY"};
  constexpr size_t n = sizeof(names) / sizeof(names[0]);
  static_assert(n == sizeof(Atoms) / sizeof(xcb_atom_t));
  xcb_intern_atom_cookie_t cookies[n];
  for (size_t i = 0; i < n; ++i) cookies[i] = xcb_intern_atom(c, 0, uint16_t(std::strlen(names[i])), names[i]);
  xcb_atom_t out[n];
  bool ok = true;
  for (size_t i = 0; i < n; ++i) {
    XcbPtr<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookies[i], nullptr));
    if (!r) ok = false;
    out[i] = r ? r->atom : XCB_NONE;
  }
  if (!ok) return wyq_common::make_error("cannot intern the clipboard atoms");
  Atoms a;
  std::memcpy(&a, out, sizeof(a));
  return a;
}

// Latin-1 for the STRING target: characters beyond it become '?'.
std::string utf8_to_latin1(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    const auto c = text::utf8_char_at(in, i);
    out += c && c->value <= 0xff ? char(c->value) : '?';
    i += c ? c->length : 1;
  }
  return out;
}

std::string latin1_to_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char ch : in) text::append_utf8(out, uint8_t(ch));
  return out;
}

// One target the owner answers: the property type and the bytes.
struct Served {
  xcb_atom_t target;
  xcb_atom_t type;
  SharedBytes data;
};
using Offer = std::vector<Served>;

// An INCR answer in progress.
struct Transfer {
  xcb_atom_t type;
  SharedBytes data;
  size_t offset = 0;
};

class Connection {
 public:
  Connection() = default;
  ~Connection() {
    if (c_) xcb_disconnect(c_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<void> open(const char* display) {
    int screen_number = 0;
    c_ = xcb_connect(display, &screen_number);
    if (xcb_connection_has_error(c_)) return wyq_common::make_error(fmt::format("cannot open display {}", display));
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return wyq_common::make_error(fmt::format("display {} has no screen {}", display, screen_number));
    window_ = xcb_generate_id(c_);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    auto cookie = xcb_create_window_checked(c_, 0, window_, it.data->root, -10, -10, 1, 1, 0,
                                            XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                                            &mask);
    XcbPtr<xcb_generic_error_t> err(xcb_request_check(c_, cookie));
    if (err) return wyq_common::make_error(fmt::format("cannot create the clipboard window (X error {})", err->error_code));
    return {};
  }
  xcb_connection_t* get() const { return c_; }
  xcb_window_t window() const { return window_; }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = XCB_NONE;
};

class X11Context final : public ClipboardContext {
 public:
  ~X11Context() override {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stop_ = true;
      }
      wake();
      thread_.join();
    }
  }

  Result<void> open(const char* display) {
    if (auto r = owner_.open(display); !r) return r;
    if (auto r = reader_.open(display); !r) return r;
    auto atoms = intern_all(owner_.get());
    if (!atoms) return std::unexpected(atoms.error());
    atoms_ = *atoms;
    // Room for the request header; larger items go out in INCR pieces.
    const size_t max_request = size_t(xcb_get_maximum_request_length(owner_.get())) * 4;
    chunk_ = std::min<size_t>(256 * 1024, max_request > 1024 ? max_request - 512 : 512);
    thread_ = std::thread([this] { serve(); });
    return {};
  }

  bool alive() override {
    std::lock_guard lock(mutex_);
    return !thread_ended_ && !xcb_connection_has_error(reader_.get());
  }

  AccessResult<void> set(std::vector<ClipboardData> items) override { return write(kClipboard, std::move(items)); }
  AccessResult<void> set_primary(std::vector<ClipboardData> items) override {
    return write(kPrimary, std::move(items));
  }

  AccessResult<std::vector<ClipboardData>> get(std::span<const ReadFormat> formats) override {
    xcb_connection_t* c = reader_.get();
    if (xcb_connection_has_error(c)) return std::unexpected(other_error("the X connection of the clipboard is closed"));
    XcbPtr<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms_.clipboard), nullptr));
    if (!owner || owner->owner == XCB_NONE) return std::vector<ClipboardData>(formats.size(), Empty{});

    auto listed = convert(atoms_.targets);
    if (!listed) return std::unexpected(listed.error());
    std::vector<xcb_atom_t> targets;
    if (*listed && listed->value().first == atoms_.atom) {
      const auto& b = listed->value().second;
      targets.resize(b.size() / 4);
      std::memcpy(targets.data(), b.data(), targets.size() * 4);
    }
    using Fetch = FetchOnce<xcb_atom_t>;
    auto offered = [&](const xcb_atom_t& a) {
      return a != XCB_NONE && std::find(targets.begin(), targets.end(), a) != targets.end();
    };
    Fetch fetch(offered, [&](const xcb_atom_t& a) -> AccessResult<Fetch::Bytes> {
      auto r = convert(a);
      if (!r) return std::unexpected(r.error());
      if (!*r) return std::nullopt;
      return std::move(r->value().second);
    });
    auto as_string = [](const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); };
    auto text_of = [&](xcb_atom_t a) -> AccessResult<std::optional<std::string>> {
      auto got = fetch(a);
      if (!got) return std::unexpected(got.error());
      if (!**got) return std::nullopt;
      return text::utf8_lossy(as_string(***got));
    };
    using K = ReadFormat::Kind;
    FormatSources from;
    from.text = [&](K kind) -> AccessResult<std::optional<std::string>> {
      if (kind == K::Html) return text_of(atoms_.html);
      if (kind == K::Rtf) return text_of(atoms_.rtf);
      if (kind == K::ImageSvg) return text_of(atoms_.svg);
      AccessResult<std::optional<std::string>> s = std::nullopt;
      for (xcb_atom_t a : {atoms_.utf8, atoms_.text_plain_utf8}) {
        s = text_of(a);
        if (!s || *s) return s;
      }
      auto got = fetch(atoms_.string);
      if (!got) return std::unexpected(got.error());
      if (**got) return latin1_to_utf8(as_string(***got));
      return std::nullopt;
    };
    from.png = [&] { return fetch(atoms_.png); };
    from.special = [&](std::string_view name) -> FetchedBytes {
      // An atom nobody interned cannot be on offer; never create one for a read.
      auto a = intern(c, name, true);
      return fetch(a ? *a : xcb_atom_t(XCB_NONE));
    };
    return read_formats(formats, from);
  }

 private:
  // Maps items to targets. The standard kinds come first so that a special
  // format cannot shadow them; the first item of a target wins.
  // The selections this context can own: CLIPBOARD and PRIMARY, each with an offer of its own.
  enum Selection : size_t { kClipboard = 0, kPrimary = 1, kSelections = 2 };
  xcb_atom_t selection_atom(size_t i) const { return i == kPrimary ? xcb_atom_t(XCB_ATOM_PRIMARY) : atoms_.clipboard; }
  std::optional<size_t> selection_index(xcb_atom_t a) const {
    for (size_t i = 0; i < kSelections; ++i)
      if (selection_atom(i) == a) return i;
    return std::nullopt;
  }

  AccessResult<void> write(size_t sel, std::vector<ClipboardData> items) {
    Offer offer = build_offer(std::move(items));
    std::future<AccessResult<void>> done;
    {
      std::lock_guard lock(mutex_);
      if (thread_ended_) return std::unexpected(other_error("the X connection of the clipboard is closed"));
      std::promise<AccessResult<void>> p;
      done = p.get_future();
      auto& pending = pending_[sel];
      if (pending) pending->second.set_value(std::unexpected(other_error("replaced by a later write")));
      pending.emplace(std::move(offer), std::move(p));
    }
    wake();
    if (done.wait_for(kReplyWait) != std::future_status::ready) {
      return std::unexpected(other_error("the clipboard owner thread did not answer"));
    }
    return done.get();
  }

  Offer build_offer(std::vector<ClipboardData> items) {
    Offer offer;
    auto add = [&](xcb_atom_t target, xcb_atom_t type, SharedBytes data) {
      for (const auto& s : offer)
        if (s.target == target) return;
      offer.push_back({target, type, std::move(data)});
    };
    OfferSinks to;
    to.text = [&](const std::string& text) {
      auto utf8 = share(text);
      add(atoms_.utf8, atoms_.utf8, utf8);
      add(atoms_.text_plain_utf8, atoms_.text_plain_utf8, utf8);
      add(atoms_.string, atoms_.string, share(utf8_to_latin1(text)));
      add(atoms_.text, atoms_.utf8, utf8);
    };
    to.html = [&](const std::string& html) { add(atoms_.html, atoms_.html, share(html)); };
    to.rtf = [&](const std::string& rtf) { add(atoms_.rtf, atoms_.rtf, share(rtf)); };
    to.svg = [&](const std::string& svg) { add(atoms_.svg, atoms_.svg, share(svg)); };
    to.png = [&](std::vector<uint8_t> png) { add(atoms_.png, atoms_.png, share(std::move(png))); };
    to.special = [&](Special& sp) {
      auto a = intern(owner_.get(), sp.name, false);
      if (!a) {
        WLOG_DEBUG("Clipboard format {} left out: {}", text::utf8_lossy(sp.name), a.error().what());
        return;
      }
      // The selection protocol's own targets are answered here, never by an item.
      if (*a == atoms_.targets || *a == atoms_.timestamp || *a == atoms_.incr || sp.name == "MULTIPLE") return;
      add(*a, *a, share(std::move(sp.bytes)));
    };
    offer_items(items, to);
    return offer;
  }

  void wake() {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = owner_.window();
    ev.type = atoms_.wake;
    xcb_send_event(owner_.get(), 0, owner_.window(), XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(owner_.get());
  }

  void serve() {
    xcb_connection_t* c = owner_.get();
    for (;;) {
      XcbPtr<xcb_generic_event_t> ev(xcb_wait_for_event(c));
      if (!ev) break;
      switch (ev->response_type & 0x7f) {
        case XCB_CLIENT_MESSAGE: {
          if (!take_pending()) return finish();
          break;
        }
        case XCB_PROPERTY_NOTIFY: on_property(*reinterpret_cast<xcb_property_notify_event_t*>(ev.get())); break;
        case XCB_SELECTION_REQUEST:
          on_request(*reinterpret_cast<xcb_selection_request_event_t*>(ev.get()));
          break;
        case XCB_SELECTION_CLEAR: {
          const auto& e = *reinterpret_cast<xcb_selection_clear_event_t*>(ev.get());
          const auto sel = selection_index(e.selection);
          if (sel && e.owner == owner_.window()) {
            held_[*sel].owned = false;
            held_[*sel].current.clear();
          }
          break;
        }
        case XCB_DESTROY_NOTIFY: {
          const auto w = reinterpret_cast<xcb_destroy_notify_event_t*>(ev.get())->window;
          std::erase_if(transfers_, [w](const auto& t) { return t.first.first == w; });
          break;
        }
        default: break;
      }
      xcb_flush(c);
    }
    finish();
  }

  void finish() {
    std::lock_guard lock(mutex_);
    thread_ended_ = true;
    for (auto* slots : {&pending_, &inflight_}) {
      for (auto& w : *slots) {
        if (w) w->second.set_value(std::unexpected(other_error("the X connection of the clipboard is closed")));
        w.reset();
      }
    }
  }

  // False when the context is closing.
  bool take_pending() {
    std::lock_guard lock(mutex_);
    if (stop_) return false;
    bool taken = false;
    for (size_t i = 0; i < kSelections; ++i) {
      if (!pending_[i]) continue;
      if (inflight_[i]) inflight_[i]->second.set_value(std::unexpected(other_error("replaced by a later write")));
      inflight_[i] = std::move(pending_[i]);
      pending_[i].reset();
      taken = true;
    }
    if (!taken) return true;
    // Taking a selection needs a server time; a zero-length append yields one.
    xcb_change_property(owner_.get(), XCB_PROP_MODE_APPEND, owner_.window(), atoms_.stamp, atoms_.integer, 32, 0,
                        nullptr);
    return true;
  }

  void on_property(const xcb_property_notify_event_t& e) {
    xcb_connection_t* c = owner_.get();
    if (e.window == owner_.window() && e.atom == atoms_.stamp) {
      std::lock_guard lock(mutex_);
      for (size_t i = 0; i < kSelections; ++i) {
        auto& inflight = inflight_[i];
        if (!inflight) continue;
        const xcb_atom_t selection = selection_atom(i);
        xcb_set_selection_owner(c, owner_.window(), selection, e.time);
        XcbPtr<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
        if (owner && owner->owner == owner_.window()) {
          held_[i] = {std::move(inflight->first), true, e.time};
          inflight->second.set_value({});
        } else {
          inflight->second.set_value(
              std::unexpected(other_error(i == kPrimary ? "the X server did not give the PRIMARY selection"
                                                        : "the X server did not give the clipboard selection")));
        }
        inflight.reset();
      }
      return;
    }
    if (e.state != XCB_PROPERTY_DELETE) return;
    auto it = transfers_.find({e.window, e.atom});
    if (it == transfers_.end()) return;
    Transfer& t = it->second;
    const size_t n = std::min(chunk_, t.data->size() - t.offset);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, e.window, e.atom, t.type, 8, uint32_t(n),
                        n ? t.data->data() + t.offset : nullptr);
    t.offset += n;
    // The zero-length piece ends the transfer.
    if (n == 0) {
      transfers_.erase(it);
      const bool more = std::any_of(transfers_.begin(), transfers_.end(),
                                    [w = e.window](const auto& x) { return x.first.first == w; });
      if (!more) {
        const uint32_t none = 0;
        xcb_change_window_attributes(c, e.window, XCB_CW_EVENT_MASK, &none);
      }
    }
  }

  void on_request(const xcb_selection_request_event_t& e) {
    xcb_connection_t* c = owner_.get();
    // Old clients leave the property out: the target names it then.
    const xcb_atom_t property = e.property == XCB_NONE ? e.target : e.property;
    bool answered = false;
    const auto sel = selection_index(e.selection);
    const Held* held = sel ? &held_[*sel] : nullptr;
    const bool ours = held && held->owned && (e.time == XCB_CURRENT_TIME || e.time >= held->time);
    if (ours && e.target == atoms_.targets) {
      std::vector<xcb_atom_t> list = {atoms_.targets, atoms_.timestamp};
      for (const auto& s : held->current) list.push_back(s.target);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, e.requestor, property, atoms_.atom, 32, uint32_t(list.size()),
                          list.data());
      answered = true;
    } else if (ours && e.target == atoms_.timestamp) {
      const uint32_t t = held->time;
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, e.requestor, property, atoms_.integer, 32, 1, &t);
      answered = true;
    } else if (ours) {
      for (const auto& s : held->current) {
        if (s.target != e.target) continue;
        if (s.data->size() <= chunk_) {
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, e.requestor, property, s.type, 8, uint32_t(s.data->size()),
                              s.data->data());
        } else {
          const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
          xcb_change_window_attributes(c, e.requestor, XCB_CW_EVENT_MASK, &mask);
          const uint32_t size = uint32_t(std::min<size_t>(s.data->size(), UINT32_MAX));
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, e.requestor, property, atoms_.incr, 32, 1, &size);
          transfers_[{e.requestor, property}] = Transfer{s.type, s.data, 0};
        }
        answered = true;
        break;
      }
    }
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = e.time;
    n.requestor = e.requestor;
    n.selection = e.selection;
    n.target = e.target;
    n.property = answered ? property : XCB_NONE;
    xcb_send_event(c, 0, e.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
  }

  // The next event of the reader connection that `match` accepts, or nothing by the deadline.
  template <typename Match>
  XcbPtr<xcb_generic_event_t> wait_event(Clock::time_point deadline, Match match) {
    xcb_connection_t* c = reader_.get();
    for (;;) {
      while (XcbPtr<xcb_generic_event_t> ev{xcb_poll_for_event(c)}) {
        if (match(*ev)) return ev;
      }
      if (xcb_connection_has_error(c)) return nullptr;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return nullptr;
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&p, 1, int(left));
    }
  }

  // The owner's answer for one target: its type and bytes, or nothing when refused.
  AccessResult<std::optional<std::pair<xcb_atom_t, std::vector<uint8_t>>>> convert(xcb_atom_t target) {
    xcb_connection_t* c = reader_.get();
    const xcb_window_t w = reader_.window();
    xcb_delete_property(c, w, atoms_.reply);
    xcb_convert_selection(c, w, atoms_.clipboard, target, atoms_.reply, XCB_CURRENT_TIME);
    xcb_flush(c);
    auto ev = wait_event(Clock::now() + kReplyWait, [&](const xcb_generic_event_t& e) {
      if ((e.response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
      const auto& n = reinterpret_cast<const xcb_selection_notify_event_t&>(e);
      return n.requestor == w && n.selection == atoms_.clipboard && n.target == target;
    });
    if (!ev) return std::unexpected(other_error("the clipboard owner did not answer"));
    if (reinterpret_cast<xcb_selection_notify_event_t*>(ev.get())->property == XCB_NONE) return std::nullopt;

    auto read = [&]() -> XcbPtr<xcb_get_property_reply_t> {
      return XcbPtr<xcb_get_property_reply_t>(xcb_get_property_reply(
          c, xcb_get_property(c, 1, w, atoms_.reply, XCB_GET_PROPERTY_TYPE_ANY, 0, uint32_t(kMaxReadItem / 4)),
          nullptr));
    };
    auto first = read();
    if (!first) return std::unexpected(other_error("the clipboard answer could not be read"));
    if (first->type == XCB_NONE) return std::nullopt;
    auto bytes_of = [](xcb_get_property_reply_t* r) {
      const auto* p = static_cast<const uint8_t*>(xcb_get_property_value(r));
      // The length is in bytes already, whatever the format.
      return std::span<const uint8_t>(p, size_t(xcb_get_property_value_length(r)));
    };
    std::vector<uint8_t> out;
    if (first->type != atoms_.incr) {
      if (first->bytes_after) return std::unexpected(other_error("clipboard item larger than 256 MiB refused"));
      auto b = bytes_of(first.get());
      out.assign(b.begin(), b.end());
      return std::pair{first->type, std::move(out)};
    }
    // INCR: every deletion of the property asks the owner for the next piece.
    xcb_atom_t type = XCB_NONE;
    for (;;) {
      auto note = wait_event(Clock::now() + kReplyWait, [&](const xcb_generic_event_t& e) {
        if ((e.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto& n = reinterpret_cast<const xcb_property_notify_event_t&>(e);
        return n.window == w && n.atom == atoms_.reply && n.state == XCB_PROPERTY_NEW_VALUE;
      });
      if (!note) return std::unexpected(other_error("the clipboard owner stopped sending"));
      auto piece = read();
      if (!piece) return std::unexpected(other_error("the clipboard answer could not be read"));
      auto b = bytes_of(piece.get());
      if (b.empty()) break;
      type = piece->type;
      if (out.size() + b.size() > kMaxReadItem || piece->bytes_after) {
        return std::unexpected(other_error("clipboard item larger than 256 MiB refused"));
      }
      out.insert(out.end(), b.begin(), b.end());
    }
    return std::pair{type, std::move(out)};
  }

  Connection owner_;   // the serving thread's; set() only sends on it
  Connection reader_;  // get()'s, from the caller's thread
  Atoms atoms_{};
  size_t chunk_ = 0;
  std::thread thread_;

  std::mutex mutex_;
  bool stop_ = false;
  bool thread_ended_ = false;
  using Write = std::pair<Offer, std::promise<AccessResult<void>>>;
  // One slot of each per selection.
  std::array<std::optional<Write>, kSelections> pending_;   // handed over by write()
  std::array<std::optional<Write>, kSelections> inflight_;  // waiting for its server time

  // The serving thread's own, per selection.
  struct Held {
    Offer current;
    bool owned = false;
    xcb_timestamp_t time = 0;
  };
  std::array<Held, kSelections> held_;
  std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> transfers_;
};

}  // namespace

Result<std::unique_ptr<ClipboardContext>> open_context() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return wyq_common::make_error("No X display for the clipboard: DISPLAY is not set");
  }
  auto ctx = std::make_unique<X11Context>();
  if (auto r = ctx->open(display); !r) return std::unexpected(r.error());
  return ctx;
}

}  // namespace clipboard::x11
