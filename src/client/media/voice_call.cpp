#include "client/media/voice_call.h"

#include <memory>
#include <mutex>
#include <utility>

#include "channel/signal.h"
#include "channel/slot.h"
#include "media/audio_service.h"
#include "platform/audio.h"
#include "platform/thread.h"
#include "service/service.h"
#include "wyq_common/log.h"

namespace client {
namespace {
constexpr std::string_view kLogTarget = "libtarnovel::client::voice_call";

// The process's microphone capture: the audio service alone, started on the first
// call, its subscribers numbered here (from 1, wrapping like a 32-bit counter).
class ServiceAudioInput final : public VoiceCallAudioInput {
 public:
  ~ServiceAudioInput() override {
    if (audio_) audio_->join();
  }
  service::ConnId next_id() override {
    std::unique_lock lock(mu_);
    id_count_ = static_cast<int32_t>(static_cast<uint32_t>(id_count_) + 1U);
    return id_count_;
  }
  void subscribe(const service::ConnSubscriber& sub) override {
    if (auto input = platform::linux::default_audio_input())
      media::audio_service::set_voice_call_input_device(input->first, false);
    std::unique_lock lock(mu_);
    if (!audio_) audio_ = media::audio_service::new_service();
    if (!audio_->is_subscribed(sub.id)) audio_->subscribe(sub);
  }
  void unsubscribe(service::ConnId id) override {
    {
      std::unique_lock lock(mu_);
      if (audio_) audio_->unsubscribe(id);
    }
    media::audio_service::set_voice_call_input_device(std::nullopt, true);
  }

 private:
  std::mutex mu_;
  int32_t id_count_ = 0;
  std::unique_ptr<service::Service> audio_;
};

channel::Slot<std::shared_ptr<VoiceCallAudioInput>>& input_slot() {
  static channel::Slot<std::shared_ptr<VoiceCallAudioInput>> slot;
  return slot;
}
std::shared_ptr<VoiceCallAudioInput> current_input() {
  return input_slot().with([](std::shared_ptr<VoiceCallAudioInput>& input) {
    if (!input) input = std::make_shared<ServiceAudioInput>();
    return input;
  });
}

bool stop_requested(channel::MailboxReceiver<bool>& stop) {
  if (stop.try_pop()) return true;
  return stop.closed();
}

// Wakes the forwarding thread when either of its channels gets an item or closes;
// a wake-up given while the thread is busy is kept for its next wait.
using Wakeup = channel::Signal;

template <typename T>
void wake_on_change(channel::MailboxReceiver<T>& rx, const std::shared_ptr<Wakeup>& wakeup) {
  rx.set_on_push([wakeup] { wakeup->notify(); });
  rx.set_on_closed([wakeup] { wakeup->notify(); });
}
}  // namespace

void set_voice_call_audio_input(std::shared_ptr<VoiceCallAudioInput> input) { input_slot().set(std::move(input)); }

void VoiceCallStop::stop() const {
  if (auto sent = tx.push(true); !sent) WLOG_DEBUG("Failed to stop the voice call: {}", sent.error().message);
}

std::optional<VoiceCallStop> start_voice_call(ConnType kind, VoiceCallCommandSender loop) {
  if (kind != ConnType::DefaultConn && kind != ConnType::ViewCamera) return std::nullopt;
  auto input = current_input();
  channel::MailboxReceiver<bool> stop;
  VoiceCallStop handle{stop.sender()};
  service::QueueReceiver audio;
  service::ConnSubscriber sub;
  sub.id = input->next_id();
  sub.main = audio.sender();
  input->subscribe(sub);
  // The subscriber's own copy of the sender stays with the service; ours goes.
  sub.main.reset();
  platform::spawn_detached_thread(
      [stop = std::move(stop), audio = std::move(audio), loop = std::move(loop), id = sub.id,
       input = std::move(input)]() mutable {
        voice_call_audio_thread(std::move(stop), std::move(audio), std::move(loop), id, std::move(input));
      });
  return handle;
}

void voice_call_audio_thread(channel::MailboxReceiver<bool> stop, service::QueueReceiver audio,
                             VoiceCallCommandSender loop, service::ConnId id,
                             std::shared_ptr<VoiceCallAudioInput> input) {
  // Blocks between items: a closed audio channel must not turn into a busy loop.
  auto wakeup = std::make_shared<Wakeup>();
  wake_on_change(stop, wakeup);
  wake_on_change(audio, wakeup);
  bool closed_logged = false;
  while (!stop_requested(stop)) {
    auto item = audio.try_pop();
    if (!item) {
      if (audio.closed() && !std::exchange(closed_logged, true))
        WLOG_DEBUG("Failed to record local audio channel: {}", "channel closed");
      wakeup->wait();
      continue;
    }
    if (!item->message) continue;
    const auto& m = *item->message;
    message::Message out;
    if (m.has_audio_frame()) {
      out.set_audio_frame(m.audio_frame());
    } else if (m.has_misc()) {
      out.set_misc(m.misc());
    } else {
      continue;
    }
    // A loop that has ended takes nothing; the message is dropped.
    (void)loop.push(message_command(std::move(out)));
  }
  WLOG_DEBUG("Exit voice call audio service of client");
  input->unsubscribe(id);
}

}  // namespace client
