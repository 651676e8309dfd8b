// A tree moved between two directories by a read job and a write job talking over
// socket pairs, interrupted half-way through its large file and resumed.

#include <openssl/evp.h>
#include <sys/stat.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <fstream>
#include <random>

#include "base/fs/file_ops.h"
#include "base/fs/listing.h"
#include "base/fs/read_jobs.h"
#include "base/fs/transfer_job.h"
#include "fs_test_util.h"
#include "wyq_common/stream/stream.h"

namespace {

namespace fs = std::filesystem;
using asio::local::stream_protocol;
using base::fs::JobType;
using base::fs::TransferJob;

// 200 MiB in the file and a cut from 96 MiB on: the cut falls well inside it, with plenty before
// and after.
constexpr uint64_t kBig = 200ull << 20;
constexpr uint64_t kInterruptAfter = 96ull << 20;

class LocalTransport final : public wyq_common::ByteTransport {
 public:
  explicit LocalTransport(stream_protocol::socket s) : s_(std::move(s)) {}
  asio::awaitable<wyq_common::IoResult<size_t>> read_some(std::span<uint8_t> b) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(b.data(), b.size()), asio::experimental::as_tuple(asio::use_awaitable));
    // The end of the stream is given as zero bytes read and not as an error, so that a close can
    // be told from a failure.
    if (ec == asio::error::eof) co_return size_t{0};
    if (ec) co_return std::unexpected(ec);
    co_return n;
  }
  asio::awaitable<wyq_common::IoResult<size_t>> write_some(std::span<const uint8_t> d) override {
    auto [ec, n] = co_await s_.async_write_some(asio::buffer(d.data(), d.size()), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec);
    co_return n;
  }
  asio::awaitable<wyq_common::IoResult<void>> flush() override { co_return wyq_common::IoResult<void>{}; }
  asio::awaitable<void> shutdown() override {
    std::error_code ec;
    // Closes the sending half only: the other end still reads what is queued and then sees the end
    // of the stream.
    s_.shutdown(stream_protocol::socket::shutdown_send, ec);
    co_return;
  }
  asio::any_io_executor get_executor() override { return s_.get_executor(); }

 private:
  stream_protocol::socket s_;
};

std::pair<wyq_common::Stream, wyq_common::Stream> stream_pair(asio::io_context& io) {
  stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  auto wrap = [](stream_protocol::socket s) {
    return wyq_common::Stream(wyq_common::FramedStream(std::make_unique<LocalTransport>(std::move(s)), {}));
  };
  return {wrap(std::move(a)), wrap(std::move(b))};
}

// Returns the raw 32 digest bytes. The file is read in 1 MiB pieces, so it is not held in memory
// whole.
std::string sha256_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    // The last read comes up short and sets the stream's fail state, which ends the loop; gcount()
    // still gives the bytes it got, and they must be hashed too.
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Half noise, half runs of one byte: blocks that compress and blocks that do not.
void write_big(const fs::path& p) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(42);
  std::vector<uint64_t> chunk(1 << 17);  // 1 MiB
  // A chunk is 131072 * 8 bytes = 1 MiB, so this makes 200 passes, and done >> 20 is the number of
  // the current MiB.
  for (uint64_t done = 0; done < kBig; done += chunk.size() * 8) {
    if ((done >> 20) % 2 == 0) {
      for (auto& v : chunk) v = rng();
    } else {
      // The multiplication copies one byte into all eight of the word: MiB number 3 is filled with
      // 0x03.
      std::fill(chunk.begin(), chunk.end(), 0x0101010101010101ull * ((done >> 20) & 0xff));
    }
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
  }
}

// What a round leaves for the test. `receiver_file_num` is where the next round starts; `failure`
// is empty when nothing went wrong.
struct Round {
  bool interrupted = false;
  bool receiver_done = false;
  int32_t receiver_file_num = 0;
  std::string failure;
};

class FsTransferEndToEnd : public test::TempHome {
 protected:
  // One round: the sender's job from `file_num` on, until done or interrupted.
  Round run_round(int32_t file_num, bool resume, bool interrupt) {
    // One thread runs `io`, so the three coroutines below share these locals by reference without
    // locks. The pool is handed to the read job.
    asio::io_context io;
    asio::thread_pool pool(2);
    // Data runs one way and confirmations the other, on separate pairs.
    auto [data_tx, data_rx] = stream_pair(io);
    auto [ctl_tx, ctl_rx] = stream_pair(io);
    Round round;
    std::deque<message::FileTransferSendConfirmRequest> confirmations;
    bool control_closed = false;

    auto sent = TransferJob::new_read(1, JobType::Generic, "/peer", base::fs::JobPath{src_.string()}, file_num,
                                      false, true, true);
    EXPECT_TRUE(sent) << sent.error().message;
    std::vector<TransferJob> read_jobs;
    read_jobs.push_back(std::move(*sent));
    read_jobs[0].is_resume = resume;
    // A copy of the sender's list, given to the write job below: digests and confirmations name a
    // file by its number, so both sides need the same files in the same order.
    const auto files = read_jobs[0].files;

    TransferJob write = TransferJob::new_write(1, JobType::Generic, "/peer", base::fs::JobPath{dst_.string()},
                                               file_num, false, true, true);
    EXPECT_TRUE(write.set_files(files));
    write.is_resume = resume;
    write.recompute_finished_size();

    // Sender: passes over its read job, confirmations applied between passes.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer idle(io);
          while (!read_jobs.empty() && !round.interrupted) {
            // The control reader queues confirmations instead of applying them, since it may run
            // while handle_read_jobs is suspended in the middle of a pass. The loop condition
            // guarantees that read_jobs[0] exists here.
            while (!confirmations.empty()) {
              read_jobs[0].confirm(confirmations.front());
              confirmations.pop_front();
            }
            size_t messages = 0;
            base::fs::MessageSink sink = [&](const message::Message& m)
                -> asio::awaitable<wyq_common::Result<void>> {
              // The count shows whether the pass sent anything; after a silent pass the loop
              // pauses.
              ++messages;
              co_return co_await data_tx.send(m);
            };
            auto r = co_await base::fs::handle_read_jobs(read_jobs, sink, pool.get_executor());
            if (!r) {
              round.failure = r.error().message;
              break;
            }
            if (interrupt && read_jobs[0].finished_size >= kInterruptAfter) round.interrupted = true;
            if (messages == 0) {
              // With the control stream closed no new confirmation can arrive, so a job that has
              // nothing to send would wait for ever.
              if (control_closed) break;
              // Waiting on the timer gives the one `io` thread to the other two coroutines, which
              // must run before a confirmation can come in.
              idle.expires_after(std::chrono::milliseconds(1));
              co_await idle.async_wait(asio::use_awaitable);
            }
          }
          // After a cut no done message was sent; closing the stream is what ends the receiver's
          // loop.
          co_await data_tx.shutdown();
        },
        asio::detached);

    // Control reader on the sender's side.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto item = co_await ctl_rx.next();
            // A failed read and a clean end of the stream both finish the loop.
            if (!item || !*item) break;
            auto msg = message::Message::parse_from_bytes(std::span<const uint8_t>((*item)->data(), (*item)->size()));
            if (msg && msg->has_file_action() && msg->file_action().has_send_confirm())
              confirmations.push_back(msg->file_action().send_confirm());
          }
          control_closed = true;
        },
        asio::detached);

    // Receiver: the write job driven by what arrives.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto item = co_await data_rx.next();
            if (!item || !*item) break;
            auto msg = message::Message::parse_from_bytes(std::span<const uint8_t>((*item)->data(), (*item)->size()));
            if (!msg || !msg->has_file_response()) {
              round.failure = "unexpected frame";
              break;
            }
            const auto& r = msg->file_response();
            if (r.has_digest()) {
              const auto& d = r.digest();
              // The sender's size and time go into the job before the first block of the file; the
              // finished file is expected to carry that time.
              write.digest_size = d.file_size;
              write.digest_modified = d.last_modified;
              auto local = write.check_partial_download(true, d);
              if (!local) {
                round.failure = local.error().message;
                break;
              }
              // 0 asks for the file from its start. Another offset is sent only if the partial
              // download matches the digest, this round resumes and some bytes are already there.
              // Sizes up to kBig fit in 32 bits.
              uint32_t offset = 0;
              if (*local && (*local)->is_identical && write.is_resume && (*local)->transferred_size > 0)
                offset = static_cast<uint32_t>((*local)->transferred_size);
              message::FileTransferSendConfirmRequest c;
              c.id = d.id;
              c.file_num = d.file_num;
              c.set_offset_blk(offset);
              // The write job takes the offset before the sender hears of it, so it is ready when
              // the first block arrives.
              write.confirm(c);
              auto s = co_await ctl_tx.send(base::fs::new_send_confirm(c));
              if (!s) break;
            } else if (r.has_block()) {
              if (auto w = write.write_block(r.block()); !w) {
                round.failure = w.error().message;
                break;
              }
            } else if (r.has_done()) {
              if (auto f = write.finish_download(); !f) round.failure = f.error().message;
              // Set even when finish_download failed, which is why the tests look at `failure`
              // first.
              round.receiver_done = true;
              break;
            } else if (r.has_error()) {
              round.failure = r.error().error;
              break;
            }
          }
          // Read after the loop has ended: in an interrupted round it names the file that was
          // being received.
          round.receiver_file_num = write.file_num;
          // The interrupted job goes away as a dropped session's would: its staging stays.
          write.stream.reset();
          // Ends the control reader on the sender's side, which then sets control_closed.
          co_await ctl_tx.shutdown();
        },
        asio::detached);

    // Returns once the coroutines have ended, so the locals they refer to are still alive whenever
    // they run.
    io.run();
    pool.join();
    return round;
  }

  fs::path src_, dst_;
};

TEST_F(FsTransferEndToEnd, TreeArrivesByteIdenticalAcrossAnInterruption) {
  src_ = home() / "src";
  dst_ = home() / "dst";
  write(src_ / "empty.txt", "");
  write(src_ / "a.txt", "first small file\n");
  fs::create_directories(src_ / "emptydir");
  fs::create_directories(src_ / "sub");
  write_big(src_ / "sub" / "big.bin");
  // The 123 nanoseconds are there to be lost: the last check expects the whole seconds at the
  // receiver and 0 for the rest.
  test::set_mtime(src_ / "sub" / "big.bin", 1700000000, 123);
  fs::create_directories(dst_);

  // Empty directories travel as their own list.
  auto empty = base::fs::list_empty_dirs(src_.string(), false);
  ASSERT_TRUE(empty);
  for (const auto& d : *empty) {
    // Cuts the source root off the front and keeps the slash, so a directory "emptydir" in the
    // root gives "/emptydir".
    const std::string rel = d.path.substr(src_.string().size());
    ASSERT_TRUE(base::fs::create_dir(dst_.string() + rel));
  }

  Round first = run_round(0, false, true);
  ASSERT_EQ(first.failure, "");
  ASSERT_TRUE(first.interrupted);
  ASSERT_FALSE(first.receiver_done);
  const fs::path staging = dst_ / "sub" / "big.bin.download";
  ASSERT_TRUE(fs::exists(staging));
  const uint64_t held = fs::file_size(staging);
  // More than 48 MiB held means the cut fell inside the large file, as the small files before it
  // are a few bytes; less than kBig means it was not complete.
  EXPECT_GT(held, kInterruptAfter / 2);
  EXPECT_LT(held, kBig);
  EXPECT_TRUE(fs::exists(dst_ / "sub" / "big.bin.digest"));

  // The saved job comes back at the file it stopped in.
  Round second = run_round(first.receiver_file_num, true, false);
  ASSERT_EQ(second.failure, "");
  ASSERT_TRUE(second.receiver_done);

  for (const char* rel : {"empty.txt", "a.txt", "sub/big.bin"}) {
    SCOPED_TRACE(rel);
    ASSERT_TRUE(fs::exists(dst_ / rel));
    EXPECT_EQ(fs::file_size(dst_ / rel), fs::file_size(src_ / rel));
    // Equal sizes would not show a resumed part written at the wrong offset; equal hashes do.
    EXPECT_EQ(sha256_of(dst_ / rel), sha256_of(src_ / rel));
  }
  EXPECT_TRUE(fs::is_directory(dst_ / "emptydir"));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(dst_ / "sub" / "big.bin.digest"));
  struct stat st{};
  ASSERT_EQ(::stat((dst_ / "sub" / "big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
}

}  // namespace
