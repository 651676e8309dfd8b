// The process-wide lists of connections, their guards, and the counts handed to
// the wake-lock thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "server/core/registries.h"
#include "server/desktop/wakelock.h"
#include "server/terminal/terminal_service.h"

namespace {

using namespace server;

std::vector<ConnId> alive_ids() { return ALIVE_CONN_IDS().get(); }

std::vector<ConnId> permission_ids() {
  std::vector<ConnId> out;
  CONTROL_PERMISSION_CONNS().with([&](ControlPermissionEntries& entries) {
    for (const auto& [id, perms] : entries) out.push_back(id);
  });
  return out;
}

SharedControlPermissions permissions(uint64_t bits) {
  auto p = std::make_shared<rendezvous::ControlPermissions>();
  p->permissions = bits;
  return p;
}

TEST(AliveConnIds, GuardsRemoveTheirIdAndKeepTheOrder) {
  {
    AliveConnGuard a(1);
    AliveConnGuard b(2);
    auto c = std::make_unique<AliveConnGuard>(3);
    EXPECT_EQ(alive_ids(), (std::vector<ConnId>{1, 2, 3}));
    b.release();
    b.release();
    EXPECT_EQ(alive_ids(), (std::vector<ConnId>{1, 3}));
    // The moved-to guard is the one that removes.
    AliveConnGuard moved(std::move(*c));
    c.reset();
    EXPECT_EQ(alive_ids(), (std::vector<ConnId>{1, 3}));
  }
  EXPECT_TRUE(alive_ids().empty());
}

TEST(ControlPermissionConns, OnlyAGuardWithPermissionsTouchesTheList) {
  ControlPermissionGuard keyboard_off(7, permissions(0b10));
  ControlPermissionGuard other(8, permissions(0b1000));
  EXPECT_TRUE(keyboard_off.present());
  ASSERT_NE(control_permissions_of(7), nullptr);
  EXPECT_EQ(control_permissions_of(7)->permissions, 0b10u);
  EXPECT_EQ(control_permissions_of(9), nullptr);
  {
    // Same id, but started without permissions: its end leaves the pair of id 7.
    ControlPermissionGuard none(7, nullptr);
    EXPECT_FALSE(none.present());
    EXPECT_EQ(permission_ids(), (std::vector<ConnId>{7, 8}));
  }
  EXPECT_EQ(permission_ids(), (std::vector<ConnId>{7, 8}));
  {
    ControlPermissionGuard moved(std::move(keyboard_off));
    keyboard_off.release();
    EXPECT_EQ(permission_ids(), (std::vector<ConnId>{7, 8}));
  }
  EXPECT_EQ(permission_ids(), (std::vector<ConnId>{8}));
  EXPECT_EQ(control_permissions_of(7), nullptr);
  other.release();
  EXPECT_TRUE(permission_ids().empty());
}

TEST(ControlPermissionConns, RemoteModifyOverAllSessions) {
  constexpr uint64_t kDenied = 1ULL << 22, kAllowed = 2ULL << 22, kBoth = 3ULL << 22;
  EXPECT_EQ(control_permissions_remote_modify(), std::nullopt);
  {
    ControlPermissionGuard unrelated(1, permissions(0b1010));
    ControlPermissionGuard ignored(2, permissions(kBoth));
    EXPECT_EQ(control_permissions_remote_modify(), std::nullopt);
    ControlPermissionGuard allowed(3, permissions(kAllowed | 0b10));
    EXPECT_EQ(control_permissions_remote_modify(), true);
    {
      ControlPermissionGuard denied(4, permissions(kDenied));
      EXPECT_EQ(control_permissions_remote_modify(), false);
    }
    EXPECT_EQ(control_permissions_remote_modify(), true);
  }
  EXPECT_EQ(control_permissions_remote_modify(), std::nullopt);
}

// Pairs the process's wake-lock thread handled, with a fake lock.
class HandledCounts {
 public:
  HandledCounts() {
    set_wake_locker(std::make_unique<NoLock>());
    set_wakelock_observer([this](AuthedCounts counts) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(counts);
      }
      cv_.notify_all();
    });
  }
  ~HandledCounts() {
    set_wakelock_observer({});
    set_wake_locker(nullptr);
  }
  std::optional<AuthedCounts> next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return read_ < seen_.size(); })) return std::nullopt;
    return seen_[read_++];
  }

 private:
  struct NoLock final : WakeLocker {
    void take(bool) override {}
    void release() override {}
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<AuthedCounts> seen_;
  size_t read_ = 0;
};

TEST(ReportAuthedCounts, SendsAllAndRemoteToTheWakeLockThread) {
  HandledCounts handled;
  report_authed_counts();
  EXPECT_EQ(handled.next(), AuthedCounts(0, 0));
  AUTHED_CONNS().with([](std::vector<AuthedConn>& entries) {
    entries.push_back(AuthedConn{"111", "a", 1, std::nullopt, 1, false, AuthorizedConnType::Remote});
    entries.push_back(AuthedConn{"222", "b", 2, std::nullopt, 2, false, AuthorizedConnType::FileTransfer});
  });
  report_authed_counts();
  EXPECT_EQ(handled.next(), AuthedCounts(2, 1));
  AUTHED_CONNS().set({});
}

// The root service restarts the server only when this is 0: a live remote desktop
// counts as much as a terminal.
TEST(OpenSessionCount, EveryAuthorisedConnectionAndKeptTerminalCounts) {
  ASSERT_EQ(terminal_service::session_count(), 0u);
  EXPECT_EQ(open_session_count(), 0u);
  AUTHED_CONNS().with([](std::vector<AuthedConn>& entries) {
    entries.push_back(AuthedConn{"111", "a", 1, std::nullopt, 1, false, AuthorizedConnType::Remote});
  });
  EXPECT_EQ(open_session_count(), 1u);
  ASSERT_TRUE(terminal_service::attach_service("kept", true));
  EXPECT_EQ(open_session_count(), 2u);
  terminal_service::clear_for_test();
  AUTHED_CONNS().set({});
  EXPECT_EQ(open_session_count(), 0u);
}

}  // namespace
