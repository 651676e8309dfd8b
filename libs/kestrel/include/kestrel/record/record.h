#pragma once

// Session recording: the already encoded video of one screen or camera written
// into WebM files, one file per size and codec, without re-encoding.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "channel/mailbox.h"
#include "channel/slot.h"
#include "kestrel/codec/codec.h"
#include "message.wyq.h"
#include "wyq_common/error.h"

namespace kestrel::common::record {

using wyq_common::Result;
using codec::CodecFormat;

struct RecordNotice {
  enum class Kind : uint8_t { FileCreated, FramesWritten, FileFinished, FileRemoved };
  Kind kind = Kind::FramesWritten;
  std::filesystem::path path;  // the file concerned (empty for FramesWritten)
};

// Unbounded, so the recorder never waits for its reader.
class RecordNoticeQueue {
 public:
  void send(RecordNotice notice);
  std::optional<RecordNotice> try_receive() { return rx_.try_pop(); }
  // Waits for the next notice; none once the queue is closed and empty.
  std::optional<RecordNotice> receive() { return rx_.pop_blocking(); }
  std::vector<RecordNotice> drain();
  // The sender is gone: a waiting reader ends after the notices already queued.
  void close();

 private:
  channel::MailboxReceiver<RecordNotice> rx_;
  std::mutex tx_mu_;  // a leaf; close() may come from another thread than a send
  std::optional<channel::MailboxSender<RecordNotice>> tx_{rx_.sender()};
};

// Time sources of a recorder; tests drive both.
struct RecorderClock {
  std::function<std::chrono::system_clock::time_point()> wall;  // the time in file names
  std::function<std::chrono::steady_clock::time_point()> steady;  // the length of a file
  static RecorderClock system();
};

struct RecorderContext {
  bool server = true;  // incoming sessions; false: outgoing
  std::string id;      // the peer id in file names
  std::filesystem::path dir;
  size_t display = 0;
  bool camera = false;
  std::shared_ptr<RecordNoticeQueue> notices;  // may be empty
  RecorderClock clock = RecorderClock::system();
};

// The file name for a recording started at `when` (local time).
std::string recording_file_name(const RecorderContext& ctx, std::chrono::system_clock::time_point when,
                                CodecFormat format);

// The "av1C" codec-private block derived from the sequence header found in
// an AV1 temporal unit.
Result<std::vector<uint8_t>> av1_codec_private(std::span<const uint8_t> temporal_unit);

class WebmWriter;

class Recorder {
 public:
  explicit Recorder(RecorderContext ctx);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  Result<void> write_frame(const message::VideoFrame& frame, uint32_t width, uint32_t height);

  // The file being written, when there is one.
  std::optional<std::filesystem::path> current_path() const;

 private:
  struct FileContext {
    std::filesystem::path path;
    uint32_t width = 0;
    uint32_t height = 0;
    CodecFormat format = CodecFormat::Unknown;
  };
  Result<void> check_open_file(uint32_t width, uint32_t height, CodecFormat format);
  Result<void> check_timestamp(int64_t pts, bool key, uint32_t width, uint32_t height, CodecFormat format);
  void notify(RecordNotice::Kind kind, std::filesystem::path path = {});
  // Ends the open file; one shorter than a second or without frames is deleted.
  void end_writer();

  RecorderContext ctx_;
  std::optional<FileContext> file_;
  std::unique_ptr<WebmWriter> writer_;
  std::chrono::steady_clock::time_point started_{};
  std::optional<int64_t> last_pts_;
  bool check_failed_ = false;
};

// The slot shared by a recorder's creator and its feeder.
using SharedRecorder = channel::Slot<std::unique_ptr<Recorder>>;

}  // namespace kestrel::common::record
