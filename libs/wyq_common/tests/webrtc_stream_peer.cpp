// One side of a WebRTC stream for the stream tests and the benchmark, driven in
// JSON lines: commands on stdin ({"cmd":"endpoint"|"cand"|"send"|"bulk"|"expect"|
// "limit"|"quit"}), events on stdout ({"ev":"endpoint"|"cand"|"open"|"recv"|"got"|
// "recv-error"|"recv-end"|"sent"|"send-error"|"sent-all"|"fatal"}).
// Run as "webrtc_stream_peer offer|answer [congestion-on]", in a HOME of its own.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "webrtc_pattern.h"
#include "wyq_common/config/config.h"
#include "wyq_common/webrtc/webrtc_stream.h"

namespace rtc = wyq_common::webrtc;
using Json = nlohmann::json;

namespace {

std::mutex out_mutex;

void emit(const Json& j) {
  std::lock_guard lock(out_mutex);
  // std::endl flushes, which matters because stdout is a pipe here: the driving test waits for
  // whole lines and would not see an event left in the buffer.
  std::cout << j.dump() << std::endl;
}

// Shared by the coroutines of one io_context that a single thread runs, so it needs no lock.
// `stream` is empty until start() has set up the connection, which on the answering side takes an
// "endpoint" command first.
struct Peer {
  std::optional<rtc::WebRtcStream> stream;
  // Frames to count silently before one "got" event (bulk transfers).
  size_t expect = 0;
  // Goes back to 0 both when the expected count is reached and when a new "expect" command
  // arrives.
  size_t counted = 0;
  std::chrono::steady_clock::time_point first;
};

// Threads of this process with the WebRTC runtime's name.
size_t runtime_threads() {
  // Linux lists one directory per thread under /proc/self/task, and `comm` holds the thread's
  // name. Names are cut to 15 characters there, which "webrtc-io" stays below.
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "webrtc-io";
  }
  return n;
}

// Takes the receiver by value so that it lives in the coroutine's own frame. The loop ends when
// next() gives nothing, which marks the end of gathering.
asio::awaitable<void> relay_candidates(rtc::CandidateReceiver rx) {
  while (auto text = co_await rx.next()) emit({{"ev", "cand"}, {"json", *text}});
}

asio::awaitable<void> receive(Peer& p) {
  // Works on its own clone, so handle() can send on or close p.stream while this coroutine is
  // suspended in recv().
  auto s = p.stream->clone();
  if (auto open = co_await s.wait_connected(20000); !open) {
    emit({{"ev", "fatal"}, {"message", open.error().what()}});
    co_return;
  }
  emit({{"ev", "open"},
        {"route", s.route_text().value_or("")},
        {"relayed", s.is_relayed_route().value_or(false)},
        {"runtime_threads", runtime_threads()}});
  for (;;) {
    auto item = co_await s.recv();
    // An item that is absent means the stream has ended; an item that holds an error means it
    // failed. Both finish the loop, but they are reported as different events.
    if (!item) {
      emit({{"ev", "recv-end"}});
      co_return;
    }
    if (!*item) {
      emit({{"ev", "recv-error"}, {"message", item->error().message}});
      co_return;
    }
    // Counted frames are neither hashed nor printed, which keeps that work out of a bulk transfer.
    // With expect = 3, two frames pass silently, the third emits "got" and clears both counters,
    // and a fourth is reported as "recv" again.
    if (p.expect > 0) {
      if (p.counted++ == 0) p.first = std::chrono::steady_clock::now();
      if (p.counted == p.expect) {
        emit({{"ev", "got"}, {"count", p.counted}});
        p.expect = p.counted = 0;
      }
      continue;
    }
    emit({{"ev", "recv"}, {"len", (*item)->size()}, {"sha", webrtc_test::sha256_hex(**item)}});
  }
}

asio::awaitable<void> start(Peer& p, std::string remote_endpoint) {
  // An empty remote endpoint makes an offer; a given one is answered.
  auto s = co_await rtc::run_on_io_runtime(std::move(remote_endpoint), rtc::kConnectTimeoutMs, false);
  if (!s) {
    emit({{"ev", "fatal"}, {"message", s.error().what()}});
    co_return;
  }
  p.stream.emplace(std::move(*s));
  // Printed before the candidate relay is spawned, so the other side gets the endpoint ahead of
  // the candidates that belong to it.
  emit({{"ev", "endpoint"}, {"text", p.stream->local_endpoint()}});
  auto ex = co_await asio::this_coro::executor;
  // The receiver can be taken once per stream, so start() must run once for a peer.
  asio::co_spawn(ex, relay_candidates(std::move(*p.stream->take_candidate_rx())), asio::detached);
  asio::co_spawn(ex, receive(p), asio::detached);
}

asio::awaitable<void> handle(Peer& p, bool offer, Json cmd, asio::io_context& io) {
  // Each command runs in a coroutine of its own, so a later one may begin while an earlier one is
  // suspended; a driver that needs an order waits for the event in between. Commands that need the
  // stream are ignored while there is none.
  const std::string c = cmd.value("cmd", "");
  if (c == "endpoint") {
    if (offer) {
      if (auto r = p.stream->set_remote_endpoint(cmd.value("text", "")); !r) {
        emit({{"ev", "fatal"}, {"message", r.error().what()}});
      }
    } else {
      co_await start(p, cmd.value("text", ""));
    }
  } else if (c == "cand" && p.stream) {
    if (auto r = rtc::add_remote_ice_candidates(*p.stream, cmd.value("json", "")); !r) {
      emit({{"ev", "cand-dropped"}, {"message", r.error().what()}});
    }
  } else if (c == "send" && p.stream) {
    const size_t n = cmd.value("len", size_t{0});
    auto r = co_await p.stream->send(webrtc_test::pattern(n));
    if (r) {
      emit({{"ev", "sent"}, {"len", n}});
    } else {
      emit({{"ev", "send-error"}, {"len", n}, {"message", r.error().what()}});
    }
  } else if (c == "bulk" && p.stream) {
    const size_t n = cmd.value("len", size_t{0});
    const size_t count = cmd.value("count", size_t{0});
    const auto data = webrtc_test::pattern(n);
    for (size_t i = 0; i < count; ++i) {
      // The first failed send ends the command, so "sent-all" means that all `count` frames were
      // accepted.
      if (auto r = co_await p.stream->send(data); !r) {
        emit({{"ev", "send-error"}, {"message", r.error().what()}});
        co_return;
      }
    }
    emit({{"ev", "sent-all"}});
  } else if (c == "expect") {
    // Has to be handled before the frames arrive, since frames received earlier are reported one
    // by one and not counted.
    p.expect = cmd.value("count", size_t{0});
    p.counted = 0;
  } else if (c == "limit" && p.stream) {
    p.stream->set_frame_limit(cmd.value("len", size_t{0}));
    emit({{"ev", "limited"}});
  } else if (c == "quit") {
    // The close is awaited before the loop stops, since a stopped loop would not resume it.
    if (p.stream) co_await p.stream->close();
    io.stop();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool offer = argc > 1 && std::string(argv[1]) == "offer";
  // mkdtemp replaces the X's in place, so two peers started together get different directories.
  // HOME is changed before the first Config call, so that the options set below do not touch the
  // user's own.
  std::string home = (std::filesystem::temp_directory_path() / "pt-rtcpeer-XXXXXX").string();
  if (::mkdtemp(home.data()) == nullptr) return 1;
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  const bool congestion_on = argc > 2 && std::string(argv[2]) == "congestion-on";
  (void)wyq_common::config::Config::set_option("allow-webrtc-congestion-control", congestion_on ? "Y" : "");
  // A STUN server of our own naming keeps the built-in ones (and their DNS) out.
  (void)wyq_common::config::Config::set_option("ice-servers", "stun:127.0.0.1:3478");

  asio::io_context io;
  // Keeps run() from returning while nothing is pending, as on the answering side before its first
  // command.
  auto work = asio::make_work_guard(io);
  Peer peer;
  if (offer) asio::co_spawn(io, start(peer, ""), asio::detached);
  // getline blocks, so it has a thread of its own. That thread just posts to the loop and leaves
  // the peer to the loop's thread.
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      Json cmd = Json::parse(line, nullptr, false);
      if (!cmd.is_object()) continue;
      // The references point to locals of main, which stay alive because the process leaves
      // through _Exit. The command is copied into the coroutine, since the posted handler is gone
      // before the coroutine ends.
      asio::post(io, [&, cmd = std::move(cmd)] { asio::co_spawn(io, handle(peer, offer, cmd, io), asio::detached); });
    }
    // The end of input stops the loop without closing the stream first, unlike "quit".
    asio::post(io, [&] { io.stop(); });
  });
  io.run();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  // stdin may stay open: the reader thread is left to the process's end.
  input.detach();
  // Leaves without running destructors of static objects, which the reader thread may still be
  // using. No output is lost, as emit() flushes each line.
  std::_Exit(0);
}
