#pragma once

// Upload of session recordings to the management API while they grow. The
// upload thread owns every field of its `Uploader`; the recorder only queues
// notices, so it never waits for the network.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wyq_common/error.h"
#include "wyqs_http/http_client.h"

namespace kestrel::common::record {
struct RecordNotice;
class RecordNoticeQueue;
}  // namespace kestrel::common::record

namespace wyqs_http::record_upload {

using kestrel::common::record::RecordNotice;
using kestrel::common::record::RecordNoticeQueue;
using Clock = std::chrono::steady_clock;
using Query = std::vector<std::pair<std::string, std::string>>;

// A part is sent once this much is new (or at the end).
inline constexpr uint64_t kMinPartBytes = 1 << 20;
// One request carries at most this much, so that it fits the client's time-out.
inline constexpr uint64_t kMaxPartBytes = 8 << 20;
inline constexpr size_t kTailBytes = 1024;
// Tries of one part request that could not be sent.
inline constexpr int kPartAttempts = 3;
// The option that lets recordings go over plain http to a public address.
inline constexpr std::string_view kAllowPlainOption = "allow-http-record-upload";

struct Uploader {
  std::string api;
  http_client::ClientHandle client;
  std::string path;
  std::string name;
  uint64_t offset = 0;
  Clock::time_point last_upload{};
  bool uploading = false;
  // Plain http to a public address without the option: nothing is sent.
  bool refused = false;
  uint64_t max_part = kMaxPartBytes;  // tests shorten it
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// True when `api` is https, or plain http to a loopback or private address
// (every address the host resolves to), or the option allows plain http.
bool upload_allowed(std::string_view api);

// The thread's set-up: the TLS probe and the client for `api`.
Uploader make_uploader(std::string api);

// Sends one step and reads its answer: an "error" member fails it.
wyq_common::Result<void> post_record(const Uploader& up, const Query& query, std::string_view body);

// Sends the bytes of the current file the server lacks, in requests of at most `max_part`.
wyq_common::Result<void> upload_part(Uploader& up, bool final);

// One notice; a failed step ends the upload of the current recording.
void handle_notice(Uploader& up, const RecordNotice& notice);

// The body of the upload thread: `api` is the management API address; returns
// when the queue is closed.
void run(std::shared_ptr<RecordNoticeQueue> rx, std::string api);

// The query text of a step in form encoding.
std::string form_encode(const Query& query);

}  // namespace wyqs_http::record_upload
