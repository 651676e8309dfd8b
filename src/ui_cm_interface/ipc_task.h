#pragma once

// The task that serves one "_cm" connection: the session server's reports of one
// incoming session come in, the local user's decisions and the file-transfer
// answers go out through the task's queue, and the session's read jobs are served
// on a timer.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/fs/transfer_job.h"
#include "channel/paced_interval.h"
#include "ipc/connection.h"
#include "ui_cm_interface/client.h"

namespace ui_cm_interface {

using JobClock = std::chrono::steady_clock;

// The read jobs' timer: slow while no job can progress, fast while one can. A tick
// sooner than 0.9 periods after the last taken one is passed over (after a stall,
// the missed ticks are swallowed at once).
class JobTimer {
 public:
  static constexpr auto kSlowPeriod = std::chrono::seconds(30);
  static constexpr auto kFastPeriod = std::chrono::microseconds(5000);

  // First tick one period after `now`.
  static JobTimer slow(JobClock::time_point now) {
    return JobTimer(channel::PacedInterval<JobClock>(kSlowPeriod, now + kSlowPeriod, now));
  }
  // First tick at `now`.
  static JobTimer fast(JobClock::time_point now) {
    return JobTimer(channel::PacedInterval<JobClock>::starting_now(kFastPeriod, now));
  }

  bool is_fast() const { return interval_.period() == kFastPeriod; }
  JobClock::time_point deadline() const { return interval_.next_due(); }
  // Delivers the tick due at or before `now`; true when it is taken.
  bool take(JobClock::time_point now) { return interval_.poll(now).has_value(); }

 private:
  explicit JobTimer(channel::PacedInterval<JobClock> interval) : interval_(interval) {}

  channel::PacedInterval<JobClock> interval_;
};

using TransferJobs = std::vector<base::fs::TransferJob>;

// What the task calls beyond itself; an empty member takes the default.
struct IpcTaskHooks {
  std::function<asio::awaitable<void>(ipc::FS, TransferJobs& write_jobs, TransferJobs& read_jobs, const CmSender&)>
      file_action;
  std::function<asio::awaitable<void>(TransferJobs& read_jobs, const CmSender&, int32_t conn_id)> job_pass;
  // Told of every new job timer (true: fast).
  std::function<void(bool fast)> on_timer;
  // The source (0 connection, 1 queue, 2 timer) tried first when the cycle waits.
  std::function<size_t()> pick_start;
  std::function<JobClock::time_point()> now;
};

asio::awaitable<void> ipc_task(ipc::Connection conn, CmEventSink sink);
asio::awaitable<void> ipc_task(ipc::Connection conn, CmEventSink sink, IpcTaskHooks hooks);

// The frame text of a value from the queue. A value that does not fit in `limit`
// bytes (or cannot be written) is replaced by the error answer the server expects
// for it, when it has one; nothing is left to send otherwise.
std::optional<ipc::Bytes> frame_text(ipc::Data& data, size_t limit = ipc::kMaxFrameLength);

}  // namespace ui_cm_interface
