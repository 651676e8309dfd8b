// Video services and the fetch notices that release their loops.

#include <gtest/gtest.h>

#include <algorithm>

#include "server/core/server.h"
#include "server/video/video_service.h"

namespace {

using namespace server;
using namespace server::video_service;

// Keeps the order of the notices and any repeats, so comparing with a list also checks that a
// connection was noted only once.
std::vector<ConnId> ids_of(const std::vector<FetchNotice>& notices) {
  std::vector<ConnId> ids;
  for (const auto& n : notices) ids.push_back(n.conn_id);
  return ids;
}

// The name joins the kind and the index, but the notifier is looked up by the index alone.
TEST(VideoService, ServicesAreNamedByKindAndIndexAndKeepNewcomersApart) {
  struct Case {
    bool camera;
    uint32_t index;
    const char* name;
  };
  for (const Case& c : {Case{false, 0, "monitor0"}, Case{true, 1, "camera1"}, Case{false, 12, "monitor12"}}) {
    SCOPED_TRACE(c.name);
    const auto services = make_video_services();
    auto service = new_video_service(services, c.camera, c.index);
    ASSERT_TRUE(service);
    EXPECT_EQ(service->name(), c.name);
    EXPECT_NE(fetch_notifier(*services, c.index), nullptr);
    QueueReceiver main, video;
    service->subscribe(ConnSubscriber{4, main.sender(), video.sender()});
    // The state is reached through the concrete handle type; the cast also checks that the service
    // really is one for connection subscribers.
    auto* handle = dynamic_cast<ServiceHandle<ConnSubscriber>*>(service.get());
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(handle->state()->has_new_subscribers());
    // Joined while the two receivers still exist. They are declared after the service and would
    // otherwise be destroyed before it.
    service->join();
  }
}

// The notifier belongs to the index, not to one service, so the notice posted under the first
// service is still there after the second has taken its place. Under the shared name "monitor20"
// the server keeps a single service.
TEST(VideoService, ASecondServiceOfAnIndexReusesItsNotifierAndReplacesTheFirst) {
  Server server;
  const auto services = make_video_services();
  auto first = new_video_service(services, false, 20);
  // Fetched now because the service itself is moved into the server below, and the test still has
  // to join its state afterwards.
  const auto first_state = dynamic_cast<ServiceHandle<ConnSubscriber>&>(*first).state();
  const auto notifier = fetch_notifier(*services, 20);
  server.add_service(std::move(first));
  post_fetch_notice(*services, 20, 1, std::nullopt);
  server.add_service(new_video_service(services, false, 20));
  EXPECT_EQ(fetch_notifier(*services, 20), notifier);
  EXPECT_EQ(server.service_names(), std::vector<std::string>{"monitor20"});
  first_state->join();
  // A notice that came while no loop waited is there for the next one.
  EXPECT_EQ(ids_of(take_fetch_notices(*services, 20)), std::vector<ConnId>{1});
}

// A notice for a connection goes to each index whose last frame it received: 6 is listed at 30 and
// 31 and reaches both, 7 only 32, and 9 none. Taking the notices empties the list, so a second
// take finds nothing.
TEST(VideoService, NoticesForAConnectionReachOnlyTheSourcesItsLastFrameCameFrom) {
  const auto services = make_video_services();
  auto& v = *services;
  // The services are temporaries that end with each pass, yet their notifiers stay usable for the
  // rest of the test.
  for (uint32_t index : {30u, 31u, 32u}) new_video_service(services, false, index)->join();
  set_last_frame_recipients(v, 30, {5, 6});
  set_last_frame_recipients(v, 31, {6});
  set_last_frame_recipients(v, 32, {7});
  const auto at = SteadyClock::now();

  post_fetch_notice_for_conn(v, 6, at);
  post_fetch_notice_for_conn(v, 9, std::nullopt);  // no frame went to 9
  post_fetch_notice_for_conn(v, 7, std::nullopt);  // a closing connection carries no instant

  const auto n30 = take_fetch_notices(v, 30);
  ASSERT_EQ(n30.size(), 1u);
  EXPECT_EQ(n30[0].conn_id, 6);
  EXPECT_EQ(n30[0].queued_at, at);
  EXPECT_EQ(ids_of(take_fetch_notices(v, 31)), std::vector<ConnId>{6});
  const auto n32 = take_fetch_notices(v, 32);
  ASSERT_EQ(n32.size(), 1u);
  EXPECT_EQ(n32[0].queued_at, std::nullopt);
  EXPECT_TRUE(take_fetch_notices(v, 30).empty());

  // Once the loop dropped its entry, the connection no longer reaches it.
  set_last_frame_recipients(v, 30, {});
  // Connection 5 was in the first set for 30, so only its replacement by an empty one keeps this
  // notice away.
  post_fetch_notice_for_conn(v, 5, std::nullopt);
  EXPECT_TRUE(take_fetch_notices(v, 30).empty());
}

// Posting and setting recipients must not create a notifier as a side effect. Index 4001 goes
// further than 4000: connection 1 is listed there, so the notice finds an index but no notifier to
// hand it to.
TEST(VideoService, AnIndexWithoutAServiceHasNoNotifier) {
  const auto services = make_video_services();
  auto& v = *services;
  post_fetch_notice(v, 4000, 1, std::nullopt);
  set_last_frame_recipients(v, 4001, {1});
  post_fetch_notice_for_conn(v, 1, std::nullopt);
  EXPECT_EQ(fetch_notifier(v, 4000), nullptr);
  EXPECT_EQ(fetch_notifier(v, 4001), nullptr);
  EXPECT_TRUE(take_fetch_notices(v, 4000).empty());
  set_last_frame_recipients(v, 4001, {});
}

}  // namespace
