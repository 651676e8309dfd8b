// LAN discovery datagrams from anyone on the network.
#include <cstddef>
#include <cstdint>
#include <span>

#include "lan_discovery/lan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)lan::parse_ping(std::span<const uint8_t>(data, size));
  return 0;
}
