// The RDP shortcut on this platform.

#include "client/forward/port_forward_rdp.h"

#include <gtest/gtest.h>

#include "wyq_common/log.h"

namespace {

TEST(PortForwardRdp, OnlyWarnsEachTimeItRuns) {
  wyq_common::log::Capture logs;
  client::port_forward::run_rdp(50421);
  client::port_forward::run_rdp(50421);  // the command arriving twice
  EXPECT_EQ(logs.count("Failed to launch mstsc: No such file or directory"), 2u);
  for (const auto& r : logs.records()) {
    if (r.message.starts_with("Failed to launch mstsc")) {
      EXPECT_EQ(r.level, wyq_common::log::Level::Warn);
      EXPECT_EQ(r.target, "libtarnovel::port_forward");
    }
  }
}

}  // namespace
