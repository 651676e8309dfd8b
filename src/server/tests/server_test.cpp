// The server record with its standard services.

#include <gtest/gtest.h>

#include <algorithm>

#include "server/core/server.h"
#include "server/start/standard_services.h"
#include "server/video/video_service.h"

namespace {

using namespace server;

std::vector<std::string> sorted_names(const Server& s) {
  auto names = s.service_names();
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ServerRecord, StandardServicesByDisplayServer) {
  auto x11 = new_server(StandardServices{.window_focus = true});
  EXPECT_EQ(sorted_names(*x11), (std::vector<std::string>{"audio", "clipboard", "display", "mouse_cursor",
                                                          "mouse_pos", "window_focus"}));
  auto wayland = new_server(StandardServices{.window_focus = false});
  EXPECT_EQ(sorted_names(*wayland).size(), 5u);
  EXPECT_FALSE(wayland->has_service("window_focus"));
}

TEST(ServerRecord, ConnectionIdsStartBelow2000AndServersCountApart) {
  for (int i = 0; i < 50; ++i) {
    Server s;
    const ConnId first = s.next_connection_id();
    EXPECT_GE(first, 2);
    EXPECT_LE(first, 2000);
    EXPECT_EQ(s.next_connection_id(), first + 1);
  }
  Server a, b;
  const ConnId a1 = a.next_connection_id();
  a.next_connection_id();
  EXPECT_EQ(a.next_connection_id(), a1 + 2);
  const ConnId b1 = b.next_connection_id();
  EXPECT_EQ(b.next_connection_id(), b1 + 1);
}

TEST(ServerRecord, SubscriptionsAndOptionsThroughTheRegistry) {
  auto s = new_server(StandardServices{.window_focus = false});
  QueueReceiver main, video;
  ConnSubscriber sub{11, main.sender(), video.sender()};
  EXPECT_TRUE(s->subscribe("clipboard", sub));
  EXPECT_TRUE(s->subscribe("audio", sub));
  EXPECT_FALSE(s->subscribe("monitor0", sub));
  EXPECT_TRUE(s->is_subscribed("clipboard", 11));
  EXPECT_TRUE(s->is_subscribed("audio", 11));
  s->unsubscribe("audio", 11);
  EXPECT_FALSE(s->is_subscribed("audio", 11));
  EXPECT_EQ(s->set_service_option("display", "refresh", "1"), std::nullopt);
  EXPECT_EQ(s->set_service_option("display", "refresh", "0"), "1");
  EXPECT_EQ(s->get_service_option("display", "refresh"), "0");
}

TEST(ServerRecord, StopNoticeReachesEveryConnection) {
  Server s;
  QueueReceiver m1, v1, m2, v2;
  s.add_connection(ConnSubscriber{1, m1.sender(), v1.sender()});
  s.add_connection(ConnSubscriber{2, m2.sender(), v2.sender()});
  s.send_stop_notice();
  s.remove_connection(2);
  s.send_stop_notice();
  EXPECT_EQ(m1.size(), 2u);
  EXPECT_EQ(m2.size(), 1u);
  auto item = m1.try_pop();
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->message->misc().stop_service());
  EXPECT_EQ(v1.size(), 0u);
}

TEST(ServerRecord, AServiceOfTheSameNameIsReplaced) {
  Server s;
  auto first = std::make_shared<ConnServiceState>("audio", true);
  auto second = std::make_shared<ConnServiceState>("audio", true);
  s.add_service(std::make_unique<ServiceHandle<ConnSubscriber>>(first));
  s.add_service(std::make_unique<ServiceHandle<ConnSubscriber>>(second));
  QueueReceiver main;
  s.subscribe("audio", ConnSubscriber{3, main.sender(), std::nullopt});
  EXPECT_FALSE(first->is_subscribed(3));
  EXPECT_TRUE(second->is_subscribed(3));
  EXPECT_EQ(s.service_names().size(), 1u);
}

TEST(ServerRecord, WantedSubscriptionsOfKnownAndUnknownServices) {
  auto s = new_server(StandardServices{.window_focus = false});
  QueueReceiver main, video;
  const ConnSubscriber sub{21, main.sender(), video.sender()};
  s->subscribe("monitor9", sub, true);
  EXPECT_FALSE(s->has_service("monitor9"));
  EXPECT_FALSE(s->is_subscribed("monitor9", 21));
  s->subscribe("monitor9", sub, false);

  s->subscribe("clipboard", sub, true);
  s->subscribe("clipboard", sub, true);
  EXPECT_TRUE(s->is_subscribed("clipboard", 21));
  s->subscribe("clipboard", sub, false);
  EXPECT_FALSE(s->is_subscribed("clipboard", 21));
}

TEST(ServerRecord, OnlyVideoSourcesCountAsWatched) {
  auto s = new_server(StandardServices{.window_focus = false});
  const auto sources = video_service::make_video_services();
  s->add_service(video_service::new_video_service(sources, false, 0));
  s->add_service(video_service::new_video_service(sources, false, 1));
  s->add_service(video_service::new_video_service(sources, true, 0));
  QueueReceiver main, video;
  const ConnSubscriber sub{5, main.sender(), video.sender()};
  for (const char* name : {"audio", "display", "mouse_cursor", "monitor0", "camera0"}) s->subscribe(name, sub, true);
  EXPECT_EQ(s->count_subscriptions_of(5), 2u);
  EXPECT_EQ(s->count_subscriptions_of(6), 0u);
  s->release_connection(5);
  EXPECT_EQ(s->count_subscriptions_of(5), 0u);
}

}  // namespace
