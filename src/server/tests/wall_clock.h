#pragma once

// The server's wall clock, which the login failure limits count in.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>

#include "server_box.h"

namespace test {

// The wall clock of the box's server runs ahead of this machine's by an offset
// that only moves forward: tools/wall_clock_shift.cpp, preloaded into the server,
// reads it from a file that both sides map. Made before the server starts.
class WallClock {
 public:
  explicit WallClock(ServerBox& box) {
    const std::filesystem::path file = box.priv() / "wall-clock-shift";
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd_, 0) << file;
    EXPECT_EQ(::ftruncate(fd_, sizeof(int64_t)), 0);
    void* p = ::mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    EXPECT_NE(p, MAP_FAILED);
    if (p != MAP_FAILED) shift_ns_ = static_cast<int64_t*>(p);
    box.set_preload(PT_WALL_CLOCK_SHIFT);
    // The path as the server sees it: the box's directory is its /tmp.
    box.set_env({"PT_WALL_CLOCK_SHIFT_FILE=/tmp/wall-clock-shift"});
  }
  ~WallClock() {
    if (shift_ns_) ::munmap(shift_ns_, sizeof(int64_t));
    if (fd_ >= 0) ::close(fd_);
  }
  WallClock(const WallClock&) = delete;
  WallClock& operator=(const WallClock&) = delete;

  // The server's wall clock, in milliseconds and in whole minutes since the epoch.
  int64_t ms() const { return machine_ms() + ahead_ms_; }
  int64_t minute() const { return ms() / 60000; }

  // Half a second into the next minute of the server's clock.
  void to_next_minute() { move_to(minute() + 1, 500); }
  // `ms_in` milliseconds into `minute`, never backwards.
  void move_to(int64_t minute, int64_t ms_in) {
    const int64_t ahead = minute * 60000 + ms_in - machine_ms();
    ASSERT_GE(ahead, ahead_ms_) << "the server's clock only moves forward";
    ASSERT_NE(shift_ns_, nullptr);
    ahead_ms_ = ahead;
    __atomic_store_n(shift_ns_, ahead_ms_ * 1'000'000, __ATOMIC_RELAXED);
  }

 private:
  static int64_t machine_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  int fd_ = -1;
  int64_t* shift_ns_ = nullptr;
  int64_t ahead_ms_ = 0;
};

}  // namespace test
