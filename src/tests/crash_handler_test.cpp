#include <sys/wait.h>

#include <csignal>

#include <gtest/gtest.h>

#include "core_main.h"

namespace {

// Recursion the optimiser cannot fold away; the limit is never reached.
volatile int limit = 1 << 30;
int overflow(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth >= limit) return frame[0];
  return overflow(depth + 1) + frame[0];
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif

TEST(CrashHandler, StackOverflowIsReportedLikeAnyOtherCrash) {
  if (kUnderSanitizer) GTEST_SKIP() << "the address sanitizer reports stack overflows itself";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        core_main::install_crash_handler();
        std::exit(overflow(0));
      },
      [](int status) {
        // The handler ends the process by the signal, or with 128 + its number.
        return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) ||
               (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGSEGV);
      },
      "Got signal 11");
}

}  // namespace
