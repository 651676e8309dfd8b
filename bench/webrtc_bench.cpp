// The WebRTC stack between two network namespaces joined by a veth, each side a
// child process (needs root):
// - offer to open channel: from the offer leaving the offerer until its channel
//   opens, ours against ours beside aiortc against aiortc;
// - 1 MiB in 16 messages of 64 KiB, ours against ours with the congestion
//   control on and off, beside usrsctp alone in memory (two associations in this
//   process, packets handed across by a queue, no DTLS and no ICE);
// - 16 frames of 1 MiB through the session stream (fragments, send gate,
//   reassembly) ours against ours, with the congestion switch on and off.

#include <arpa/inet.h>
#include <unistd.h>
#include <usrsctp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "fixture_process.h"
#include "veth_pair.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// With kCount this makes the bulk payload: 65536 * 16 = 1048576 bytes, exactly 1 MiB.
constexpr size_t kMessage = 65536;
// Mean seconds per iteration of each measurement, for the ratios printed at the end.
double g_open_ours = 0, g_open_aiortc = 0, g_bulk_on = 0, g_bulk_off = 0, g_bulk_memory = 0;
// Zero means "not measured": a benchmark that was filtered out, or gave up before storing its
// mean, leaves it, and main() then prints no ratio from it.
double g_stream_on = 0, g_stream_off = 0;
constexpr size_t kCount = 16;

// Built on first use and kept for the whole run, so the benchmarks share one pair of namespaces.
// Null means not root or a failed set-up; callers must check that before they build a Pair or
// StreamPair, whose constructors dereference the result.
test_support::VethPair* net() {
  static auto* const n = ::geteuid() == 0 ? new test_support::VethPair : nullptr;
  return n != nullptr && n->ok() ? n : nullptr;
}

// Puts the command that enters the namespace in front of the peer's own command line. The
// congestion switch reaches our peer only; for aiortc it is ignored.
std::vector<std::string> peer(bool ours, bool offer, const std::string& ns, bool congestion_off = false) {
  std::vector<std::string> args = test_support::NatTopology::in(ns);
  if (ours) {
    args.push_back(PT_WEBRTC_PEER);
    args.push_back(offer ? "offer" : "answer");
    if (congestion_off) args.push_back("congestion-off");
  } else {
    for (auto& a : test::FixtureProcess::python("aiortc_peer.py", {offer ? "offer" : "answer"})) args.push_back(a);
  }
  return args;
}

// Relays signalling between the two until `stop` accepts an event of one side
// (true: the offerer's); the time of the offer is noted.
struct Pair {
  // Members are built in this order, so the offerer's process is started before the answerer's.
  test::FixtureProcess offer, answer;
  Clock::time_point offered{};
  Pair(bool ours, bool congestion_off)
      : offer(peer(ours, true, net()->a(), congestion_off)), answer(peer(ours, false, net()->b(), congestion_off)) {}

  // Takes turns reading the two sides with a short wait, so a silent side holds up the other by
  // about 2 ms at a time. That delay is part of the measured open time, but ours and aiortc go
  // through the same loop and bear it alike. Returns false once the limit has passed.
  bool run_until(const std::function<bool(bool, const Json&)>& stop, std::chrono::seconds limit = 20s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      for (const bool from_offer : {true, false}) {
        auto& from = from_offer ? offer : answer;
        auto& to = from_offer ? answer : offer;
        auto text = from.line(2ms);
        if (!text) continue;
        // Parsing without exceptions turns a line that isn't JSON into a discarded value, which
        // the object check then skips.
        Json j = Json::parse(*text, nullptr, false);
        if (!j.is_object()) continue;
        const std::string ev = j.value("ev", "");
        if (ev == "desc") {
          // Noted before the offer is passed on, so the answerer's handling of it falls inside the
          // measured time.
          if (from_offer) offered = Clock::now();
          to.send(Json{{"cmd", "desc"}, {"type", j["type"]}, {"sdp", j["sdp"]}});
        } else if (ev == "cand") {
          to.send(Json{{"cmd", "cand"}, {"candidate", j["candidate"]}});
        } else if (stop(from_offer, j)) {
          return true;
        }
      }
    }
    return false;
  }
  // The two sides may report in either order, so both flags are kept until the second one is set.
  // Candidates are still relayed in between, as one side can open while the other is still
  // connecting.
  bool open() {
    bool a = false, b = false;
    return run_until([&](bool from_offer, const Json& j) {
      if (j.value("ev", "") == "open") (from_offer ? a : b) = true;
      return a && b;
    });
  }
};

void BM_OfferToOpen(benchmark::State& state) {
  const bool ours = state.range(0) == 1;
  if (net() == nullptr) {
    state.SkipWithError("needs root for network namespaces");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    // New processes for each iteration, so no connection state carries over. Their start-up isn't
    // counted, because the time runs from p.offered and not from here.
    Pair p(ours, false);
    if (!p.open()) {
      state.SkipWithError("the channel did not open");
      return;
    }
    const double t = std::chrono::duration<double>(Clock::now() - p.offered).count();
    total += t;
    state.SetIterationTime(t);
  }
  (ours ? g_open_ours : g_open_aiortc) = total / static_cast<double>(state.iterations());
  state.SetLabel(ours ? "ours <-> ours" : "aiortc <-> aiortc");
}
// Manual time makes the library report the values given to SetIterationTime, which leaves out the
// launch of the processes.
BENCHMARK(BM_OfferToOpen)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Bulk(benchmark::State& state) {
  const bool congestion_off = state.range(0) == 1;
  if (net() == nullptr) {
    state.SkipWithError("needs root for network namespaces");
    return;
  }
  // One connection serves all iterations: set-up stays out of the time, and later iterations run
  // on an association that has already carried data.
  Pair p(true, congestion_off);
  if (!p.open()) {
    state.SkipWithError("the channel did not open");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    // The clock starts before the command is sent, so the trip through the offerer's input is
    // included, as is the report coming back from the answerer.
    const auto start = Clock::now();
    p.offer.send(Json{{"cmd", "bulk"}, {"len", kMessage}, {"count", kCount}});
    // Signalling is over: only the receiver is read, so no polling of the other side adds to the time.
    size_t got = 0;
    while (got < kCount) {
      // The 20 seconds apply to each line read, not to the whole transfer. Events other than
      // "recv" are read and passed over.
      auto text = p.answer.line(20s);
      if (!text) {
        state.SkipWithError("the transfer did not finish");
        return;
      }
      if (Json::parse(*text, nullptr, false).value("ev", "") == "recv") ++got;
    }
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    total += t;
    state.SetIterationTime(t);
  }
  (congestion_off ? g_bulk_off : g_bulk_on) = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage * kCount));
  state.SetLabel(congestion_off ? "ours, congestion control off" : "ours, congestion control on");
}
BENCHMARK(BM_Bulk)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Two session streams, an offer and its answer; signalling relayed until both open.
struct StreamPair {
  test::FixtureProcess offer, answer;
  explicit StreamPair(bool congestion_on)
      : offer(stream_peer(true, congestion_on, net()->a())), answer(stream_peer(false, congestion_on, net()->b())) {}
  // Unlike peer(), this passes the switch in both cases, so the setting is explicit on either
  // side.
  static std::vector<std::string> stream_peer(bool offer, bool congestion_on, const std::string& ns) {
    std::vector<std::string> args = test_support::NatTopology::in(ns);
    args.push_back(PT_WEBRTC_STREAM_PEER);
    args.push_back(offer ? "offer" : "answer");
    args.push_back(congestion_on ? "congestion-on" : "congestion-off");
    return args;
  }
  bool open() {
    bool a = false, b = false;
    const auto until = Clock::now() + 20s;
    // Ends as soon as both sides are open, or after 20 seconds with whatever has been reached; the
    // return value tells the two apart.
    while (!(a && b) && Clock::now() < until) {
      for (const bool from_offer : {true, false}) {
        auto text = (from_offer ? offer : answer).line(2ms);
        if (!text) continue;
        Json j = Json::parse(*text, nullptr, false);
        // A line that isn't a JSON object gives an empty event name, which matches none of the
        // cases below.
        const std::string ev = j.is_object() ? j.value("ev", "") : "";
        auto& to = from_offer ? answer : offer;
        if (ev == "endpoint") to.send(Json{{"cmd", "endpoint"}, {"text", j["text"]}});
        if (ev == "cand") to.send(Json{{"cmd", "cand"}, {"json", j["json"]}});
        if (ev == "open") (from_offer ? a : b) = true;
      }
    }
    return a && b;
  }
};

void BM_StreamBulk(benchmark::State& state) {
  const bool congestion_off = state.range(0) == 1;
  // 16 frames of this size make 16 MiB per iteration, 16 times the payload of BM_Bulk.
  constexpr size_t kFrame = size_t{1} << 20;
  if (net() == nullptr) {
    state.SkipWithError("needs root for network namespaces");
    return;
  }
  // The sense flips here: the benchmark argument says "off", the constructor takes "on".
  StreamPair p(!congestion_off);
  if (!p.open()) {
    state.SkipWithError("the streams did not open");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    // The receiver is told the count before the clock starts and before any frame is asked for,
    // since it has to know when the set is complete.
    p.answer.send(Json{{"cmd", "expect"}, {"count", kCount}});
    const auto start = Clock::now();
    p.offer.send(Json{{"cmd", "bulk"}, {"len", kFrame}, {"count", kCount}});
    for (;;) {
      auto text = p.answer.line(30s);
      if (!text) {
        state.SkipWithError("the transfer did not finish");
        return;
      }
      // A single "got" ends the iteration, where BM_Bulk counts one event per message.
      if (Json::parse(*text, nullptr, false).value("ev", "") == "got") break;
    }
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    total += t;
    state.SetIterationTime(t);
  }
  (congestion_off ? g_stream_off : g_stream_on) = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame * kCount));
  state.SetLabel(congestion_off ? "stream, congestion control off" : "stream, congestion control on");
}
BENCHMARK(BM_StreamBulk)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// usrsctp alone: two associations in this process, packets queued across.
// One stack holds both ends: they share one address and differ by port, since
// usrsctp takes the address of an incoming packet as both its source and target.
struct Memory {
  // Guards the queue only. usrsctp also sends from its timer thread, so mem_output can run beside
  // the pump; the byte count is atomic for the same reason.
  std::mutex m;
  std::deque<std::vector<uint8_t>> packets;
  std::atomic<size_t> received{0};
};
Memory g_mem;
// Only the address of this variable is used, as the opaque AF_CONN address of both ends; its value
// doesn't matter. The same pointer has to be registered, bound, connected to and given with
// incoming packets.
int g_address;

int mem_output(void*, void* buf, size_t len, uint8_t, uint8_t) {
  std::lock_guard lock(g_mem.m);
  // Copied, because the buffer belongs to usrsctp again once the callback returns.
  g_mem.packets.emplace_back(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
  return 0;
}
// Counts bytes, not messages, so a message delivered in several pieces still adds up.
// Notifications are left out of the count, but their buffer is freed too: data handed to this
// callback belongs to it. Null data carries nothing to count or free.
int mem_receive(struct socket*, union sctp_sockstore, void* data, size_t len, struct sctp_rcvinfo, int flags, void*) {
  if (data != nullptr) {
    if ((flags & MSG_NOTIFICATION) == 0) g_mem.received += len;
    free(data);
  }
  return 1;
}

// Never from inside the output callback: packets wait in the queue until here.
void pump_memory() {
  for (;;) {
    std::vector<uint8_t> p;
    {
      // The lock ends with this block, before usrsctp_conninput runs. Handling a packet can send a
      // reply at once through mem_output, which takes the same non-recursive mutex and would
      // deadlock. Such replies join the queue, so the loop goes on until neither end has anything
      // more to say.
      std::lock_guard lock(g_mem.m);
      if (g_mem.packets.empty()) return;
      p = std::move(g_mem.packets.front());
      g_mem.packets.pop_front();
    }
    usrsctp_conninput(&g_address, p.data(), p.size(), 0);
  }
}

struct socket* mem_socket(uint16_t port) {
  struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, mem_receive, nullptr, 0, nullptr);
  // This thread also carries the packets, so a blocking connect, accept or send would wait for a
  // delivery that can't happen.
  usrsctp_set_non_blocking(s, 1);
  const int buf = 1024 * 1024;
  usrsctp_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  usrsctp_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  const int on = 1;
  // Turns off the delay for small packets, so data isn't held back to be bundled.
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = &g_address;
  usrsctp_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

void BM_BulkUsrsctpInMemory(benchmark::State& state) {
  // Without a fixed iteration count the library may call this function several times to find one;
  // the stack must be initialised just once per process.
  static const bool inited = [] {
    usrsctp_init(0, mem_output, nullptr);
    usrsctp_register_address(&g_address);
    return true;
  }();
  (void)inited;
  struct socket* a = mem_socket(5000);
  struct socket* listener = mem_socket(5001);
  usrsctp_listen(listener, 1);
  sockaddr_conn r{};
  r.sconn_family = AF_CONN;
  r.sconn_port = htons(5001);
  r.sconn_addr = &g_address;
  // Only starts the handshake; its packets move when the loop below pumps them.
  usrsctp_connect(a, reinterpret_cast<sockaddr*>(&r), sizeof r);
  struct socket* b = nullptr;
  // Each round delivers the waiting packets and then tries to accept, which yields null until the
  // handshake is through.
  for (const auto until = Clock::now() + 5s; b == nullptr && Clock::now() < until;) {
    pump_memory();
    b = usrsctp_accept(listener, nullptr, nullptr);
  }
  if (b == nullptr) {
    state.SkipWithError("the in-memory association did not come up");
    return;
  }
  const std::vector<uint8_t> message(kMessage, 7);
  const auto began = Clock::now();
  for (auto _ : state) {
    // Can start from zero, because the loop only goes on after an iteration whose bytes have all
    // arrived.
    g_mem.received = 0;
    size_t sent = 0;
    const auto until = Clock::now() + 20s;
    while (g_mem.received < kMessage * kCount && Clock::now() < until) {
      // Sends until the stack refuses a message, then pumps: the acknowledgements carried that way
      // free room in the send buffer. `sent` is kept, so the next round goes on with the refused
      // message and none is sent twice.
      while (sent < kCount) {
        sctp_sndinfo info{};
        info.snd_flags = SCTP_EOR;
        info.snd_ppid = htonl(53);
        if (usrsctp_sendv(a, message.data(), message.size(), nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0) <
            0) {
          break;
        }
        ++sent;
      }
      pump_memory();
    }
    if (g_mem.received < kMessage * kCount) {
      state.SkipWithError("the in-memory transfer did not finish");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage * kCount));
  // Timed by hand to get a wall-clock mean in seconds for main(). If the library calls the
  // function again, the last call's value stays.
  g_bulk_memory = std::chrono::duration<double>(Clock::now() - began).count() / static_cast<double>(state.iterations());
  state.SetLabel("usrsctp alone, in memory");
  usrsctp_close(a);
  usrsctp_close(b);
  usrsctp_close(listener);
}
BENCHMARK(BM_BulkUsrsctpInMemory)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out instead of using BENCHMARK_MAIN, since the ratios need the means of several
// benchmarks and can only be printed after all have run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto ratio = [](const char* what, double a, double b) {
    if (a > 0 && b > 0) std::printf("%s: %.2f\n", what, a / b);
  };
  ratio("offer to open, ours / aiortc", g_open_ours, g_open_aiortc);
  ratio("1 MiB, ours (congestion control on) / usrsctp in memory", g_bulk_on, g_bulk_memory);
  ratio("1 MiB, ours (congestion control off) / usrsctp in memory", g_bulk_off, g_bulk_memory);
  ratio("1 MiB, congestion control off / on", g_bulk_off, g_bulk_on);
  // The stream moves 16 times the bytes of the in-memory run: compare per byte.
  const double per_mib_memory = g_bulk_memory;
  // Times for equal bytes, with the stream's as the divisor, give a throughput ratio: 5 ms per MiB
  // in memory is 80 ms for 16 MiB, and a stream time of 160 ms prints 0.50. Higher is better here,
  // unlike in the time ratios above.
  ratio("throughput, stream (congestion control on) / usrsctp in memory", per_mib_memory * 16, g_stream_on);
  ratio("throughput, stream (congestion control off) / usrsctp in memory", per_mib_memory * 16, g_stream_off);
  ratio("stream, congestion control off / on (time)", g_stream_off, g_stream_on);
  if (g_stream_off > 0) {
    // 16 << 20 is 16777216 bytes, and MB is decimal: 0.16 s gives 104.9 MB/s. The goal is met up
    // to about 0.168 s per iteration.
    const double mbps = static_cast<double>(kCount << 20) / g_stream_off / 1e6;
    std::printf("stream, congestion control off: %.1f MB/s (goal >= 100 MB/s: %s)\n", mbps,
                mbps >= 100 ? "met" : "MISSED");
  }
  return 0;
}
