#pragma once

#include <cstdint>

namespace wyq_common::config {

// The largest value of the rendezvous latency table (0 and -1 mark servers that
// stopped answering); 0 when the table is empty.
int64_t online_status();

}  // namespace wyq_common::config
