#include "client/media/voice_call.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "eventually.h"
#include "wyq_common/log.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kClosedLine = "Failed to record local audio channel: channel closed";

class RecordedInput final : public client::VoiceCallAudioInput {
 public:
  service::ConnId next_id() override { return 9; }
  void subscribe(const service::ConnSubscriber&) override {}
  void unsubscribe(service::ConnId id) override {
    std::lock_guard lock(mu_);
    unsubscribed_ = id;
  }
  service::ConnId unsubscribed() {
    std::lock_guard lock(mu_);
    return unsubscribed_;
  }

 private:
  std::mutex mu_;
  service::ConnId unsubscribed_ = 0;
};

service::QueueItem audio_item(uint8_t byte) {
  message::Message m;
  m.mut_audio_frame().data = base::wire::Bytes(&byte, 1);
  return service::QueueItem{service::SteadyClock::now(), std::make_shared<const message::Message>(std::move(m))};
}

// The audio service dropped the subscriber while the call goes on: the thread says
// so once, forwards nothing more and still ends on its stop.
TEST(VoiceCallThread, AClosedAudioChannelIsLoggedOnceAndTheThreadWaitsForItsStop) {
  wyq_common::log::Capture capture;
  channel::MailboxReceiver<bool> stop;
  auto stop_tx = stop.sender();
  service::QueueReceiver audio;
  std::optional<service::QueueSender> audio_tx = audio.sender();
  channel::MailboxReceiver<client::SessionCommand> session;
  auto input = std::make_shared<RecordedInput>();
  std::thread forwarder([stop = std::move(stop), audio = std::move(audio), tx = session.sender(), input]() mutable {
    client::voice_call_audio_thread(std::move(stop), std::move(audio), std::move(tx), 9, input);
  });

  ASSERT_TRUE(audio_tx->push(audio_item(1)));
  auto forwarded = session.pop_for(10s);
  ASSERT_TRUE(forwarded);
  const auto* sent = std::get_if<client::cmd::Message>(&*forwarded);
  ASSERT_TRUE(sent && sent->msg.has_audio_frame());
  const uint8_t one = 1;
  EXPECT_EQ(sent->msg.audio_frame().data, base::wire::Bytes(&one, 1));

  audio_tx.reset();
  ASSERT_TRUE(test::eventually([&] { return capture.count(kClosedLine) == 1; }));
  EXPECT_EQ(input->unsubscribed(), 0);

  ASSERT_TRUE(stop_tx.push(true));
  forwarder.join();
  EXPECT_EQ(capture.count(kClosedLine), 1u);
  EXPECT_EQ(capture.count("Exit voice call audio service of client"), 1u);
  EXPECT_EQ(input->unsubscribed(), 9);
  EXPECT_EQ(session.size(), 0u);
}

// Dropping every stop sender ends a thread that waits with nothing to forward.
TEST(VoiceCallThread, DroppingTheStopEndsAWaitingThread) {
  channel::MailboxReceiver<bool> stop;
  std::optional<channel::MailboxSender<bool>> stop_tx = stop.sender();
  service::QueueReceiver audio;
  auto audio_tx = audio.sender();
  channel::MailboxReceiver<client::SessionCommand> session;
  auto input = std::make_shared<RecordedInput>();
  std::thread forwarder([stop = std::move(stop), audio = std::move(audio), tx = session.sender(), input]() mutable {
    client::voice_call_audio_thread(std::move(stop), std::move(audio), std::move(tx), 9, input);
  });
  // Once the frame is through, the thread has nothing left and waits.
  ASSERT_TRUE(audio_tx.push(audio_item(2)));
  ASSERT_TRUE(session.pop_for(10s));
  stop_tx.reset();
  forwarder.join();
  EXPECT_EQ(input->unsubscribed(), 9);
}

}  // namespace
