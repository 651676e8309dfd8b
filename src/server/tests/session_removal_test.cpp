// The session removal guard over a recent-session store and the authorised list.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "server/core/registries.h"
#include "server/login/session_removal.h"
#include "wyq_common/log.h"

namespace {

using namespace server;

// Stands in for the recent-session store: a map behind its own lock.
struct FakeStore {
  std::mutex mu;
  std::map<RecentSessionKey, int> entries;

  RecentSessionRemoveIf remover() {
    return [this](const RecentSessionKey& key, const std::function<bool()>& remove_now) {
      std::lock_guard lock(mu);
      auto it = entries.find(key);
      if (it == entries.end()) return false;
      if (remove_now()) entries.erase(it);
      return true;
    };
  }
};

class SessionRemoval : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() { AUTHED_CONNS().set({}); }
  static void authorise(ConnId id, const RecentSessionKey& key, AuthorizedConnType kind) {
    AUTHED_CONNS().with([&](std::vector<AuthedConn>& entries) {
      entries.push_back(AuthedConn{key.id, key.name, key.session_id, std::nullopt, id, false, kind});
    });
  }
  static void end(ConnId id) {
    AUTHED_CONNS().with([&](std::vector<AuthedConn>& entries) {
      std::erase_if(entries, [&](const AuthedConn& c) { return c.conn_id == id; });
    });
  }

  const RecentSessionKey key{"111222333", "alice", 42};
  FakeStore store;
};

TEST_F(SessionRemoval, AnotherKindLeavesTheEntryForItsRemoteSibling) {
  store.entries[key] = 1;
  authorise(1, key, AuthorizedConnType::Remote);
  authorise(2, key, AuthorizedConnType::FileTransfer);
  wyq_common::log::Capture capture;

  check_remove_session(2, key, store.remover());
  EXPECT_EQ(store.entries.count(key), 1u);
  EXPECT_EQ(capture.count("skip remove session"), 1u);

  // The remote one removes it although the file transfer is still authorised.
  check_remove_session(1, key, store.remover());
  EXPECT_EQ(store.entries.count(key), 0u);
  EXPECT_EQ(capture.count("remove session"), 1u);
}

TEST_F(SessionRemoval, RemovesWithoutARemoteSiblingOfTheSameSession) {
  struct Case {
    const char* what;
    RecentSessionKey sibling;
    AuthorizedConnType sibling_kind;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"sibling of another session id", {key.id, key.name, 43}, AuthorizedConnType::Remote, false},
      {"sibling of another name", {key.id, "bob", key.session_id}, AuthorizedConnType::Remote, false},
      {"sibling of another kind", key, AuthorizedConnType::Terminal, false},
      {"remote sibling", key, AuthorizedConnType::Remote, true},
  };
  for (const auto& c : cases) {
    clear();
    store.entries[key] = 1;
    authorise(5, c.sibling, c.sibling_kind);
    // Connection 9 was never authorised.
    check_remove_session(9, key, store.remover());
    EXPECT_EQ(store.entries.count(key) == 1, c.kept) << c.what;
  }
}

TEST_F(SessionRemoval, TwoRemoteConnectionsTheFirstToEndRemoves) {
  store.entries[key] = 1;
  store.entries[{"other", "x", 1}] = 2;
  authorise(1, key, AuthorizedConnType::Remote);
  authorise(2, key, AuthorizedConnType::Remote);
  check_remove_session(1, key, store.remover());
  EXPECT_EQ(store.entries.count(key), 0u);
  EXPECT_EQ(store.entries.size(), 1u);  // other sessions untouched
  end(1);
  // Nothing left to remove: no decision, no log.
  wyq_common::log::Capture capture;
  check_remove_session(2, key, store.remover());
  EXPECT_EQ(capture.count_containing("remove session"), 0u);
}

TEST_F(SessionRemoval, KeyOfALoginRequest) {
  message::LoginRequest r;
  r.my_id = "1";
  r.my_name = "n";
  r.session_id = 7;
  EXPECT_EQ(recent_session_key(r), (RecentSessionKey{"1", "n", 7}));
  EXPECT_EQ(RecentSessionKeyHash{}(recent_session_key(r)), RecentSessionKeyHash{}(RecentSessionKey{"1", "n", 7}));
}

}  // namespace
