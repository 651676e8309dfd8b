// gtest first: Xlib's macros (None, Bool), which platform/x11.h brings, break its headers.
// clang-format off
#include <gtest/gtest.h>

#include <thread>

#include "platform/x11.h"
// clang-format on

#include "log_capture.h"
#include "xvfb.h"

namespace pl = platform::linux;
using platform::LogLevel;

namespace {

// The contexts are per thread: each part runs on a thread of its own, which no
// earlier test in this process has used.
TEST(XdoContext, MissingLibraryWarnsOncePerThread) {
  pl::set_xdo_library_name("libpt-no-such-xdo.so");
  platform_test::LogCapture logs;
  const std::string warn = "Failed to create xdo context, xdo functions will be disabled";
  std::thread([] {
    EXPECT_EQ(pl::xdo_context(), nullptr);
    EXPECT_EQ(pl::xdo_context(), nullptr);
  }).join();
  EXPECT_EQ(logs.count(warn), 1u);
  // The loader below this layer reports through the same hook, once per load.
  EXPECT_EQ(logs.count_containing("libxdo not found, xdo functions will be disabled", LogLevel::Info), 1u);
  std::thread([] { EXPECT_EQ(pl::xdo_context(), nullptr); }).join();
  EXPECT_EQ(logs.count(warn), 2u);
  EXPECT_EQ(logs.count_containing("libxdo not found, xdo functions will be disabled", LogLevel::Info), 1u);
}

// Real X errors from a private Xvfb, caught by the handler instead of ending the process.
TEST(X11ErrorHandler, FlagsOfRealErrors) {
  test_support::Xvfb server;
  if (server.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  Display* dpy = XOpenDisplay(server.display().c_str());
  ASSERT_NE(dpy, nullptr);
  platform_test::LogCapture logs;
  const Window bogus = 0x3fffff0;

  pl::X11_BAD_WINDOW_CAUGHT() = false;
  pl::X11_ERROR_CAUGHT() = false;
  auto previous = XSetErrorHandler(pl::x11_error_handler);
  XMapWindow(dpy, bogus);
  XSync(dpy, False);
  XSetErrorHandler(previous);
  EXPECT_TRUE(pl::X11_BAD_WINDOW_CAUGHT());
  EXPECT_FALSE(pl::X11_ERROR_CAUGHT());
  EXPECT_EQ(logs.count("Caught X11 BadWindow error (suppressed), window was likely destroyed"), 1u);
  EXPECT_EQ(logs.count_containing("X11 error:", LogLevel::Warn), 0u);

  pl::X11_BAD_WINDOW_CAUGHT() = false;
  previous = XSetErrorHandler(pl::x11_error_handler);
  GC gc = DefaultGC(dpy, DefaultScreen(dpy));
  XCopyArea(dpy, bogus, DefaultRootWindow(dpy), gc, 0, 0, 1, 1, 0, 0);
  XSync(dpy, False);
  XSetErrorHandler(previous);
  EXPECT_FALSE(pl::X11_BAD_WINDOW_CAUGHT());
  EXPECT_TRUE(pl::X11_ERROR_CAUGHT());
  // CopyArea is request 62; the error is BadDrawable (9).
  EXPECT_EQ(logs.count("X11 error: error_code=9, request_code=62, minor_code=0"), 1u);

  pl::X11_ERROR_CAUGHT() = false;
  EXPECT_EQ(pl::x11_error_handler(dpy, nullptr), 0);
  EXPECT_TRUE(pl::X11_ERROR_CAUGHT());
  XCloseDisplay(dpy);
}

}  // namespace
