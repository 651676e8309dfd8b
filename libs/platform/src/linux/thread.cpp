// Detached threads with a chosen stack size.

#include "platform/thread.h"

#include <pthread.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

size_t parse_stack_size(const char* text) {
  // Digits with an optional '+'; strtoull alone would also take blanks and a '-' that wraps.
  if (!text || !*text || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '+')) {
    return kDefaultThreadStack;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || v < static_cast<unsigned long long>(PTHREAD_STACK_MIN)) {
    return kDefaultThreadStack;
  }
  return static_cast<size_t>(v);
}

size_t thread_stack_size() {
  static const size_t size = parse_stack_size(std::getenv("TARNOVEL_MIN_STACK"));
  return size;
}

wyq_common::Result<void> try_spawn_detached_thread(std::move_only_function<void()> body) {
  auto owned = std::make_unique<std::move_only_function<void()>>(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, thread_stack_size());
  pthread_t t;
  const int rc = pthread_create(
      &t, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::move_only_function<void()>> fn(static_cast<std::move_only_function<void()>*>(arg));
        (*fn)();
        return nullptr;
      },
      owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return wyq_common::make_error(std::string("cannot start a thread: ") + std::strerror(rc));
  owned.release();
  return {};
}

void spawn_detached_thread(std::move_only_function<void()> body) {
  if (auto r = try_spawn_detached_thread(std::move(body)); !r) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    std::abort();
  }
}

}  // namespace platform
