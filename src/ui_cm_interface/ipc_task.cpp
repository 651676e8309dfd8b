#include "ui_cm_interface/ipc_task.h"

#include <memory>
#include <string>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/fs/file_ops.h"
#include "channel/fair_start.h"
#include "channel/loop_waker.h"
#include "ui_cm_interface/cm_events.h"
#include "ui_cm_interface/file_actions.h"
#include "ui_cm_interface/page_text.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/log.h"

namespace ui_cm_interface {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::ui_cm_interface";
constexpr const char* kTooLarge = "the answer is too large for one IPC frame";

using ipc::Data;

// Wakes the cycle from any thread; the cycle looks at every source after a wake-up.
using Waker = channel::LoopWaker<asio::steady_timer>;

// What the connection gave: one value, a write block whose bytes could not be
// read, or the end.
struct Incoming {
  std::optional<Data> data;
  bool dropped_block = false;
  std::optional<wyq_common::Error> error;
};

// Shared by the cycle and the reader, which keeps reading one value ahead.
struct Link {
  Link(ipc::Connection c, const asio::any_io_executor& ex)
      : conn(std::move(c)), wake(std::make_shared<Waker>(ex)), taken(std::make_shared<Waker>(ex)) {}
  ~Link() {
    wake->close();
    taken->close();
  }
  ipc::Connection conn;
  std::shared_ptr<Waker> wake;   // a source may be ready
  std::shared_ptr<Waker> taken;  // the cycle took `in`
  std::optional<Incoming> in;
  bool stopped = false;
};

bool is_write_block(const Data& d) {
  auto* fs = std::get_if<Data::FS>(&d.value);
  return fs && std::holds_alternative<ipc::FS::WriteBlock>(fs->value.value);
}

asio::awaitable<void> read_loop(std::shared_ptr<Link> link) {
  while (!link->stopped) {
    while (link->in && !link->stopped) co_await link->taken->wait();
    if (link->stopped) break;
    auto got = co_await link->conn.next();
    if (link->stopped) break;
    Incoming in;
    if (!got) {
      in.error = got.error();
    } else if (!*got) {
      continue;  // a frame that is not a value
    } else {
      in.data = std::move(**got);
      if (is_write_block(*in.data)) {
        // The block's bytes are the next frame, never read as a value.
        auto raw = co_await link->conn.next_raw();
        if (link->stopped) break;
        if (raw) {
          auto& fs = std::get<Data::FS>(in.data->value);
          std::get<ipc::FS::WriteBlock>(fs.value.value).data = std::move(*raw);
        } else {
          in.data.reset();
          in.dropped_block = true;
        }
      }
    }
    const bool end = in.error.has_value();
    link->in = std::move(in);
    link->wake->wake();
    if (end) break;
  }
}

IpcTaskHooks complete(IpcTaskHooks h) {
  if (!h.file_action) h.file_action = handle_file_action;
  if (!h.job_pass) h.job_pass = run_job_pass;
  if (!h.now) h.now = [] { return JobClock::now(); };
  if (!h.pick_start) h.pick_start = [] { return static_cast<size_t>(channel::random_start_branch(3)); };
  return h;
}

class Task {
 public:
  Task(ipc::Connection conn, CmEventSink sink, IpcTaskHooks hooks, const asio::any_io_executor& ex)
      : link_(std::make_shared<Link>(std::move(conn), ex)),
        sink_(std::move(sink)),
        hooks_(complete(std::move(hooks))),
        tx_(rx_.sender()),
        timer_(JobTimer::slow(hooks_.now())),
        ex_(ex) {
    std::weak_ptr<Link> weak = link_;
    rx_.set_on_push([weak] {
      if (auto l = weak.lock()) l->wake->wake();
    });
  }
  ~Task() {
    rx_.set_on_push(nullptr);
    link_->stopped = true;
    std::error_code ec;
    link_->conn.socket().close(ec);
    link_->taken->wake();
  }

  asio::awaitable<void> run() {
    WLOG_DEBUG("ipc task begin");
    asio::co_spawn(ex_, read_loop(link_), asio::detached);
    while (running_) {
      running_ = false;
      co_await cycle();
    }
    if (conn_id_ > 0) remove_client(sink_, conn_id_, close_);
    WLOG_DEBUG("ipc task end");
  }

 private:
  enum class Next { Wait, EndCycle };

  void new_timer(JobTimer t) {
    timer_ = t;
    if (hooks_.on_timer) hooks_.on_timer(timer_.is_fast());
  }

  asio::awaitable<void> cycle() {
    TransferJobs write_jobs;
    new_timer(JobTimer::slow(hooks_.now()));
    for (;;) {
      const size_t start = hooks_.pick_start() % 3;
      bool served = false;
      for (size_t k = 0; k < 3 && !served; ++k) {
        Next next = Next::Wait;
        switch ((start + k) % 3) {
          case 0:
            if (!link_->in) continue;
            next = co_await serve_incoming(write_jobs);
            break;
          case 1: {
            auto item = rx_.try_pop();
            if (!item) continue;
            next = co_await serve_outgoing(std::move(*item));
            break;
          }
          default:
            if (hooks_.now() < timer_.deadline()) continue;
            co_await serve_tick();
            break;
        }
        if (next == Next::EndCycle) co_return;
        served = true;
      }
      if (!served) co_await wait_until(timer_.deadline());
    }
  }

  asio::awaitable<void> wait_until(JobClock::time_point deadline) {
    // The hooks' clock may differ from the timer's: wait for the time left.
    const auto left = deadline - hooks_.now();
    co_await link_->wake->wait_until(Waker::clock::now() + std::chrono::duration_cast<Waker::clock::duration>(
                                                               left.count() > 0 ? left : JobClock::duration::zero()));
  }

  asio::awaitable<Next> serve_incoming(TransferJobs& write_jobs) {
    Incoming in = std::move(*link_->in);
    link_->in.reset();
    link_->taken->wake();
    if (in.error) {
      WLOG_INFO("cm ipc connection closed: {}", in.error->message);
      co_return Next::EndCycle;
    }
    if (in.dropped_block) {
      after_file_action();
      co_return Next::Wait;
    }
    Data& d = *in.data;
    if (auto* l = std::get_if<Data::Login>(&d.value)) {
      WLOG_DEBUG("conn_id: {}", l->id);
      add_client(sink_, *l, tx_);
      conn_id_ = l->id;
      running_ = true;
      co_return Next::EndCycle;
    }
    if (auto* c = std::get_if<Data::ChatMessage>(&d.value)) {
      if (chat_.allow(hooks_.now())) {
        if (size_t n = chat_.take_refused()) WLOG_WARN("dropped {} chat messages of conn_id {}: too many", n, conn_id_);
        chat_event_json(sink_, conn_id_, std::move(c->text));
      }
      co_return Next::Wait;
    }
    if (auto* p = std::get_if<Data::SwitchPermission>(&d.value)) {
      if (p->name == "privacy_mode") {
        if (auto copy = set_privacy_mode(conn_id_, p->enabled)) ui_cm_interface::cm_client_event(sink_, *copy);
      }
      co_return Next::Wait;
    }
    if (std::holds_alternative<Data::Close>(d.value)) {
      WLOG_INFO("cm ipc connection closed from connection request");
      co_return Next::EndCycle;
    }
    if (std::holds_alternative<Data::Disconnected>(d.value)) {
      close_ = false;
      WLOG_INFO("cm ipc connection disconnect");
      co_return Next::EndCycle;
    }
    if (auto* fs = std::get_if<Data::FS>(&d.value)) {
      co_await hooks_.file_action(std::move(fs->value), write_jobs, read_jobs_, tx_);
      after_file_action();
      co_return Next::Wait;
    }
    if (auto* lang = std::get_if<Data::Language>(&d.value)) {
      wyq_common::config::LocalConfig::set_option("lang", std::move(lang->value));
      co_return Next::Wait;
    }
    if (auto* s = std::get_if<Data::DataPortableService>(&d.value)) {
      if (auto* e = std::get_if<ipc::DataPortableService::CmShowElevation>(&s->value.value)) {
        ui_cm_interface::cm_elevation_event(sink_, e->value);
      }
      co_return Next::Wait;
    }
    if (std::holds_alternative<Data::VoiceCallIncoming>(d.value)) {
      set_voice_call(conn_id_, false, true);
    } else if (std::holds_alternative<Data::StartVoiceCall>(d.value)) {
      set_voice_call(conn_id_, true, false);
    } else if (std::holds_alternative<Data::CloseVoiceCall>(d.value)) {
      set_voice_call(conn_id_, false, false);
    }
    co_return Next::Wait;
  }

  // The fast timer only while some read job can move: jobs that all wait for the
  // peer's confirmation would have it spin for nothing.
  void after_file_action() {
    if (read_jobs_can_progress(read_jobs_)) new_timer(JobTimer::fast(hooks_.now()));
  }

  asio::awaitable<Next> serve_outgoing(Data data) {
    const bool authorize = std::holds_alternative<Data::Authorize>(data.value);
    const bool close = std::holds_alternative<Data::Close>(data.value);
    if (auto* block = std::get_if<Data::FileBlockFromCM>(&data.value)) {
      if (block->data.size() > ipc::kMaxFrameLength) {
        WLOG_ERROR("error sending FileBlockFromCM data: {}", kTooLarge);
        data = Data{Data::FileReadError{block->id, block->file_num, kTooLarge, block->conn_id}};
      } else {
        ipc::Bytes bytes = std::move(block->data);
        block->data.clear();
        if (auto r = co_await link_->conn.send(data); !r) {
          WLOG_ERROR("error sending FileBlockFromCM metadata: {}", r.error().message);
          co_return Next::EndCycle;
        }
        if (auto r = co_await link_->conn.send_raw(std::move(bytes)); !r) {
          WLOG_ERROR("error sending FileBlockFromCM data: {}", r.error().message);
          co_return Next::EndCycle;
        }
        co_return Next::Wait;
      }
    }
    auto text = frame_text(data);
    if (!text) co_return Next::Wait;
    if (auto r = co_await link_->conn.send_raw(std::move(*text)); !r) {
      WLOG_ERROR("error encountered in IPC task, quitting: {}", r.error().message);
      co_return Next::EndCycle;
    }
    if (authorize) {
      running_ = true;
      co_return Next::EndCycle;
    }
    // The person ended the session: the record goes now, and with the last one the
    // window. The server ends the session on its side, which for a running one
    // waits for the viewer; nothing of that is the window's to wait for.
    if (close) {
      WLOG_INFO("cm ipc connection closed by the local user");
      co_return Next::EndCycle;
    }
    co_return Next::Wait;
  }

  asio::awaitable<void> serve_tick() {
    if (!timer_.take(hooks_.now())) co_return;
    if (!read_jobs_can_progress(read_jobs_)) {
      new_timer(JobTimer::slow(hooks_.now()));
      co_return;
    }
    co_await hooks_.job_pass(read_jobs_, tx_, conn_id_);
    if (!read_jobs_can_progress(read_jobs_)) new_timer(JobTimer::slow(hooks_.now()));
  }

  std::shared_ptr<Link> link_;
  CmEventSink sink_;
  IpcTaskHooks hooks_;
  CmReceiver rx_;
  CmSender tx_;
  JobTimer timer_;
  asio::any_io_executor ex_;
  TransferJobs read_jobs_;
  ChatLimiter chat_;
  int32_t conn_id_ = 0;
  bool close_ = true;
  bool running_ = true;
};

}  // namespace

std::optional<ipc::Bytes> frame_text(Data& data, size_t limit) {
  auto text = ipc::serialize(data);
  if (text && text->size() <= limit) return ipc::Bytes(text->begin(), text->end());
  const std::string why = text ? kTooLarge : text.error().message;
  WLOG_ERROR("cannot send {} to the server: {}", data.variant_name(), why);
  std::optional<Data> answer;
  if (auto* r = std::get_if<Data::ReadJobInitResult>(&data.value)) {
    r->result = ipc::FileListResult::err(why);
    answer = std::move(data);
  } else if (auto* a = std::get_if<Data::AllFilesResult>(&data.value)) {
    a->result = ipc::FileListResult::err(why);
    answer = std::move(data);
  } else if (auto* raw = std::get_if<Data::RawMessage>(&data.value)) {
    // A directory listing is the one large peer message: answer its request.
    auto msg = message::Message::parse_from_bytes(std::span<const uint8_t>(raw->value.data(), raw->value.size()));
    if (msg && msg->has_file_response() && msg->file_response().has_dir()) {
      const auto bytes = base::fs::new_error(msg->file_response().dir().id, why, -1).write_to_bytes();
      answer = Data{Data::RawMessage{ipc::Bytes(bytes.begin(), bytes.end())}};
    }
  }
  if (!answer) return std::nullopt;
  auto again = ipc::serialize(*answer);
  if (!again || again->size() > limit) return std::nullopt;
  data = std::move(*answer);
  return ipc::Bytes(again->begin(), again->end());
}

asio::awaitable<void> ipc_task(ipc::Connection conn, CmEventSink sink) {
  // Named: g++ 12 destroys a brace-initialised temporary inside a co_await twice.
  IpcTaskHooks hooks;
  co_return co_await ipc_task(std::move(conn), std::move(sink), std::move(hooks));
}

asio::awaitable<void> ipc_task(ipc::Connection conn, CmEventSink sink, IpcTaskHooks hooks) {
  Task task(std::move(conn), std::move(sink), std::move(hooks), co_await asio::this_coro::executor);
  co_await task.run();
}

}  // namespace ui_cm_interface
