#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <deque>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "asio_test_support.h"
#include "common/api/api_request.h"
#include "server/core/audit_post.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace {

using namespace std::chrono_literals;
using wyq_common::config::Config;
using Level = wyq_common::log::Level;
using Clock = std::chrono::steady_clock;

// A clock that only moves when the poster sleeps or when a script says so.
struct FakeTime {
  Clock::time_point t{};
  std::deque<std::chrono::seconds> script;  // offsets from the start, one per reading, before sleeps count
  std::vector<std::chrono::seconds> slept;

  server::AuditPostClock clock() {
    return {[this] {
              if (!script.empty()) {
                t = Clock::time_point{} + script.front();
                script.pop_front();
              }
              return t;
            },
            [this](std::chrono::seconds d) -> asio::awaitable<void> {
              slept.push_back(d);
              t += d;
              co_return;
            }};
  }
};

std::vector<std::string> messages_at(const wyq_common::log::Capture& cap, Level level) {
  std::vector<std::string> out;
  for (const auto& r : cap.records()) {
    if (r.level == level && r.target == "libtarnovel::server::connection") out.push_back(r.message);
  }
  return out;
}

class AuditPost : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ::unsetenv("http_proxy");
    api_ = std::make_unique<test::ApiServer>(home());
    ASSERT_NE(api_->port(), 0);
    // The fixture is the configured API server, so a 5xx also tries the rendezvous
    // tunnel; there is none, and the direct answer must stand.
    Config::set_option("api-server", api_->base());
    common::set_tunnel_post([this](const std::string&, const std::string&,
                                   const std::string&) -> asio::awaitable<wyq_common::Result<common::HttpAnswer>> {
      ++tunnelled_;
      co_return wyq_common::make_error("no rendezvous server");
    });
  }
  void TearDown() override {
    common::set_tunnel_post(nullptr);
    api_.reset();
    Config::set_option("api-server", "");
    TempHome::TearDown();
  }

  wyq_common::Result<std::string> post(const std::string& path, FakeTime& time, nlohmann::json value = {{"a", 1}}) {
    asio::io_context io;
    return test::run(io, server::post_audit_with_retry(api_->base() + path, std::move(value), time.clock()));
  }

  std::unique_ptr<test::ApiServer> api_;
  int tunnelled_ = 0;
};

TEST_F(AuditPost, AddressOfEachKind) {
  struct Case {
    std::string api, rendezvous, typ, want;
  } cases[] = {
      {"http://10.0.0.5:21114", "", "conn", "http://10.0.0.5:21114/api/audit/conn"},
      {"https://api.example/", "", "file", "https://api.example/api/audit/file"},  // no "//api"
      {"", "10.1.2.3", "alarm", "http://10.1.2.3:21114/api/audit/alarm"},
      {"", "10.1.2.3:30000", "conn", "http://10.1.2.3:29998/api/audit/conn"},
      {"https://admin.pellamtarnovel.net", "", "conn", ""},
      {"https://pellamtarnovel.net./", "10.1.2.3", "alarm", ""},
      {"", "", "conn", ""},  // the built-in default is the public service
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::audit_url(c.api, c.rendezvous, c.typ), c.want) << c.api << " | " << c.rendezvous;
  }
}

TEST_F(AuditPost, AttemptsFollowTheAnswer) {
  const std::string long_text(300, 'x');
  const std::string long_accented = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xc3\xa9";
    return s;
  }();
  struct Case {
    int status;
    std::string body;
    size_t attempts;
    std::optional<std::string> error;  // none: success with the body
    std::string dropped;               // the Error line, when dropped
  } cases[] = {
      {200, "", 1, {}, ""},
      {200, " \n\t", 1, {}, ""},
      {204, "", 1, {}, ""},
      {404, "gone", 1, "status 404: gone", "Audit post dropped (attempt 1/3, 0.000s elapsed): status 404: gone"},
      {400, "bad", 1, "status 400: bad", "Audit post dropped (attempt 1/3, 0.000s elapsed): status 400: bad"},
      {503, "busy", 3, "status 503: busy", "Audit post dropped (attempt 3/3, 40.000s elapsed): status 503: busy"},
      {429, "slow", 3, "status 429: slow", "Audit post dropped (attempt 3/3, 40.000s elapsed): status 429: slow"},
      {408, "", 3, "status 408: ", "Audit post dropped (attempt 3/3, 40.000s elapsed): status 408: "},
      {200, "{}", 3, "unexpected response body: {}",
       "Audit post dropped (attempt 3/3, 40.000s elapsed): unexpected response body: {}"},
      {200, R"({"error":"device not allowed"})", 3, "server error: device not allowed",
       "Audit post dropped (attempt 3/3, 40.000s elapsed): server error: device not allowed"},
      {200, R"({"error":""})", 3, R"(unexpected response body: {"error":""})", ""},
      {200, R"({"error":7})", 3, R"(unexpected response body: {"error":7})", ""},
      {201, "ok", 3, "unexpected response body: ok", ""},
      {404, long_text, 1, "status 404: " + long_text.substr(0, 128), ""},
      {404, long_accented, 1, "status 404: " + long_accented.substr(0, 256), ""},  // 128 characters, not bytes
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 40));
    const std::string path = "/api/audit/conn" + std::to_string(n++);
    api_->answer(path, c.status, c.body);
    FakeTime time;
    wyq_common::log::Capture cap;
    auto got = post(path, time);

    size_t seen = 0;
    for (const auto& r : api_->requests()) seen += r.path == path;
    EXPECT_EQ(seen, c.attempts);
    if (!c.error) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.body);
      EXPECT_TRUE(time.slept.empty());
      EXPECT_TRUE(messages_at(cap, Level::Error).empty());
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, *c.error);
    const auto want_sleeps = c.attempts == 3 ? std::vector<std::chrono::seconds>{10s, 30s}
                                             : std::vector<std::chrono::seconds>{};
    EXPECT_EQ(time.slept, want_sleeps);
    const auto warns = messages_at(cap, Level::Warn);
    if (c.attempts == 3) {
      std::vector<std::string> want_warns;
      for (int a = 1; a <= 2; ++a) want_warns.push_back("Audit post failed (attempt " + std::to_string(a) + "/3): " + *c.error);
      EXPECT_EQ(warns, want_warns);
    }
    const auto errors = messages_at(cap, Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    if (!c.dropped.empty()) {
      EXPECT_EQ(errors[0], c.dropped);
    }
  }
  EXPECT_GT(tunnelled_, 0);  // the 5xx answers did try the tunnel
}

TEST_F(AuditPost, TheDeadlineStopsFurtherAttempts) {
  api_->answer("/api/audit/alarm", 503, "busy");
  struct Case {
    const char* what;
    std::vector<std::chrono::seconds> readings;  // clock readings from the start on
    size_t attempts;
    std::string dropped;
  } cases[] = {
      {"first attempt outlasts the deadline", {0s, 121s}, 1,
       "Audit post dropped (attempt 1/3, 121.000s elapsed): status 503: busy"},
      {"deadline passes during the back-off", {0s, 115s, 125s}, 1,
       "Audit post dropped (attempt 1/3, deadline passed during backoff): status 503: busy"},
      {"clock went back: no time has passed", {100s, 50s, 50s, 40s, 40s, 30s}, 3,
       "Audit post dropped (attempt 3/3, 0.000s elapsed): status 503: busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = api_->requests().size();
    FakeTime time;
    time.script.assign(c.readings.begin(), c.readings.end());
    wyq_common::log::Capture cap;
    auto got = post("/api/audit/alarm", time);
    ASSERT_FALSE(got);
    EXPECT_EQ(api_->requests().size() - before, c.attempts);
    const auto errors = messages_at(cap, Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], c.dropped);
  }
}

TEST_F(AuditPost, QueuedRecordsArriveInOrderAsCompactJson) {
  api_->answer("/api/audit/conn", 200, "");
  api_->answer("/api/audit/file", 404, "gone");
  channel::MailboxReceiver<std::pair<std::string, nlohmann::json>> queue;
  {
    auto tx = queue.sender();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.push({api_->base() + "/api/audit/conn", {{"seq", i}, {"k", "v w"}}}));
    ASSERT_TRUE(tx.push({api_->base() + "/api/audit/file", {{"seq", 3}}}));
  }
  FakeTime time;
  wyq_common::log::Capture cap;
  server::post_seq_loop(std::move(queue), time.clock());  // returns: the sender is gone

  const auto seen = api_->requests();
  ASSERT_EQ(seen.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[i].body, R"({"k":"v w","seq":)" + std::to_string(i) + "}");
  EXPECT_EQ(seen[3].path, "/api/audit/file");
  EXPECT_EQ(seen[0].header("Content-Type"), std::vector<std::string>{"application/json"});
  const auto debug = messages_at(cap, Level::Debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "status 404: gone"), debug.end());
  EXPECT_EQ(debug.back(), "post_seq_loop exited");

  // The process's poster takes a record and only logs the outcome.
  ASSERT_TRUE(server::post_audit_task(api_->base() + "/api/audit/file", {{"typ", 2}}, time.clock()));
  server::wait_audit_posts_idle();
  ASSERT_EQ(api_->requests().size(), 5u);
  EXPECT_EQ(api_->requests()[4].body, R"({"typ":2})");
}

TEST_F(AuditPost, ThePosterKeepsABoundedQueueAndOutlivesItsCallers) {
  // Every post waits on the script's sleep until the test lets them go, so the
  // poster's workers stay busy and the queue fills.
  api_->answer("/api/audit/alarm", 503, "busy");
  std::atomic<bool> release{false};
  server::AuditPostClock held{[] { return Clock::time_point{}; },
                              [&release](std::chrono::seconds) -> asio::awaitable<void> {
                                asio::steady_timer t(co_await asio::this_coro::executor);
                                while (!release) {
                                  t.expires_after(5ms);
                                  co_await t.async_wait(asio::use_awaitable);
                                }
                              }};
  size_t taken = 0;
  wyq_common::log::Capture cap;
  for (size_t i = 0; i < server::kAuditPostsInFlight + server::kAuditPostsQueued + 10; ++i) {
    taken += server::post_audit_task(api_->base() + "/api/audit/alarm", {{"i", i}}, held);
    // The first ones reach the workers before the queue is counted full.
    if (i < server::kAuditPostsInFlight) {
      while (api_->requests().size() <= i) std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(taken, server::kAuditPostsInFlight + server::kAuditPostsQueued);
  EXPECT_EQ(cap.count_containing("Audit post dropped: 256 records are already waiting"), 10u);
  release = true;
  server::wait_audit_posts_idle();
  // Three attempts for each record taken, none for those dropped.
  EXPECT_EQ(api_->requests().size(), 3 * taken);
}

// Connection records of every connection share one queue and one post at a
// time: they keep their order, and no thread is made per connection.
TEST_F(AuditPost, ConnectionRecordsGoOneAtATimeInTheirOrder) {
  api_->answer("/api/audit/conn", 200, "");
  FakeTime time;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(server::post_conn_audit_task(api_->base() + "/api/audit/conn",
                                             {{"action", i % 2 ? "close" : "new"}, {"i", i}}, time.clock()));
  }
  server::wait_audit_posts_idle();
  ASSERT_EQ(api_->requests().size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(api_->requests()[static_cast<size_t>(i)].body,
              nlohmann::json({{"action", i % 2 ? "close" : "new"}, {"i", i}}).dump());
  }
}

TEST(AlarmPosts, OnePerAddressAndKindAMinuteAndABoundInAll) {
  const auto t0 = Clock::now();
  EXPECT_TRUE(server::alarm_post_due("10.0.0.1", 1, t0));
  EXPECT_FALSE(server::alarm_post_due("10.0.0.1", 1, t0 + 59s));
  EXPECT_TRUE(server::alarm_post_due("10.0.0.1", 2, t0 + 1s)) << "another kind";
  EXPECT_TRUE(server::alarm_post_due("10.0.0.2", 1, t0 + 1s)) << "another address";
  EXPECT_TRUE(server::alarm_post_due("10.0.0.1", 1, t0 + 60s)) << "a minute later";
  // A flood from many addresses stops at the bound in all.
  size_t due = 0;
  for (int i = 0; i < 1000; ++i) due += server::alarm_post_due("10.1." + std::to_string(i), 1, t0 + 61s);
  EXPECT_EQ(due, server::kAlarmPostsPerMinute - 1) << "of the earlier posts, only the one at 60 s is that recent";
  EXPECT_TRUE(server::alarm_post_due("10.1.999.1", 1, t0 + 130s)) << "the bound is per minute";
}

}  // namespace
