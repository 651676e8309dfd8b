#pragma once

// A scripted in-memory stand-in for the WebRTC stack's interface: the test fires
// the stack's events itself (states, candidates, incoming channels, messages)
// and reads back what was written. Everything runs on the caller's thread.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wyq_common/webrtc/stack/peer_connection.h"
#include "wyq_common/webrtc/stack/sdp.h"

namespace test_support {

namespace wstack = wyq_common::webrtc::stack;

class FakeDataChannel : public wstack::DataChannel {
 public:
  explicit FakeDataChannel(std::string label, wstack::ChannelOptions options = {})
      : label_(std::move(label)), options_(std::move(options)) {}

  std::string label() const override { return label_; }
  wstack::ChannelOptions options() const override { return options_; }
  bool is_open() const override { return open_ && !closed_; }
  void on_open(std::function<void()> h) override {
    if (open_) {
      h();
    } else {
      on_open_ = std::move(h);
    }
  }
  void on_close(std::function<void()> h) override { on_close_ = std::move(h); }
  void read(ReadDone done) override {
    reader_ = std::move(done);
    pump();
  }
  void write(wstack::Message m, WriteDone done) override {
    if (fail_writes_ && writes_before_failing_ == 0) {
      done(std::unexpected(*fail_writes_));
      return;
    }
    if (writes_before_failing_ > 0) --writes_before_failing_;
    written.push_back(std::move(m));
    if (hold_writes_) {
      held.push_back(std::move(done));
      return;
    }
    done({});
  }
  void close() override { end(); }

  // Script.
  void open() {
    open_ = true;
    if (auto h = std::exchange(on_open_, nullptr)) h();
  }
  void push(wstack::Message m) {
    inbox_.push_back(std::move(m));
    pump();
  }
  void end(std::optional<wstack::ChannelError> error = std::nullopt) {
    if (closed_) return;
    closed_ = true;
    error_ = std::move(error);
    pump();
    if (auto h = std::exchange(on_close_, nullptr)) h();
  }
  // Writes fail with `e`, after `after` more have gone through.
  void fail_writes(wstack::ChannelError e, size_t after = 0) {
    fail_writes_ = std::move(e);
    writes_before_failing_ = after;
  }
  // Writes are recorded but never reported done (a stalled transport).
  void hold_writes() { hold_writes_ = true; }
  bool closed() const { return closed_; }

  std::vector<wstack::Message> written;
  std::vector<WriteDone> held;

 private:
  void pump() {
    if (!reader_) return;
    if (!inbox_.empty()) {
      auto m = std::move(inbox_.front());
      inbox_.pop_front();
      std::exchange(reader_, nullptr)(std::optional<wstack::Message>(std::move(m)));
    } else if (closed_) {
      if (error_) {
        std::exchange(reader_, nullptr)(std::unexpected(*error_));
      } else {
        std::exchange(reader_, nullptr)(std::optional<wstack::Message>());
      }
    }
  }

  std::string label_;
  wstack::ChannelOptions options_;
  bool open_ = false;
  bool closed_ = false;
  std::optional<wstack::ChannelError> error_;
  std::optional<wstack::ChannelError> fail_writes_;
  size_t writes_before_failing_ = 0;
  bool hold_writes_ = false;
  std::function<void()> on_open_, on_close_;
  ReadDone reader_;
  std::deque<wstack::Message> inbox_;
};

class FakePeerConnection : public wstack::PeerConnection {
 public:
  // Each fake has its own fingerprint, as each real connection has its own certificate.
  explicit FakePeerConnection(std::string fingerprint) { section_.fingerprint = std::move(fingerprint); }

  wyq_common::Result<std::shared_ptr<wstack::DataChannel>> create_data_channel(
      const std::string& label, const wstack::ChannelOptions& options) override {
    auto ch = std::make_shared<FakeDataChannel>(label, options);
    created.push_back(ch);
    return ch;
  }
  wyq_common::Result<wstack::SessionDescription> create_offer() override { return describe("offer", "actpass"); }
  wyq_common::Result<wstack::SessionDescription> create_answer() override {
    if (!remote_) return wyq_common::make_error("no remote offer to answer");
    return describe("answer", "active");
  }
  wyq_common::Result<void> set_local_description(const wstack::SessionDescription& d) override {
    local_ = d;
    return {};
  }
  wyq_common::Result<void> set_remote_description(const wstack::SessionDescription& d) override {
    if (auto s = wstack::read_sdp(d.sdp); !s) return std::unexpected(s.error());
    remote_ = d;
    return {};
  }
  std::optional<wstack::SessionDescription> local_description() const override { return local_; }
  std::optional<wstack::SessionDescription> remote_description() const override { return remote_; }
  wyq_common::Result<void> add_remote_candidate(const wstack::IceCandidate& c) override {
    remote_candidates.push_back(c);
    return {};
  }
  std::optional<wstack::CandidatePairInfo> selected_pair() const override { return pair; }
  wstack::PeerState state() const override { return state_; }
  void close() override {
    ++closes;
    if (on_close) on_close();
    fire_state(wstack::PeerState::Closed);
  }
  void on_local_candidate(std::function<void(std::optional<wstack::IceCandidate>)> h) override {
    on_candidate_ = std::move(h);
  }
  void on_state_change(std::function<void(wstack::PeerState)> h) override { on_state_ = std::move(h); }
  void on_data_channel(std::function<void(std::shared_ptr<wstack::DataChannel>)> h) override {
    on_channel_ = std::move(h);
  }

  // Script.
  void fire_state(wstack::PeerState s) {
    if (state_ == s) return;
    state_ = s;
    if (on_state_) on_state_(s);
  }
  void fire_candidate(std::optional<std::string> candidate) {
    if (on_candidate_) {
      on_candidate_(candidate ? std::optional<wstack::IceCandidate>(wstack::IceCandidate{*candidate}) : std::nullopt);
    }
  }
  void fire_data_channel(std::shared_ptr<FakeDataChannel> ch) {
    if (on_channel_) on_channel_(std::move(ch));
  }

  std::vector<std::shared_ptr<FakeDataChannel>> created;
  std::vector<wstack::IceCandidate> remote_candidates;
  int closes = 0;
  // Runs inside close(), before the state changes.
  std::function<void()> on_close;
  std::optional<wstack::CandidatePairInfo> pair;

 private:
  wyq_common::Result<wstack::SessionDescription> describe(const std::string& type, const std::string& setup) {
    wstack::ApplicationSection s = section_;
    s.ice_ufrag = "fake";
    s.ice_pwd = "fakefakefakefakefakefake";
    s.setup = setup;
    s.trickle = true;
    return wstack::SessionDescription{type, wstack::write_sdp(s, 1)};
  }

  wstack::ApplicationSection section_;
  wstack::PeerState state_ = wstack::PeerState::New;
  std::optional<wstack::SessionDescription> local_, remote_;
  std::function<void(std::optional<wstack::IceCandidate>)> on_candidate_;
  std::function<void(wstack::PeerState)> on_state_;
  std::function<void(std::shared_ptr<wstack::DataChannel>)> on_channel_;
};

}  // namespace test_support
