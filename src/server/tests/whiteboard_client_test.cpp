// The whiteboard's peer table in the session server.

#include <gtest/gtest.h>

#include "eventually.h"
#include "whiteboard/client.h"

namespace {

using namespace whiteboard::client;

// No overlay can be reached or started here: each client thread ends at once.
Hooks unreachable() {
  Hooks h;
  h.is_nologin_user = [] { return false; };
  h.effective_user_name = [] { return std::string("tester"); };
  h.spawn_self = [](const std::vector<std::string>&) -> wyq_common::Result<pid_t> {
    return wyq_common::make_error("no overlay in this test");
  };
  return h;
}

TEST(WhiteboardClients, NamesAreRegisteredOnceAndThreadStartsCounted) {
  const Hooks hooks = unreachable();
  const size_t starts = client_thread_starts();
  register_peer("7-cursor", hooks);
  register_peer("7-cursor", hooks);
  register_peer("9-cursor", hooks);
  EXPECT_EQ(client_thread_starts(), starts + 3);
  EXPECT_EQ(registered_keys(), (std::vector<std::string>{"7-cursor", "9-cursor"}));

  unregister_peer("7-cursor");
  unregister_peer("unknown-cursor");
  EXPECT_FALSE(is_registered("7-cursor"));
  EXPECT_TRUE(is_registered("9-cursor"));
  unregister_peer("9-cursor");
  EXPECT_TRUE(registered_keys().empty());
  EXPECT_TRUE(test::eventually([] { return state() == State::Absent; }));
}

}  // namespace
