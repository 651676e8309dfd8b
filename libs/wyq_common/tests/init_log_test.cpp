/*
 * Checks the log file code from the format of one line up to the start of the process-wide logger.
 * Tests that need exact file names write through a FileWriter whose clock reads a field of the
 * fixture, so a rotation time is set rather than waited for. Tests that go through the logging
 * macros start a logger or install a sink, which is state of the whole process; those that depend
 * on being first run in a fresh process. The time zone and environment variables are shared in the
 * same way, so each test sets what it relies on before it opens a writer or a logger.
 */
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../src/log_file.h"
#include "fresh_process.h"
#include "wyq_common/config/init_log.h"
#include "wyq_common/log.h"
#include "wyq_common/config/config.h"

namespace {

constexpr std::string_view kLogTarget = "wyq_common::tests";

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using wyq_common::LoggerHandle;
using wyq_common::log::Level;
using wyq_common::log::Record;
using namespace wyq_common::log_file;

// tzset makes the C library read TZ again, so the change holds for the whole process. In these
// POSIX strings the sign is reversed: "<+0530>-5:30" names a zone five and a half hours ahead of
// UTC.
void set_tz(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// sys_days counts from the epoch in UTC, so the result does not depend on TZ: a test can switch
// zones and still mean the same instant.
TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         microseconds{us};
}

// A file that cannot be opened reads as an empty string, so a comparison with "" does not show
// that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory order is unspecified, so lists are compared sorted. Digits sort before capital
  // letters, which puts "prog_r2024..." ahead of "prog_rCURRENT.log".
  std::sort(out.begin(), out.end());
  return out;
}

Record record(std::string_view message) { return Record{Level::Info, "t", "f.cpp", 1, message}; }

// Meant for a line whose newline has been stripped. The closing .* takes any message, so only the
// prefix is checked: time with microseconds, offset, level and site.
const std::regex kLine(
    R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] (ERROR|WARN|INFO|DEBUG|TRACE) \[[^\]:]+:\d+\] .*)");

// Gives each test an empty directory of its own and a time it can set. The zone goes to UTC first
// because rotated names and line prefixes are in local time.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    set_tz("UTC0");
    std::string tmpl = (fs::temp_directory_path() / "init_log_test.XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs the string's own buffer, and dir_ can
    // be set only after it returns.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // With the error_code overload a failed clean-up does not throw and so does not fail the test.
    fs::remove_all(dir_, ec);
  }

  // A writer in dir_ whose clock reads now_.
  std::shared_ptr<FileWriter> writer(uint64_t max_size, size_t keep, const fs::path& sub = {}) {
    LogFileOptions o;
    o.directory = sub.empty() ? dir_ : dir_ / sub;
    o.base_name = "prog";
    o.max_size = max_size;
    o.keep = keep;
    // The lambda reads now_ through the fixture at each call, so assigning now_ moves the time of
    // a writer that is already open. The writer must not be used after the fixture is gone.
    o.clock = [this] { return now_; };
    auto w = FileWriter::open(std::move(o));
    EXPECT_TRUE(w.has_value());
    return w ? *w : nullptr;
  }

  fs::path dir_;
  // With the zone at UTC this start time appears in rotated names as 2024-03-05_10-20-30.
  TimePoint now_ = utc(2024, 3, 5, 10, 20, 30);
};

// The instant is 01:02:03 UTC on 5 March: at +05:30 it prints as 06:32:03, and at -03:00 as
// 22:02:03 on the day before. An empty source path prints as <unnamed>. The text with the escape
// has its length, 33, given explicitly because its last byte is a NUL, which a plain literal would
// lose.
TEST_F(LogFile, RecordLineFormat) {
  struct Case {
    const char* tz;
    Record rec;
    std::string line;
  } cases[] = {
      {"UTC0",
       {Level::Debug, "a::b", "libs/a.cpp", 12, "hello"},
       "[2024-03-05 01:02:03.000045 +00:00] DEBUG [libs/a.cpp:12] hello\n"},
      {"<+0530>-5:30", {Level::Warn, "a", "x.cpp", 7, "w"}, "[2024-03-05 06:32:03.000045 +05:30] WARN [x.cpp:7] w\n"},
      {"<-03>3",
       {Level::Error, "", "", 0, "no site"},
       "[2024-03-04 22:02:03.000045 -03:00] ERROR [<unnamed>:0] no site\n"},
      {"UTC0", {Level::Trace, "a", "t.cpp", 1, ""}, "[2024-03-05 01:02:03.000045 +00:00] TRACE [t.cpp:1] \n"},
      {"UTC0", {Level::Info, "a", "i.cpp", 2, "x"}, "[2024-03-05 01:02:03.000045 +00:00] INFO [i.cpp:2] x\n"},
      // A server's error text cannot forge a second record or drive the terminal.
      {"UTC0",
       {Level::Warn, "a", "w.cpp", 3, std::string_view("e\n[2024-03-05] ERROR forged\x1b[31m\0", 33)},
       "[2024-03-05 01:02:03.000045 +00:00] WARN [w.cpp:3] e\\n[2024-03-05] ERROR forged\\u{1b}[31m\\0\n"},
  };
  for (const auto& c : cases) {
    // The zone has to be set before the call, since format_record takes the offset from the
    // process and not from an argument.
    set_tz(c.tz);
    EXPECT_EQ(format_record(c.rec, utc(2024, 3, 5, 1, 2, 3, 45)), c.line) << c.tz;
  }
}

// The first sink of a process gets the records logged before it: the file must hold
// this test's record alone.
TEST_F(LogFile, FacadeRecordIsWrittenAsOneLine) {
  // The body is a lambda called on the spot, so the return inside ASSERT_TRUE leaves just the
  // lambda.
  PT_IN_FRESH_PROCESS([&] {
    auto handle = start_file_logger({.directory = dir_, .base_name = "prog", .filter_text = "debug"});
    ASSERT_TRUE(handle.has_value());
    WLOG_DEBUG("hello {}", 42);
    WLOG_TRACE("too detailed");
    // Read straight after the macros with no flush between, so a record has to be in the file by
    // the time its macro returns.
    const std::string text = read_file(dir_ / "prog_rCURRENT.log");
    const std::regex line(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] DEBUG \[libs/wyq_common/tests/init_log_test\.cpp:\d+\] hello 42\n)");
    // regex_match covers the whole file, so a TRACE line let through by the "debug" filter would
    // fail here too.
    EXPECT_TRUE(std::regex_match(text, line)) << text;
  }());
}

// The longest path that matches decides. For "a=debug,a::b=error" the target a::b::c lies below
// both entries, a::b is longer, and Debug is refused. Paths match by whole segments: a::bc is not
// covered by a::b and falls back to the bare level. Case and spaces around entries do not matter,
// and an empty entry is skipped.
TEST(LogFilter, EntriesAndLongestMatchingPath) {
  struct Case {
    std::string_view text;
    Level level;
    std::string_view target;
    bool allowed;
  } cases[] = {
      {"info", Level::Info, "any::thing", true},
      {"info", Level::Debug, "any::thing", false},
      {"INFO", Level::Info, "x", true},
      {" Warn , a = Trace ", Level::Trace, "a", true},
      {"warn,a::b=trace", Level::Trace, "a::b::c", true},
      {"warn,a::b=trace", Level::Trace, "a::bc", false},  // not below a::b
      {"warn,a::b=trace", Level::Warn, "a::bc", true},
      {"warn,a::b=trace", Level::Trace, "a", false},
      {"a=debug,a::b=error", Level::Debug, "a::b::c", false},
      {"a::b=error,a=debug", Level::Debug, "a::b::c", false},  // order does not matter
      {"a::b=error,a=debug", Level::Debug, "a::x", true},
      {"a=info", Level::Error, "other", false},  // no bare level: others are off
      {"trace,a=off", Level::Error, "a::b", false},
      {"error,a=info,a=debug", Level::Debug, "a", true},  // a later entry for a path wins
      {"", Level::Error, "a", false},
      {"info,", Level::Info, "a", true},
      {"web-rtc_2::x=trace", Level::Trace, "web-rtc_2::x", true},
  };
  for (const auto& c : cases) {
    auto f = parse_filter(c.text);
    // An assertion rather than an expectation, because f is dereferenced on the next line.
    ASSERT_TRUE(f.has_value()) << c.text;
    EXPECT_EQ(f->allows(c.level, c.target), c.allowed) << c.text << " / " << c.target;
  }
}

// One bad entry rejects the whole text: "info,bogus" fails although "info" alone is valid. An
// empty entry, as in "info,", is not an error, but an empty path or level around "=" is.
TEST(LogFilter, MalformedTextIsRejected) {
  for (std::string_view text :
       {"verbose", "a=loud", "=info", "a=", "a==info", "a=info=warn", "a b=info", "a:::b=info",
        "::a=info", "a::=info", "a:b=info", "info;a=warn", "info,bogus"}) {
    EXPECT_FALSE(parse_filter(text).has_value()) << text;
  }
}

// Each group is tested from both sides: the most detailed level that must pass and the next one
// down that must not. The project's own targets pass at Debug, the transport targets at Warn, and
// the ICE and peer connection targets only at Error.
TEST(LogFilter, DefaultQuietsTransportStacks) {
  auto f = parse_filter(kDefaultFilter);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->allows(Level::Debug, "wyq_common::config"));
  EXPECT_FALSE(f->allows(Level::Trace, "wyq_common::config"));
  for (std::string_view t : {"wyq_common::http", "wyq_common::tls::verify", "webrtc::dtls", "webrtc_sctp"}) {
    EXPECT_FALSE(f->allows(Level::Info, t)) << t;
    EXPECT_TRUE(f->allows(Level::Warn, t)) << t;
  }
  for (std::string_view t : {"webrtc_ice::agent", "webrtc::peer_connection"}) {
    EXPECT_FALSE(f->allows(Level::Warn, t)) << t;
    EXPECT_TRUE(f->allows(Level::Error, t)) << t;
  }
}

TEST_F(LogFile, GrowingPastMaxSizeRotatesToTimeStampedName) {
  // The default limits: 16777216 bytes is 16 MiB, and 90 files are kept.
  EXPECT_EQ(LogFileOptions{}.max_size, 16777216u);
  EXPECT_EQ(LogFileOptions{}.keep, 90u);
  auto w = writer(100, 90);
  w->write(record("first"));   // about 60 bytes
  // The size is checked before a record is written, not after. The two lines take 57 and 58 bytes,
  // 115 together, yet the file stays in place until the third record arrives.
  w->write(record("second"));  // now beyond 100
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"prog_rCURRENT.log"});
  w->write(record("third"));
  EXPECT_EQ(names_in(dir_),
            (std::vector<std::string>{"prog_r2024-03-05_10-20-30.log", "prog_rCURRENT.log"}));
  const std::string rotated = read_file(dir_ / "prog_r2024-03-05_10-20-30.log");
  EXPECT_NE(rotated.find("] first\n"), std::string::npos);
  EXPECT_NE(rotated.find("] second\n"), std::string::npos);
  const std::string current = read_file(dir_ / "prog_rCURRENT.log");
  EXPECT_TRUE(std::regex_match(current, std::regex(R"(\[[^\]]+\] INFO \[f\.cpp:1\] third\n)"))) << current;
}

// Six records r0 to r5 with a limit of one byte give five rotations. In the timed case r1, written
// at second 31, moves the file with r0 to the name ending in 31, and so on up to r5 at second 35.
// Keeping three leaves 33, 34 and 35, which hold r2, r3 and r4.
TEST_F(LogFile, OnlyTheNewestRotatedFilesAreKept) {
  struct Case {
    const char* sub;
    seconds step;
    std::vector<std::string> kept;
  } cases[] = {
      // One rotation per second: names carry the time.
      {"timed", 1s, {"prog_r2024-03-05_10-20-33.log", "prog_r2024-03-05_10-20-34.log",
                     "prog_r2024-03-05_10-20-35.log"}},
      // All in one second: restart numbers keep the names apart and ordered, even
      // after the unnumbered name has been deleted.
      {"same-second", 0s, {"prog_r2024-03-05_10-20-30.restart-0002.log",
                           "prog_r2024-03-05_10-20-30.restart-0003.log",
                           "prog_r2024-03-05_10-20-30.restart-0004.log"}},
  };
  for (const auto& c : cases) {
    // The case before may have advanced the clock, and the expected names count from second 30.
    now_ = utc(2024, 3, 5, 10, 20, 30);
    const fs::path dir = dir_ / c.sub;
    fs::create_directories(dir);
    // Files of other programs and other names are not the writer's to delete.
    std::ofstream(dir / "other_r2020-01-01_00-00-00.log") << "x";
    std::ofstream(dir / "prog_rnotes.log") << "x";
    auto w = writer(1, 3, c.sub);
    for (int i = 0; i <= 5; ++i) {  // every record after the first rotates
      w->write(record("r" + std::to_string(i)));
      now_ += c.step;
    }
    std::vector<std::string> expected = c.kept;
    // The writer's current file is not counted among the three that are kept.
    expected.insert(expected.end(), {"other_r2020-01-01_00-00-00.log", "prog_rCURRENT.log", "prog_rnotes.log"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir), expected) << c.sub;
    for (size_t i = 0; i < c.kept.size(); ++i) {
      // Two rotated files were deleted, so the oldest survivor holds r2: index i maps to record i
      // + 2.
      EXPECT_NE(read_file(dir / c.kept[i]).find("] r" + std::to_string(i + 2) + "\n"), std::string::npos)
          << c.kept[i];
    }
  }
}

// The size limit is at its maximum so that only the date can cause a rotation. In local time the
// three records fall at 09:30:00 and 23:59:59 on 5 March and at 00:00:01 on 6 March. The rotated
// name carries the moment of rotation, so it is dated the 6th although its records are from the
// 5th.
TEST_F(LogFile, NewLocalDayRotates) {
  set_tz("<+0530>-5:30");  // local midnight falls at 18:30 UTC
  now_ = utc(2024, 3, 5, 4, 0, 0);
  auto w = writer(kMaxFileSize, 90);
  w->write(record("morning"));
  now_ = utc(2024, 3, 5, 18, 29, 59);
  w->write(record("late"));
  EXPECT_EQ(names_in(dir_).size(), 1u);
  now_ = utc(2024, 3, 5, 18, 30, 1);
  w->write(record("next day"));
  EXPECT_EQ(names_in(dir_),
            (std::vector<std::string>{"prog_r2024-03-06_00-00-01.log", "prog_rCURRENT.log"}));
  const std::string rotated = read_file(dir_ / "prog_r2024-03-06_00-00-01.log");
  EXPECT_NE(rotated.find("] morning\n"), std::string::npos);
  EXPECT_NE(rotated.find("] late\n"), std::string::npos);
  EXPECT_NE(read_file(dir_ / "prog_rCURRENT.log").find("] next day\n"), std::string::npos);
}

TEST_F(LogFile, FileOfAnEarlierRunIsClosedOffAtStart) {
  std::ofstream(dir_ / "prog_rCURRENT.log") << "old\n";
  // Opening the writer is enough to rotate, before any record is written. The name comes from the
  // writer's clock, not from the old file's modification time.
  auto w = writer(kMaxFileSize, 90);
  EXPECT_EQ(names_in(dir_),
            (std::vector<std::string>{"prog_r2024-03-05_10-20-30.log", "prog_rCURRENT.log"}));
  EXPECT_EQ(read_file(dir_ / "prog_r2024-03-05_10-20-30.log"), "old\n");
  EXPECT_EQ(read_file(dir_ / "prog_rCURRENT.log"), "");
}

// A line takes 92 bytes, so a file passes 4096 after 45 lines and the 1200 records spread over
// about 27 files. The limit of 1000 files keeps any from being deleted, which would spoil the
// count.
TEST_F(LogFile, ConcurrentRecordsNeverInterleave) {
  auto w = writer(4096, 1000);
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w, t] {
      const std::string msg = std::string(40, char('a' + t));
      for (int i = 0; i < kEach; ++i) w->write(record(msg));
    });
  }
  for (auto& t : threads) t.join();
  int lines = 0;
  for (const auto& name : names_in(dir_)) {
    std::istringstream in(read_file(dir_ / name));
    for (std::string line; std::getline(in, line); ++lines) {
      // A line torn apart fails this pattern; two records joined on one line would make the total
      // below too small.
      ASSERT_TRUE(std::regex_match(line, kLine)) << line;
    }
  }
  EXPECT_EQ(lines, kThreads * kEach);
  // Shows that rotation did take place while the threads were writing.
  EXPECT_GT(names_in(dir_).size(), 2u);
}

TEST_F(LogFile, NotStartedOnBadFilterOrDirectory) {
  EXPECT_FALSE(start_file_logger({.directory = dir_ / "a", .base_name = "prog", .filter_text = "loud"}));
  // The filter is parsed before the file is created, so a bad one leaves no log behind.
  EXPECT_FALSE(fs::exists(dir_ / "a" / "prog_rCURRENT.log"));
  // A regular file stands where a parent directory is needed, so the directory cannot be created.
  std::ofstream(dir_ / "plain-file") << "x";
  EXPECT_FALSE(
      start_file_logger({.directory = dir_ / "plain-file" / "sub", .base_name = "prog", .filter_text = "info"}));
  // Nothing is checked afterwards: logging after a failed start has only to return.
  WLOG_ERROR("goes nowhere");
}

TEST_F(LogFile, InitOptionsFollowRoleAndFilterVariable) {
  unsetenv(wyq_common::kLogFilterEnv);
  auto o = init_options(dir_, "server");
  EXPECT_EQ(o.directory, dir_ / "server");
  EXPECT_EQ(o.base_name, "wyq_common_tests");
  EXPECT_EQ(o.filter_text, kDefaultFilter);
  EXPECT_EQ(init_options(dir_, "").directory, dir_);
  // The role becomes a single path component. Slashes turn into underscores, and a role of ".."
  // becomes "__", so it cannot lead out of the log directory.
  EXPECT_EQ(init_options(dir_, "a/../b").directory, dir_ / "a_.._b");
  EXPECT_EQ(init_options(dir_, "..").directory, dir_ / "__");

  setenv(wyq_common::kLogFilterEnv, "info,=x", 1);
  EXPECT_FALSE(start_file_logger(init_options(dir_, "bad")));
  // Checks the order as well: the malformed filter is refused before even the directory is made.
  EXPECT_FALSE(fs::exists(dir_ / "bad"));

  // The variable replaces the default filter rather than adding to it, so the debug record below
  // is dropped.
  setenv(wyq_common::kLogFilterEnv, "info", 1);
  auto handle = start_file_logger(init_options(dir_, "server"));
  ASSERT_TRUE(handle.has_value());
  WLOG_DEBUG("hidden");
  WLOG_INFO("shown");
  const std::string text = read_file(dir_ / "server" / "wyq_common_tests_rCURRENT.log");
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  EXPECT_NE(text.find("] shown\n"), std::string::npos) << text;
}

// Its records reach no sink before this one.
void early_warnings_reach_the_first_sink_once() {
  // With no sink installed yet, the error is held back while the info record is discarded.
  WLOG_ERROR("early error {}", 1);
  WLOG_INFO("early info");
  std::vector<std::string> got;
  wyq_common::log::install_sink([&](const Record& r) { got.emplace_back(r.message); },
                                [](Level, std::string_view) { return true; });
  // Held records are handed over during install_sink itself, so got is filled as soon as the call
  // returns.
  EXPECT_EQ(got, std::vector<std::string>{"early error 1"});
  std::vector<std::string> second;
  wyq_common::log::install_sink([&](const Record& r) { second.emplace_back(r.message); },
                                [](Level, std::string_view) { return true; });
  WLOG_WARN("later");
  // The second sink replaces the first and receives no held records again.
  EXPECT_EQ(second, std::vector<std::string>{"later"});
  // The sinks above refer to local vectors. One without captures takes their place before those
  // vectors go out of scope.
  wyq_common::log::install_sink([](const Record&) {}, [](Level, std::string_view) { return false; });
}

TEST(LogFacade, EarlyWarningsReachTheFirstSinkOnce) {
  PT_IN_FRESH_PROCESS(early_warnings_reach_the_first_sink_once());
}

// The logger starts once per process.
void only_the_first_call_starts() {
  // Atomic because the eight threads update them at the same time.
  std::atomic<int> starts{0}, handles{0};
  auto start = [&]() -> std::optional<LoggerHandle> {
    ++starts;
    // A bare Impl stands in for a running logger, so the test counts calls without opening a file.
    return LoggerHandle(std::make_shared<LoggerHandle::Impl>());
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // has_value adds 0 or 1, so the sum is the number of callers that received a handle.
    threads.emplace_back([&] { handles += start_once(start).has_value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(handles, 1);
  // A call made long after the race is refused too, without running start.
  EXPECT_FALSE(start_once(start).has_value());
  EXPECT_EQ(starts, 1);
}

TEST(LogStartOnce, OnlyTheFirstCallStarts) { PT_IN_FRESH_PROCESS(only_the_first_call_starts()); }

void server_role_logs_under_home_and_starts_once() {
  std::string home = (fs::temp_directory_path() / "init_log_home.XXXXXX").string();
  ASSERT_NE(mkdtemp(home.data()), nullptr);
  // HOME must point to the temporary directory before init_log works out its paths. The changes to
  // the environment end with the fresh process.
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  // With the variable unset the default filter applies, which lets the debug record below through.
  unsetenv(wyq_common::kLogFilterEnv);
  auto handle = wyq_common::init_log("server");
  ASSERT_TRUE(handle.has_value());
  // The second call returns no handle although its role is the same and the first handle is still
  // held.
  EXPECT_FALSE(wyq_common::init_log("server").has_value());
  WLOG_DEBUG("started once");
  const fs::path dir = wyq_common::config::Config::log_path() / "server";
  EXPECT_TRUE(dir.string().starts_with(home + "/.local/share/logs/")) << dir;
  EXPECT_NE(read_file(dir / "wyq_common_tests_rCURRENT.log").find("] started once\n"), std::string::npos);
  fs::remove_all(home);
}

TEST(InitLog, ServerRoleLogsUnderHomeAndStartsOnce) {
  PT_IN_FRESH_PROCESS(server_role_logs_under_home_and_starts_once());
}

}  // namespace
