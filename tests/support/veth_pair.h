#pragma once

// Two network namespaces joined by one veth pair, 10.241.0.1 and 10.241.0.2: for
// peers that refuse loopback candidates. Needs root; named like the NAT
// topology's namespaces, so a crashed test's leftovers are removed the same way.

#include <string>
#include <vector>

#include "nat_topology.h"

namespace test_support {

class VethPair {
 public:
  static constexpr const char* kAddressA = "10.241.0.1";
  static constexpr const char* kAddressB = "10.241.0.2";

  VethPair() : tag_(std::to_string(::getpid())), a_("ptn" + tag_ + "va"), b_("ptn" + tag_ + "vb") {
    NatTopology::run({kIp, "netns", "del", a_}, true);
    NatTopology::run({kIp, "netns", "del", b_}, true);
    const std::string ia = "va" + tag_;
    const std::string ib = "vb" + tag_;
    ok_ = NatTopology::run({kIp, "netns", "add", a_}) && NatTopology::run({kIp, "netns", "add", b_}) &&
          NatTopology::run({kIp, "link", "add", ia, "type", "veth", "peer", "name", ib}) &&
          NatTopology::run({kIp, "link", "set", ia, "netns", a_}) &&
          NatTopology::run({kIp, "link", "set", ib, "netns", b_}) &&
          NatTopology::run({kIp, "-n", a_, "addr", "add", std::string(kAddressA) + "/24", "dev", ia}) &&
          NatTopology::run({kIp, "-n", b_, "addr", "add", std::string(kAddressB) + "/24", "dev", ib}) &&
          NatTopology::run({kIp, "-n", a_, "link", "set", ia, "up"}) &&
          NatTopology::run({kIp, "-n", b_, "link", "set", ib, "up"}) &&
          NatTopology::run({kIp, "-n", a_, "link", "set", "lo", "up"}) &&
          NatTopology::run({kIp, "-n", b_, "link", "set", "lo", "up"});
  }
  ~VethPair() {
    NatTopology::run({kIp, "netns", "del", a_}, true);
    NatTopology::run({kIp, "netns", "del", b_}, true);
  }
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  static constexpr const char* kIp = "/usr/sbin/ip";
  std::string tag_, a_, b_;
  bool ok_ = false;
};

}  // namespace test_support
