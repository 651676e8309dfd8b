// Subscriptions, sends, snapshots and the end of a service; the per-connection queues.

#include <gtest/gtest.h>

#include <algorithm>

#include "service/queues.h"
#include "service/service.h"
#include "wyq_common/log.h"

namespace {

using namespace service;

// One connection's two queues and the subscriber a service gets of them.
struct FakeConnection {
  ConnId id;
  QueueReceiver main;
  QueueReceiver video;
  explicit FakeConnection(ConnId i) : id(i) {}
  ConnSubscriber subscriber() const { return ConnSubscriber{id, main.sender(), video.sender()}; }
};

message::Message chat(const std::string& text) {
  message::Message m;
  m.mut_misc().mut_chat_message().text = text;
  return m;
}

std::vector<std::string> drained_texts(QueueReceiver& q) {
  std::vector<std::string> out;
  while (auto item = q.try_pop()) out.push_back(item->message->misc().chat_message().text);
  return out;
}

std::vector<ConnId> sorted(const std::unordered_set<ConnId>& ids) {
  std::vector<ConnId> v(ids.begin(), ids.end());
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Service, SubscribeKeepsTheServedSubscriberAndReplacesAWaitingOne) {
  ConnServiceState plain("clipboard", false);
  FakeConnection first(7), second(7);
  plain.subscribe(first.subscriber());
  plain.subscribe(second.subscriber());  // same id: dropped
  plain.send(chat("a"));
  EXPECT_EQ(drained_texts(first.main), std::vector<std::string>{"a"});
  EXPECT_TRUE(drained_texts(second.main).empty());

  ConnServiceState apart("audio", true);
  apart.subscribe(first.subscriber());
  apart.subscribe(second.subscriber());  // waiting: replaced
  apart.promote_new_subscribers();
  apart.send(chat("b"));
  EXPECT_TRUE(drained_texts(first.main).empty());
  EXPECT_EQ(drained_texts(second.main), std::vector<std::string>{"b"});
}

TEST(Service, WaitingSubscribersCountButReceiveOnlyWhatIsMeantForThem) {
  ConnServiceState s("display", true);
  FakeConnection served(1), waiting(2);
  s.subscribe(served.subscriber());
  s.promote_new_subscribers();
  s.subscribe(waiting.subscriber());
  EXPECT_TRUE(s.is_subscribed(2));
  EXPECT_TRUE(s.is_active_with_subscribers());

  EXPECT_EQ(sorted(s.send(chat("send"))), std::vector<ConnId>{1});
  s.send_shared(std::make_shared<const message::Message>(chat("shared")));
  s.send_except(chat("except"), 99);  // not subscribed: everyone served gets it
  s.send_to_new_subscribers(std::make_shared<const message::Message>(chat("snapshot")));
  EXPECT_EQ(drained_texts(served.main), (std::vector<std::string>{"send", "shared", "except"}));
  EXPECT_EQ(drained_texts(waiting.main), std::vector<std::string>{"snapshot"});

  s.promote_new_subscribers();
  EXPECT_EQ(sorted(s.send(chat("both"))), (std::vector<ConnId>{1, 2}));
  s.send_except(chat("not 1"), 1);
  EXPECT_EQ(drained_texts(served.main), std::vector<std::string>{"both"});
  EXPECT_EQ(drained_texts(waiting.main), (std::vector<std::string>{"both", "not 1"}));
}

TEST(Service, UnsubscribeRemovesAWaitingSubscriber) {
  ConnServiceState s("monitor0", true);
  FakeConnection conn(5);
  s.subscribe(conn.subscriber());
  s.unsubscribe(5);
  EXPECT_FALSE(s.is_subscribed(5));
  s.promote_new_subscribers();
  EXPECT_TRUE(s.send(chat("after")).empty());
  EXPECT_TRUE(drained_texts(conn.main).empty());
  EXPECT_FALSE(s.is_active_with_subscribers());
  s.unsubscribe(5);  // held by neither map: nothing happens
}

TEST(Service, UnsubscribeOfAnIdServedAndWaitingRemovesBoth) {
  // A peer whose permission was switched off must not come back at the next promotion.
  ConnServiceState s("monitor1", true);
  FakeConnection conn(8);
  s.subscribe(conn.subscriber());
  s.with_subscribers([&](auto& served) { served.emplace(8, conn.subscriber()); });
  s.unsubscribe(8);
  EXPECT_FALSE(s.is_subscribed(8));
  s.promote_new_subscribers();
  EXPECT_FALSE(s.is_subscribed(8));
  EXPECT_TRUE(s.send(chat("after")).empty());
}

TEST(Service, SnapshotOfVideoServices) {
  wyq_common::log::Capture logs;
  ConnServiceState s("monitor0", true);
  EXPECT_TRUE(s.snapshot_new_subscribers());  // nobody waiting: nothing happens
  EXPECT_EQ(logs.count("Call snapshot of monitor0 service"), 0u);

  FakeConnection a(1), b(2);
  s.subscribe(a.subscriber());
  EXPECT_TRUE(s.snapshot_new_subscribers());  // first viewer: promoted, no restart
  EXPECT_EQ(logs.count("Call snapshot of monitor0 service"), 1u);
  EXPECT_EQ(s.send(chat("x")).size(), 1u);

  s.subscribe(b.subscriber());
  auto r = s.snapshot_new_subscribers();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SWITCH");
  EXPECT_EQ(s.send(chat("y")).size(), 2u);  // promoted even so
}

TEST(Service, TrackedSubscribersStartWithAnEmptyTable) {
  TrackedServiceState s("mouse_cursor", true);
  FakeConnection a(3);
  s.subscribe(a.subscriber());
  s.promote_new_subscribers();
  s.with_subscribers([](auto& subs) {
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_TRUE(subs.at(3).cursors.empty());
    subs.at(3).cursors[42] = std::make_shared<const message::Message>();
  });
  s.send(chat("c"));
  EXPECT_EQ(drained_texts(a.main), std::vector<std::string>{"c"});
}

TEST(Service, OptionsReturnTheValueTheyReplace) {
  ConnServiceState s("monitor0", true);
  EXPECT_EQ(s.get_option("refresh"), std::nullopt);
  EXPECT_EQ(s.set_option("refresh", "1"), std::nullopt);
  EXPECT_EQ(s.set_option("refresh", "0"), "1");
  EXPECT_EQ(s.get_option("refresh"), "0");
}

TEST(Service, JoinEndsTheThreadAndReportsAFailedBody) {
  wyq_common::log::Capture logs;
  auto s = std::make_shared<ConnServiceState>("audio", true);
  s->join();  // no thread stored: only clears active
  EXPECT_FALSE(s->is_active());
  s->join();

  auto failing = std::make_shared<ConnServiceState>("display", true);
  failing->set_thread(spawn_service_thread([] { throw std::runtime_error("capture gone"); }));
  failing->join();
  EXPECT_EQ(logs.count("Failed to join thread for service display, capture gone"), 1u);

  // The thread sees active cleared and returns; join waits for it.
  auto looping = std::make_shared<ConnServiceState>("clipboard", false);
  std::atomic<bool> ended{false};
  looping->set_thread(spawn_service_thread([looping, &ended] {
    while (looping->is_active()) std::this_thread::yield();
    ended = true;
  }));
  looping->join();
  EXPECT_TRUE(ended);
}

TEST(Service, HandleForwardsEveryOperation) {
  auto state = std::make_shared<ConnServiceState>("mouse_pos", false);
  std::unique_ptr<Service> service = std::make_unique<ServiceHandle<ConnSubscriber>>(state);
  FakeConnection a(4);
  EXPECT_EQ(service->name(), "mouse_pos");
  service->subscribe(a.subscriber());
  EXPECT_TRUE(service->is_subscribed(4));
  EXPECT_TRUE(service->is_active_with_subscribers());
  EXPECT_EQ(service->set_option("k", "v"), std::nullopt);
  EXPECT_EQ(service->get_option("k"), "v");
  service->unsubscribe(4);
  EXPECT_FALSE(service->is_subscribed(4));
  service->join();
  EXPECT_FALSE(state->is_active());
}

// ---- queues ----

TEST(Queues, MessagesGoToTheirQueueOrAreDropped) {
  message::Message frame;
  frame.mut_video_frame();
  message::Message switch_display;
  switch_display.mut_misc().mut_switch_display();
  message::Message other_misc = chat("hi");
  message::Message empty;

  struct Case {
    const char* name;
    const message::Message* msg;
    bool has_main, has_video;
    size_t want_main, want_video;
  };
  const Case cases[] = {
      {"frame to video", &frame, true, true, 0, 1},
      {"frame without video queue is dropped", &frame, true, false, 0, 0},
      {"switch display to video", &switch_display, true, true, 0, 1},
      {"other misc to main", &other_misc, true, true, 1, 0},
      {"empty message to main", &empty, true, true, 1, 0},
      {"main message without main queue is dropped", &other_misc, false, true, 0, 0},
  };
  for (const auto& c : cases) {
    QueueReceiver main, video;
    std::optional<QueueSender> m, v;
    if (c.has_main) m = main.sender();
    if (c.has_video) v = video.sender();
    ConnSubscriber::send(m, v, std::make_shared<const message::Message>(*c.msg));
    EXPECT_EQ(main.size(), c.want_main) << c.name;
    EXPECT_EQ(video.size(), c.want_video) << c.name;
  }
}

TEST(Queues, SendsAfterTheConnectionEndedAreNotedOnly) {
  wyq_common::log::Capture logs;
  ConnSubscriber sub;
  {
    QueueReceiver main, video;
    sub = ConnSubscriber{9, main.sender(), video.sender()};
    sub.send(std::make_shared<const message::Message>(chat("kept")));
    EXPECT_EQ(main.size(), 1u);
  }
  sub.send(std::make_shared<const message::Message>(chat("late")));
  sub.send(std::make_shared<const message::Message>(chat("later")));
  size_t noted = 0;
  for (const auto& r : logs.records()) {
    if (r.level == wyq_common::log::Level::Debug &&
        r.message.find(", libtarnovel::server::connection:") != std::string::npos) {
      ++noted;
    }
  }
  EXPECT_EQ(noted, 2u);
}

TEST(Queues, OneMessageIsSharedByEveryQueueAndStampedWhenQueued) {
  QueueReceiver a, b;
  auto msg = std::make_shared<const message::Message>(chat("s"));
  const auto before = SteadyClock::now();
  ConnSubscriber{1, a.sender(), std::nullopt}.send(msg);
  ConnSubscriber{2, b.sender(), std::nullopt}.send(msg);
  auto x = a.try_pop();
  auto y = b.try_pop();
  ASSERT_TRUE(x && y);
  EXPECT_EQ(x->message.get(), y->message.get());
  EXPECT_GE(x->queued_at, before);
  int woken = 0;
  a.set_on_push([&] { ++woken; });
  ConnSubscriber{1, a.sender(), std::nullopt}.send(msg);
  EXPECT_EQ(woken, 1);
}

}  // namespace
