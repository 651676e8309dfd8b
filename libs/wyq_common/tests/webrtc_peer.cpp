// One side of a data-channel session for the stack tests, driven in JSON lines:
// commands on stdin ({"cmd":"desc"|"cand"|"send"|"open"}), events on stdout
// ({"ev":"desc"|"cand"|"open"|"recv"|"sent"|"channel-closed"|"read-end"|"read-error"|"state"}).
// Run as "webrtc_peer offer|answer [congestion-off] [relay-only] [turn=HOST:PORT:USER:PASSWORD]";
// the offerer makes the "bootstrap" channel.

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "webrtc_pattern.h"
#include "wyq_common/webrtc/stack/peer_connection.h"

namespace stack = wyq_common::webrtc::stack;
using Json = nlohmann::json;

namespace {

std::mutex out_mutex;

void emit(const Json& j) {
  std::lock_guard lock(out_mutex);
  std::cout << j.dump() << std::endl;
}

using webrtc_test::pattern;
using webrtc_test::sha256_hex;

void read_loop(std::shared_ptr<stack::DataChannel> ch) {
  ch->read([ch](std::expected<std::optional<stack::Message>, stack::ChannelError> r) {
    if (!r) {
      emit({{"ev", "read-error"},
            {"label", ch->label()},
            {"kind", static_cast<int>(r.error().kind)},
            {"message", r.error().message}});
      return;
    }
    if (!*r) {
      emit({{"ev", "read-end"}, {"label", ch->label()}});
      return;
    }
    emit({{"ev", "recv"}, {"label", ch->label()}, {"len", (*r)->data.size()}, {"sha", sha256_hex((*r)->data)}});
    read_loop(ch);
  });
}

void watch(const std::shared_ptr<stack::DataChannel>& ch, std::shared_ptr<stack::DataChannel>* main_slot,
           std::mutex* m) {
  ch->on_open([ch, main_slot, m] {
    {
      std::lock_guard lock(*m);
      if (main_slot != nullptr && !*main_slot) *main_slot = ch;
    }
    emit({{"ev", "open"}, {"label", ch->label()}});
    read_loop(ch);
  });
  ch->on_close([ch] { emit({{"ev", "channel-closed"}, {"label", ch->label()}}); });
}

}  // namespace

int main(int argc, char** argv) {
  const bool offer = argc > 1 && std::string(argv[1]) == "offer";
  stack::Configuration cfg;
  cfg.max_binding_requests = offer ? 7 : 74;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "congestion-off") stack::set_congestion_control_off(true);
    if (a == "relay-only") cfg.relay_only = true;
    // turn=HOST:PORT:USER:PASSWORD (UDP)
    if (a.starts_with("turn=")) {
      stack::IceServerAddress t;
      t.turn = true;
      std::vector<std::string> parts;
      size_t at = 5;
      for (size_t next; (next = a.find(':', at)) != std::string::npos; at = next + 1)
        parts.push_back(a.substr(at, next - at));
      parts.push_back(a.substr(at));
      if (parts.size() != 4) return 2;
      t.host = parts[0];
      t.port = static_cast<uint16_t>(std::stoi(parts[1]));
      t.username = parts[2];
      t.credential = parts[3];
      cfg.ice_servers.push_back(t);
    }
  }
  auto pc = stack::create_peer_connection(cfg);
  if (!pc) {
    emit({{"ev", "fatal"}, {"message", pc.error().what()}});
    return 1;
  }
  std::mutex m;
  std::shared_ptr<stack::DataChannel> main_channel;
  std::vector<std::shared_ptr<stack::DataChannel>> extra;
  stack::ChannelGate gate;
  (*pc)->on_local_candidate([](std::optional<stack::IceCandidate> c) {
    emit({{"ev", "cand"}, {"candidate", c ? c->candidate : ""}});
  });
  (*pc)->on_state_change([](stack::PeerState s) { emit({{"ev", "state"}, {"state", stack::state_name(s)}}); });
  (*pc)->on_data_channel([&](std::shared_ptr<stack::DataChannel> ch) {
    emit({{"ev", "channel"}, {"label", ch->label()}, {"ordered", ch->options().ordered}});
    if (!gate.admit(ch)) {
      std::lock_guard lock(m);
      extra.push_back(ch);
      return;
    }
    watch(ch, &main_channel, &m);
  });
  if (offer) {
    auto ch = (*pc)->create_data_channel("bootstrap", {});
    if (!ch) return 1;
    watch(*ch, &main_channel, &m);
    auto d = (*pc)->create_offer();
    if (!d || !(*pc)->set_local_description(*d)) return 1;
    emit({{"ev", "desc"}, {"type", d->type}, {"sdp", d->sdp}});
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    const Json cmd = Json::parse(line, nullptr, false);
    if (!cmd.is_object()) continue;
    const std::string c = cmd.value("cmd", "");
    if (c == "desc") {
      auto r = (*pc)->set_remote_description({cmd.value("type", ""), cmd.value("sdp", "")});
      if (!r) {
        emit({{"ev", "error"}, {"message", r.error().what()}});
        continue;
      }
      if (!offer) {
        auto d = (*pc)->create_answer();
        if (!d || !(*pc)->set_local_description(*d)) return 1;
        emit({{"ev", "desc"}, {"type", d->type}, {"sdp", d->sdp}});
      }
    } else if (c == "cand") {
      if (auto r = (*pc)->add_remote_candidate({cmd.value("candidate", "")}); !r) {
        emit({{"ev", "cand-dropped"}, {"message", r.error().what()}});
      }
    } else if (c == "send") {
      std::shared_ptr<stack::DataChannel> ch;
      {
        std::lock_guard lock(m);
        ch = main_channel;
      }
      const size_t n = cmd.value("len", size_t{0});
      if (!ch) {
        emit({{"ev", "send-error"}, {"len", n}, {"message", "no channel"}});
        continue;
      }
      ch->write({pattern(n), true}, [n](std::expected<void, stack::ChannelError> r) {
        if (r) {
          emit({{"ev", "sent"}, {"len", n}});
        } else {
          emit({{"ev", "send-error"}, {"len", n}, {"message", r.error().message}});
        }
      });
    } else if (c == "bulk") {
      // `count` messages of `len` bytes back to back; one event when all are queued.
      std::shared_ptr<stack::DataChannel> ch;
      {
        std::lock_guard lock(m);
        ch = main_channel;
      }
      const size_t n = cmd.value("len", size_t{0});
      const size_t count = cmd.value("count", size_t{0});
      if (!ch) continue;
      auto left = std::make_shared<std::atomic<size_t>>(count);
      const auto data = pattern(n);
      for (size_t i = 0; i < count; ++i) {
        ch->write({data, true}, [left](std::expected<void, stack::ChannelError> r) {
          if (!r) emit({{"ev", "send-error"}, {"message", r.error().message}});
          if (--*left == 0) emit({{"ev", "sent-all"}});
        });
      }
    } else if (c == "open") {
      stack::ChannelOptions o;
      o.ordered = cmd.value("ordered", true);
      auto ch = (*pc)->create_data_channel(cmd.value("label", "extra"), o);
      if (!ch) continue;
      {
        // Not held across the stack's calls: its handlers take it too.
        std::lock_guard lock(m);
        extra.push_back(*ch);
      }
      watch(*ch, nullptr, &m);
    } else if (c == "pair") {
      auto p = (*pc)->selected_pair();
      emit({{"ev", "pair"}, {"text", p ? p->text : ""}});
    } else if (c == "quit") {
      break;
    }
  }
  (*pc)->close();
  return 0;
}
