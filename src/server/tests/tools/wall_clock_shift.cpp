// Preloaded (LD_PRELOAD) into a black-box server, so that a test moves the wall
// clock the server reads without waiting for it. CLOCK_REALTIME, as clock_gettime,
// gettimeofday and time report it, runs ahead of the machine's by the nanoseconds
// held in the first 8 bytes of the file PT_WALL_CLOCK_SHIFT_FILE. The test maps
// that file as well and changes the value while the server runs; the steady clocks
// are left alone. Without the variable, or without the file, nothing moves.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);

ClockGettime g_next = nullptr;
const int64_t* g_shift = nullptr;

// Before the constructor has run (another library's start-up), the kernel answers.
int next_clock_gettime(clockid_t id, timespec* ts) {
  if (g_next != nullptr) return g_next(id, ts);
  return static_cast<int>(::syscall(SYS_clock_gettime, id, ts));
}

bool is_wall(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }

void shift(timespec* ts) {
  if (g_shift == nullptr) return;
  constexpr int64_t kSecond = 1'000'000'000;
  const int64_t ns = static_cast<int64_t>(ts->tv_nsec) + __atomic_load_n(g_shift, __ATOMIC_RELAXED);
  int64_t sec = ns / kSecond;
  int64_t rest = ns % kSecond;
  if (rest < 0) {
    rest += kSecond;
    --sec;
  }
  ts->tv_sec += static_cast<time_t>(sec);
  ts->tv_nsec = static_cast<long>(rest);
}

__attribute__((constructor)) void map_shift() {
  g_next = reinterpret_cast<ClockGettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
  const char* path = std::getenv("PT_WALL_CLOCK_SHIFT_FILE");
  if (path == nullptr) return;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  void* p = ::mmap(nullptr, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p != MAP_FAILED) g_shift = static_cast<const int64_t*>(p);
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t id, timespec* ts) __THROW {
  const int r = next_clock_gettime(id, ts);
  if (r == 0 && is_wall(id)) shift(ts);
  return r;
}

int gettimeofday(timeval* __restrict tv, void* __restrict tz) __THROW {
  if (tz != nullptr) *static_cast<struct timezone*>(tz) = {};
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
  return 0;
}

time_t time(time_t* out) __THROW {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return static_cast<time_t>(-1);
  if (out != nullptr) *out = ts.tv_sec;
  return ts.tv_sec;
}

}  // extern "C"
