// The attach of terminal services, their loop on a service thread, the clean-up
// of idle services and the runner of the session.

#include "server/terminal/terminal_service.h"

#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "scoped_env.h"
#include "wyq_common/compress/compress.h"
#include "wyq_common/log.h"

namespace {

// A plain shell: the dotfiles of whoever runs the tests take no part.
struct PlainShell {
  test::ScopedEnv shell{"SHELL", "/bin/sh"};
};

using namespace server;
using namespace server::terminal_service;
using namespace std::chrono_literals;

class TerminalRegistry : public ::testing::Test {
 protected:
  PlainShell plain_shell_;
  void SetUp() override { clear_for_test(); }
  void TearDown() override { clear_for_test(); }
};

TEST_F(TerminalRegistry, TheHundredAndFirstIdIsRefusedWhileKnownIdsStillWork) {
  wyq_common::log::Capture logs;
  for (size_t i = 0; i < MAX_TERMINAL_SERVICES; ++i) {
    ASSERT_TRUE(attach_service(fmt::format("ts_{}", i), i % 2 == 0).has_value()) << i;
  }
  EXPECT_EQ(logs.count("Creating new terminal service: ts_0 (persistent: true)"), 1u);
  EXPECT_EQ(logs.count("Creating new terminal service: ts_1 (persistent: false)"), 1u);

  auto refused = attach_service("ts_new", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Maximum number of terminal services (100) reached");
  EXPECT_EQ(get_service("ts_new"), nullptr);

  auto known = attach_service("ts_7", true);
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(*known, get_service("ts_7"));
  {
    std::lock_guard lock((*known)->mu);
    EXPECT_TRUE((*known)->is_persistent);  // every attach sets it
    EXPECT_TRUE((*known)->needs_session_sync);
  }
  EXPECT_EQ(session_count(), MAX_TERMINAL_SERVICES);
  EXPECT_EQ(logs.count_containing("Creating new terminal service"), MAX_TERMINAL_SERVICES);
  EXPECT_TRUE(cleanup_task_started());

  set_persistent("ts_7", false);
  set_persistent("ts_missing", true);
  std::lock_guard lock((*known)->mu);
  EXPECT_FALSE((*known)->is_persistent);
}

TEST_F(TerminalRegistry, AnotherOwnerGetsAFreshServiceNeverTheShellOfTheFirst) {
  std::string id = "ts_shared";
  auto first = attach_service(id, true, "peer-a\nalice");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(id, "ts_shared");
  auto same = attach_service(id, true, "peer-a\nalice");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, *first);

  std::string other = "ts_shared";
  auto fresh = attach_service(other, true, "peer-b\nalice");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(other, "ts_shared");
  EXPECT_TRUE(other.starts_with("ts_"));
  EXPECT_NE(*fresh, *first);
  EXPECT_EQ((*first)->owner, "peer-a\nalice");
  EXPECT_EQ((*fresh)->owner, "peer-b\nalice");
}

struct IdleCase {
  const char* name;
  bool persistent;
  bool with_session;
  std::chrono::seconds age;
  bool removed;
};

TEST_F(TerminalRegistry, IdleServicesGoAfterTheirLimitWhateverTheirOutput) {
  const IdleCase cases[] = {
      {"fresh", false, false, 3599s, false},
      {"idle", false, true, 3601s, true},
      // With shells and no peer, a persistent service goes after the same limit.
      {"kept", true, true, 7199s, false},
      {"shells_no_peer", true, true, 100000s, true},
      {"empty_young", true, false, 7199s, false},
      {"empty_old", true, false, 7201s, true},
      {"future", false, false, -5000s, false},
  };
  const auto now = Clock::now();
  for (const auto& c : cases) {
    auto s = attach_service(c.name, c.persistent);
    ASSERT_TRUE(s.has_value());
    std::lock_guard lock((*s)->mu);
    (*s)->last_activity = now - c.age;
    if (c.with_session) (*s)->sessions.emplace(1, std::make_shared<TerminalSession>());
  }
  wyq_common::log::Capture logs;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    if (c.removed) want.emplace_back(c.name);
  }
  auto got = idle_services(now);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(logs.count("Cleaning up idle non-persistent service: idle"), 1u);
  EXPECT_EQ(logs.count("Cleaning up empty persistent service: empty_old"), 1u);
  EXPECT_EQ(logs.count("Cleaning up persistent service without a peer: shells_no_peer (1 terminals)"), 1u);
}

TEST_F(TerminalRegistry, OnePeerCannotFillTheTableForTheOthers) {
  for (size_t i = 0; i < MAX_TERMINAL_SERVICES_PER_PEER; ++i) {
    std::string id = fmt::format("ts_greedy_{}", i);
    ASSERT_TRUE(attach_service(id, true, "greedy\n" + std::to_string(i % 2)).has_value()) << i;
  }
  // Whatever terminal user it names, the peer has used its share.
  std::string more = "ts_greedy_more";
  auto refused = attach_service(more, true, "greedy\nroot");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Maximum number of terminal services of one peer (10) reached");
  EXPECT_EQ(get_service("ts_greedy_more"), nullptr);
  // Its own services still attach, and another peer gets one of its own.
  std::string known = "ts_greedy_3";
  EXPECT_TRUE(attach_service(known, true, "greedy\n1").has_value());
  std::string other = "ts_other";
  EXPECT_TRUE(attach_service(other, true, "other\nalice").has_value());
}

// Counted by address, which the peer cannot choose: ten each whatever ids it names,
// and the table's last places go only to addresses that hold none yet.
TEST_F(TerminalRegistry, AddressesHoldTheirShareAndTheLastPlacesWaitForNewcomers) {
  auto attach_from = [](int address, int n) {
    std::string id = fmt::format("ts_{}_{}", address, n);
    return attach_service(id, true, fmt::format("peer-{}-{}\nalice", address, n), std::nullopt,
                          fmt::format("10.0.0.{}", address));
  };
  for (int n = 0; n < 10; ++n) ASSERT_TRUE(attach_from(1, n).has_value()) << n;
  auto refused = attach_from(1, 10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Maximum number of terminal services of one peer (10) reached");
  for (int address = 2; address <= 9; ++address) {
    for (int n = 0; n < 10; ++n) ASSERT_TRUE(attach_from(address, n).has_value()) << address << " " << n;
  }
  // Ninety in the table: an address that holds one already is refused, a new one is not.
  ASSERT_TRUE(attach_from(10, 0).has_value());
  auto second = attach_from(10, 1);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "Maximum number of terminal services (100) reached");
  for (int address = 11; address <= 19; ++address) ASSERT_TRUE(attach_from(address, 0).has_value()) << address;
  EXPECT_FALSE(attach_from(20, 0).has_value()) << "the table is full";
}

TEST_F(TerminalRegistry, DataResponsesAreCompressedOnlyWhenThatIsShorter) {
  std::vector<uint8_t> noise(600);
  std::mt19937 rng(7);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  struct Case {
    std::vector<uint8_t> bytes;
    bool compressed;
  };
  const Case cases[] = {
      {std::vector<uint8_t>(512, 'a'), false}, {std::vector<uint8_t>(4096, 'a'), true}, {noise, false}};
  for (const auto& c : cases) {
    auto r = make_data_response(4, c.bytes);
    ASSERT_TRUE(r.has_data());
    EXPECT_EQ(r.data().terminal_id, 4);
    EXPECT_EQ(r.data().compressed, c.compressed) << c.bytes.size();
    if (!c.compressed) {
      EXPECT_EQ(r.data().data.size(), c.bytes.size());
    }
  }
}

// The loop on a real service thread: output reaches the subscriber's queue, and a
// non-persistent service goes when its subscriber does.
TEST_F(TerminalRegistry, TheLoopForwardsOutputAndRemovesANonPersistentServiceAfterItsViewer) {
  ASSERT_TRUE(attach_service("served", false).has_value());
  auto service = new_terminal_service("served");
  EXPECT_EQ(service->name(), "served");
  QueueReceiver main;
  service->subscribe(ConnSubscriber{3, main.sender(), std::nullopt});
  message::TerminalAction open;
  open.mut_open().terminal_id = 1;
  open.mut_open().rows = 24;
  open.mut_open().cols = 80;
  ASSERT_TRUE(handle_action("served", open).has_value());
  message::TerminalAction type;
  type.mut_data().terminal_id = 1;
  type.mut_data().data = base::wire::Bytes(std::string_view("echo loop-$((5*5))\n"));
  ASSERT_TRUE(handle_action("served", type).has_value());
  std::string out;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       out.find("loop-25") == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
    auto item = main.try_pop();
    if (!item) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    ASSERT_TRUE(item->message->has_terminal_response());
    const auto& r = item->message->terminal_response();
    if (r.has_data()) out.append(r.data().data.view());
  }
  EXPECT_NE(out.find("loop-25"), std::string::npos) << out;

  service->unsubscribe(3);
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       get_service("served") && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(get_service("served"), nullptr);
  service.reset();  // ends the thread
}

// Two connections on one service: each drained piece goes to one of them, so
// together they got exactly what entered the history.
TEST_F(TerminalRegistry, TwoViewersOfOneServiceShareItsOutputWithoutDoubles) {
  ASSERT_TRUE(attach_service("dual", true).has_value());
  auto first = new_terminal_service("dual");
  auto second = new_terminal_service("dual");
  QueueReceiver q1, q2;
  first->subscribe(ConnSubscriber{1, q1.sender(), std::nullopt});
  second->subscribe(ConnSubscriber{2, q2.sender(), std::nullopt});
  message::TerminalAction open;
  open.mut_open().terminal_id = 1;
  open.mut_open().rows = 24;
  open.mut_open().cols = 80;
  ASSERT_TRUE(handle_action("dual", open).has_value());
  message::TerminalAction type;
  type.mut_data().terminal_id = 1;
  type.mut_data().data = base::wire::Bytes(std::string_view("seq 1 5000; echo DO\\NE\n"));
  ASSERT_TRUE(handle_action("dual", type).has_value());
  std::string all;
  size_t from_first = 0, from_second = 0;
  auto take = [&](QueueReceiver& q, size_t& count) {
    while (auto item = q.try_pop()) {
      const auto& r = item->message->terminal_response();
      if (!r.has_data()) continue;
      std::span<const uint8_t> raw(r.data().data.data(), r.data().data.size());
      auto bytes = r.data().compressed ? wyq_common::compress::decompress(raw).value_or(std::vector<uint8_t>{})
                                       : std::vector<uint8_t>(raw.begin(), raw.end());
      count += bytes.size();
      all.append(bytes.begin(), bytes.end());
    }
  };
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       all.find("DONE\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
    take(q1, from_first);
    take(q2, from_second);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(all.find("DONE\r\n"), std::string::npos) << all;
  std::this_thread::sleep_for(200ms);  // the prompt that follows
  take(q1, from_first);
  take(q2, from_second);
  auto service = get_service("dual");
  SessionPtr s;
  {
    std::lock_guard lock(service->mu);
    s = service->sessions.at(1);
  }
  std::lock_guard lock(s->mu);
  EXPECT_EQ(from_first + from_second, s->output_buffer.total_size);
  first.reset();
  second.reset();
}

TEST(TerminalRunner, RequestsGoOnlyToServicesThatAnAttachMade) {
  PlainShell plain;
  clear_for_test();
  message::TerminalAction open;
  open.mut_open().terminal_id = 1;
  open.mut_open().rows = 24;
  open.mut_open().cols = 80;
  auto run = action_runner();
  auto missing = run("ts_missing", false, open);
  ASSERT_TRUE(missing.has_value() && missing->has_value());
  EXPECT_EQ((*missing)->error().message, "Terminal service ts_missing not found");
  EXPECT_EQ(get_service("ts_missing"), nullptr);

  ASSERT_TRUE(attach_service("ts_made", false).has_value());
  auto opened = run("ts_made", false, open);
  ASSERT_TRUE(opened.has_value() && opened->has_value());
  ASSERT_TRUE((*opened)->has_opened());
  EXPECT_EQ((*opened)->opened().message, "Terminal opened");
  EXPECT_EQ((*opened)->opened().service_id, "ts_made");
  clear_for_test();  // the teardown ends the shell
}

}  // namespace
