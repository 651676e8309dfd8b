// The whiteboard's client table in the session server.

#include <gtest/gtest.h>

#include "whiteboard/client.h"

namespace {

using namespace whiteboard::client;

TEST(WhiteboardClients, NamesAreRegisteredOnceAndThreadStartsCounted) {
  const size_t starts = client_thread_starts();
  start_client_thread();
  register_client("7-cursor");
  start_client_thread();
  register_client("7-cursor");
  register_client("9-cursor");
  EXPECT_EQ(client_thread_starts(), starts + 2);
  EXPECT_EQ(registered_names(), (std::vector<std::string>{"7-cursor", "9-cursor"}));

  unregister_client("7-cursor");
  unregister_client("unknown-cursor");
  EXPECT_FALSE(is_registered("7-cursor"));
  EXPECT_TRUE(is_registered("9-cursor"));
  unregister_client("9-cursor");
  EXPECT_TRUE(registered_names().empty());
}

}  // namespace
