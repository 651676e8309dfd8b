#pragma once

// The PulseAudio client libraries, opened on the first call that needs them:
// linked, they cost every process of the program the loading and binding of
// about twenty libraries at start-up, and only audio uses them. The sanitizer
// tree links them instead (PT_PULSE_LINKED), as it does the window framework.

#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include "wyq_common/error.h"

namespace platform::pulse {

#define PT_PULSE_FUNCTIONS(X)                                                                                     \
  X(pa_strerror)                                                                                                  \
  X(pa_sample_spec_valid)                                                                                         \
  X(pa_mainloop_new)                                                                                              \
  X(pa_mainloop_free) X(pa_mainloop_get_api) X(pa_mainloop_iterate) X(pa_mainloop_prepare) X(pa_mainloop_poll)    \
      X(pa_mainloop_dispatch) X(pa_mainloop_quit) X(pa_context_new) X(pa_context_unref) X(pa_context_connect)     \
          X(pa_context_disconnect) X(pa_context_get_state) X(pa_context_errno) X(pa_context_get_source_info_list) \
              X(pa_context_get_source_info_by_name) X(pa_context_get_server_info) X(pa_operation_get_state)       \
                  X(pa_operation_unref) X(pa_simple_new) X(pa_simple_free) X(pa_simple_read) X(pa_simple_write)

// Each entry point under its own name.
struct Library {
#define PT_PULSE_MEMBER(name) decltype(&::name) name = nullptr;
  PT_PULSE_FUNCTIONS(PT_PULSE_MEMBER)
#undef PT_PULSE_MEMBER
};

// The entry points, or why there are none (the libraries are missing or lack one).
wyq_common::Result<const Library*> library();

}  // namespace platform::pulse
