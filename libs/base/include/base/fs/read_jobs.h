#pragma once

// The sending side's pass over its read jobs: digests for files awaiting the peer's
// confirmation, then one block of the first job that is not waiting for one, and the end
// of finished jobs.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/transfer_job.h"
#include "message.wyq.h"
#include "wyq_common/error.h"

namespace wyq_common {
class Stream;
}  // namespace wyq_common

namespace base::fs {

using MessageSink = std::function<asio::awaitable<wyq_common::Result<void>>(const message::Message&)>;

// One pass; the result is the status text of a finished job ("" when none finished)
// or the error of a failed send. With `blocking`, opening, metadata and reads of
// files run there while the caller's task waits.
asio::awaitable<wyq_common::Result<std::string>> handle_read_jobs(
    std::vector<TransferJob>& jobs, const MessageSink& send,
    std::optional<asio::any_io_executor> blocking = std::nullopt);
asio::awaitable<wyq_common::Result<std::string>> handle_read_jobs(
    std::vector<TransferJob>& jobs, wyq_common::Stream& stream,
    std::optional<asio::any_io_executor> blocking = std::nullopt);

// The job sent the digest of its current file and waits for the peer's answer.
bool awaits_confirmation(const TransferJob& job);
// Some job would send or finish something in the next pass.
bool read_jobs_can_progress(const std::vector<TransferJob>& jobs);

}  // namespace base::fs
