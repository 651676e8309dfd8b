#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cstdlib>

#include "run_program.h"
#include "xvfb.h"

namespace {

// Each case runs in its own process: the loading happens once per process.
std::string probe(const std::vector<std::string>& files) {
  std::vector<std::string> argv = {XDO_PROBE};
  argv.insert(argv.end(), files.begin(), files.end());
  auto r = test::run(argv);
  EXPECT_EQ(r.status, 0);
  return r.out;
}

size_t count_lines(const std::string& text, const std::string& prefix) {
  size_t n = 0, pos = 0;
  while ((pos = text.find(prefix, pos)) != std::string::npos) {
    if (pos == 0 || text[pos - 1] == '\n') ++n;
    pos += prefix.size();
  }
  return n;
}

const std::string kMissing = "/nonexistent/libxdo-pt-missing.so";

TEST(XdoLoader, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string expected;
  };
  const std::string not_found = "log libxdo not found, xdo functions will be disabled\n";
  const std::string inert = "file \ncontext null\ninput_state 0\nmouse_location 0 -7 -8 -9\nhas_free 0\n";
  const std::vector<Case> cases = {
      {"nothing installed", {kMissing, kMissing + "3", kMissing + "x"}, not_found + inert},
      {"only the second name", {kMissing, FAKE_XDO_FULL, kMissing + "x"},
       std::string("log libxdo loaded from ") + FAKE_XDO_FULL + "\nfile " + FAKE_XDO_FULL +
           "\ncontext set\ninput_state 65\nmouse_location 0 -7 -8 -9\nhas_free 1\n"},
      // A first library without xdo_free stops the search: the good one after it is never tried.
      {"first lacks xdo_free", {FAKE_XDO_NO_FREE, FAKE_XDO_FULL, kMissing}, not_found + inert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight threads race to the first call; the loader logs once.
    EXPECT_EQ(probe(c.files), c.expected);
  }
}

TEST(XdoLoader, RealLibraryWhenInstalled) {
  const auto& x = test_support::shared_xvfb();
  if (!x.ok()) GTEST_SKIP() << "Xvfb is not available";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  const std::string out = probe({"libxdo.so.4", "libxdo.so.3", "libxdo.so"});
  EXPECT_EQ(count_lines(out, "log "), 1u) << out;
  if (out.find("file libxdo.so") == std::string::npos) GTEST_SKIP() << "libxdo is not installed";
  EXPECT_NE(out.find("has_free 1"), std::string::npos) << out;
  EXPECT_NE(out.find("context set"), std::string::npos) << out;
  // A fresh Xvfb puts the pointer in the middle of its 1280x720 screen.
  EXPECT_NE(out.find("mouse_location 0 640 360 0"), std::string::npos) << out;
}

}  // namespace
