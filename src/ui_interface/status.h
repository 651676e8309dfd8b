#pragma once

// What the page of a window process reads of the session server without waiting:
// the option map, the connection status and the temporary password, kept fresh by
// one worker per process that asks the server over the main channel once a second.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "wyq_common/error.h"

namespace ipc {
struct Data;
}

namespace ui_interface {

// One process-wide value behind its own mutex; readers copy it out under the lock.
template <typename T>
struct Cached {
  std::mutex mu;
  std::condition_variable changed;
  T value{};

  T get() {
    std::lock_guard lock(mu);
    return value;
  }
  void set(T v) {
    {
      std::lock_guard lock(mu);
      value = std::move(v);
    }
    changed.notify_all();
  }
  // Waits until `pred` holds for the value, at most `limit`; whether it holds.
  template <typename Pred>
  bool wait_for(std::chrono::milliseconds limit, Pred pred) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, [&] { return pred(value); });
  }
};

using OptionMap = std::map<std::string, std::string>;

// Created as a copy of this process's own layered options, then replaced whole
// by every map the server sends.
Cached<OptionMap>& option_cache();
// 1 online, 0 no answer yet, -1 server unreachable, other non-positive numbers as sent.
Cached<int32_t>& service_status();
Cached<std::string>& cached_temporary_password();

// Whether the session server answers this process: Unknown before the first try;
// Stopped when its channel cannot be reached; Silent when it takes the questions
// but has answered none for kServiceSilence (a hung process). While it does not
// answer, the status reads 0 or -1 and no temporary password is kept: one shown
// then may no longer open the computer.
enum class ServiceState : uint8_t { Unknown, Answering, Silent, Stopped };
inline constexpr std::chrono::seconds kServiceSilence{5};
Cached<ServiceState>& service_state();
// "running" (answering, or not tried yet), "silent" or "stopped", for the page.
std::string_view service_state_name(ServiceState state);

// Asks the session server for a new temporary password and waits until the new one
// is cached; an error in the user's words when the server does not answer.
wyq_common::Result<void> renew_temporary_password();
inline constexpr std::string_view kServiceNotAnswering =
    "Il servizio di PellamTarnovel non risponde: la password non è cambiata";

// The process was started as the connection-manager window ("--cm" first).
bool is_cm_process();
// The same rule for an argument list without the program path.
bool is_cm_args(int argc, const char* const* argv_after_program);

// The cached value of `key`; the empty text when the cache has none. Never asks the server.
std::string get_option(std::string_view key);
// One option from the page: an empty value removes the key; the whole map then goes
// to the server. "stop-service" on an installed program starts or stops the service instead.
// A change of "audio-input" runs `restart_audio_input` (the audio capture of this
// process), which the caller names, so that this layer calls no service directly.
void set_option(std::string key, std::string value, const std::function<void()>& restart_audio_input);
std::string temporary_password();
int32_t get_connect_status();

// The refresh worker: started once, lives as long as the process.
void init_global_worker();

struct SyncSettings {
  std::chrono::milliseconds period{1000};
  uint64_t connect_timeout_ms = 1000;
  float retry_seconds = 1.0F;
  // A server that answered nothing for this long, its channel open, is hung.
  std::chrono::milliseconds silence = kServiceSilence;
  // A broken channel ends the connection-manager window.
  bool cm_process = false;
};

// What the worker keeps of one message from the server; other messages change nothing.
void take_server_answer(ipc::Data& answer);

// Body of the worker thread: its own single-threaded loop running sync_service_state.
void start_service_state_sync();
// The worker loop; never completes.
asio::awaitable<void> sync_service_state(SyncSettings settings);

}  // namespace ui_interface
