#pragma once

// A scripted offering WebRTC stream for the tests of the controlling side's
// WebRTC leg: it records what the attempt did with it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "client/connect/webrtc_leg.h"
#include "stream_pair.h"

namespace test {

inline constexpr const char* kOfferKey = "sha-256 AA:BB";

// What the leg and the rendezvous attempt did with the offer.
struct Script {
  std::optional<client::Result<void>> connected;  // nullopt: never connects
  std::optional<bool> relayed = false;
  std::string endpoint = "webrtc://offer";
  std::vector<std::string> local = {"local-0"};
  std::vector<std::string> answers;
  std::vector<std::string> remote;
  int closes = 0;
  bool waiting = false;
};

class FakeOffer final : public client::WebRtcOffer {
 public:
  FakeOffer(std::shared_ptr<Script> s, asio::io_context& io) : s_(std::move(s)), io_(io) {}
  const std::string& session_key() const override { return key_; }
  const std::string& local_endpoint() const override { return s_->endpoint; }
  asio::awaitable<client::Result<void>> set_remote_endpoint(std::string answer) override {
    s_->answers.push_back(std::move(answer));
    co_return client::Result<void>{};
  }
  client::Result<void> add_remote_ice_candidates(const std::string& candidate) override {
    s_->remote.push_back(candidate);
    return {};
  }
  std::shared_ptr<client::LocalCandidates> take_local_candidates(const asio::any_io_executor& ex) override {
    auto ch = std::make_shared<client::LocalCandidates>(ex, 8);
    for (const auto& c : s_->local) ch->try_send(std::error_code{}, c);
    return ch;
  }
  asio::awaitable<client::Result<void>> wait_connected(uint64_t) override {
    if (s_->connected) co_return *s_->connected;
    s_->waiting = true;
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
    co_return client::make_error("never");
  }
  asio::awaitable<std::optional<bool>> is_relayed_route() override { co_return s_->relayed; }
  wyq_common::Stream session_stream() override { return std::move(stream_pair(io_).first); }
  void close() override { ++s_->closes; }

 private:
  std::shared_ptr<Script> s_;
  asio::io_context& io_;
  std::string key_ = kOfferKey;
};

inline std::shared_ptr<client::OfferOwner> owner_of(const std::shared_ptr<Script>& s, asio::io_context& io) {
  return std::make_shared<client::OfferOwner>(std::make_shared<FakeOffer>(s, io));
}

}  // namespace test
