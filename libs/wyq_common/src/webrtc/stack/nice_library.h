#pragma once

// libnice, opened on the first peer connection: linked, it brings GnuTLS, UPnP,
// libsoup, libxml2 and ICU into every process of the program at start-up, and
// only WebRTC uses it. The sanitizer tree links it instead (PT_NICE_LINKED), as
// it does the window framework and PulseAudio.

#include <nice/agent.h>
#include <nice/interfaces.h>

#include "wyq_common/error.h"

namespace wyq_common::webrtc::stack::nice {

#define PT_NICE_FUNCTIONS(X)                                                                                 \
  X(nice_address_to_string)                                                                                  \
  X(nice_address_is_valid)                                                                                   \
  X(nice_address_get_port)                                                                                   \
  X(nice_address_copy_to_sockaddr) X(nice_address_set_from_string) X(nice_interfaces_get_local_ips)          \
      X(nice_candidate_free) X(nice_agent_new_full) X(nice_agent_add_local_address) X(nice_agent_add_stream) \
          X(nice_agent_set_stream_name) X(nice_agent_set_relay_info) X(nice_agent_get_local_credentials)     \
              X(nice_agent_attach_recv) X(nice_agent_gather_candidates) X(nice_agent_set_remote_credentials) \
                  X(nice_agent_peer_candidate_gathering_done) X(nice_agent_parse_remote_candidate_sdp)       \
                      X(nice_agent_set_remote_candidates) X(nice_agent_generate_local_candidate_sdp)         \
                          X(nice_agent_get_selected_socket) X(nice_agent_send) X(nice_agent_remove_stream)

// Each entry point under its own name.
struct Library {
#define PT_NICE_MEMBER(name) decltype(&::name) name = nullptr;
  PT_NICE_FUNCTIONS(PT_NICE_MEMBER)
#undef PT_NICE_MEMBER
};

// The entry points, or why there are none (the library is missing or lacks one).
Result<const Library*> library();

}  // namespace wyq_common::webrtc::stack::nice
