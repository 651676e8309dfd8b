#pragma once

// The loop's handle on one display's decoder thread: the discard flag that
// drops queued frames after a refresh request, and the thread's media queue.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "server/mailbox.h"

namespace client::io_loop {

namespace media {
struct Reset {};
struct RecordScreen {
  bool start = false;
};
}  // namespace media
using MediaData = std::variant<media::Reset, media::RecordScreen>;
using MediaSender = server::MailboxSender<MediaData>;

struct DecoderEntry {
  explicit DecoderEntry(MediaSender sender) : tx(std::move(sender)) {}
  std::mutex mu;
  bool discard = false;  // under mu
  MediaSender tx;
};
using DecoderEntries = std::map<size_t, std::shared_ptr<DecoderEntry>>;

// Sets every entry's discard flag, each under its own lock.
inline void signal_all_entries(const DecoderEntries& entries) {
  for (const auto& [display, entry] : entries) {
    std::lock_guard lock(entry->mu);
    entry->discard = true;
  }
}

}  // namespace client::io_loop
