#pragma once

// The microphone of the controlling side during a voice call: this side's own
// audio service (media/audio_service.h) captures and encodes it, and a thread forwards each audio
// message it produces to the session loop, which sends it to the peer.

#include <memory>
#include <optional>

#include "channel/mailbox.h"
#include "client/session/session_command.h"
#include "client/session/session_config.h"
#include "service/queues.h"

namespace client {

// Where the call's audio comes from. The default selects PulseAudio's default
// input for voice calls and subscribes to a process-wide "audio" service of its
// own; tests put a scripted source here.
class VoiceCallAudioInput {
 public:
  virtual ~VoiceCallAudioInput() = default;
  // A fresh subscriber id.
  virtual service::ConnId next_id() = 0;
  // Selects the input and subscribes; the audio messages then arrive on `sub.main`.
  virtual void subscribe(const service::ConnSubscriber& sub) = 0;
  // Unsubscribes and clears the voice-call input (with force).
  virtual void unsubscribe(service::ConnId id) = 0;
};

// Null restores the default input.
void set_voice_call_audio_input(std::shared_ptr<VoiceCallAudioInput> input);

// Held by the session loop while a call runs. stop() or dropping it ends the call.
struct VoiceCallStop {
  channel::MailboxSender<bool> tx;
  void stop() const;
};

using VoiceCallCommandSender = channel::MailboxSender<SessionCommand>;

// Starts the forwarding thread; nothing for a session kind without voice calls
// (only the remote screen and the camera view have them).
std::optional<VoiceCallStop> start_voice_call(ConnType kind, VoiceCallCommandSender loop);

// The thread body: forwards audio frames and Misc messages (the audio format)
// until a stop arrives or every stop sender is gone, then unsubscribes.
void voice_call_audio_thread(channel::MailboxReceiver<bool> stop, service::QueueReceiver audio,
                             VoiceCallCommandSender loop, service::ConnId id,
                             std::shared_ptr<VoiceCallAudioInput> input);

}  // namespace client
