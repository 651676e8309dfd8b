# pt_unity(dir): compiles the units of every library and program below dir in
# batches of PT_UNITY_BATCH, so that the heavy headers (Asio, nlohmann-json, fmt,
# GoogleTest, the generated schema) are parsed once per batch instead of once per
# unit. A cold build takes about half the time; an incremental one rebuilds a batch.
# Sixteen units a batch took 7 % less of the cores than eight, cold.
#
# Units mostly keep their own file-local names: each included unit gets a unique
# id, and the names most units define for themselves (PT_UNITY_OWN_NAMES) are
# renamed after it. A unit that cannot share a batch is compiled alone: it includes
# the X11 headers (their macros None, Bool, Status... break the other units), it
# is a program's entry, or it is listed in PT_UNITY_ALONE for a name it shares with
# another unit of its target.
option(PT_UNITY "Compile the units of each target in batches" ON)
set(PT_UNITY_BATCH 16 CACHE STRING "Units per batch of a unity build")

set(PT_UNITY_OWN_NAMES kLogTarget kTuple kAsTuple kPassword kSuffix)

# Paths relative to the source tree.
set(PT_UNITY_ALONE
  bench/video_av1.cpp
  libs/base/src/fs/download/target.cpp
  libs/base/src/fs/download/write_block.cpp
  libs/base/src/fs/listing.cpp
  libs/base/tests/fs_jobs_test.cpp
  libs/kestrel/src/codec/aom_decode.cpp
  libs/kestrel/src/wayland/portal.cpp
  libs/kestrel/src/wayland/portal_request.cpp
  libs/platform/src/linux/file_read.cpp
  libs/platform/src/linux/session.cpp
  libs/platform/src/linux/session_env.cpp
  libs/platform/src/linux/wake_lock.cpp
  libs/platform/src/linux/wallpaper.cpp
  libs/platform/tests/service_test.cpp
  libs/wyq_common/src/config/local_config.cpp
  libs/wyq_common/src/socket_client/connect.cpp
  libs/wyq_common/src/socket_client/proxy_connect.cpp
  libs/wyq_common/src/webrtc/stack/dcep.cpp
  libs/wyq_common/src/webrtc/stack/peer_connection.cpp
  libs/wyq_common/src/webrtc/stream_setup.cpp
  libs/wyq_common/tests/key_exchange_test.cpp
  libs/wyq_common/tests/permanent_password_test.cpp
  libs/wyq_common/tests/secrets_test.cpp
  libs/wyq_common/tests/socket_helpers_test.cpp
  libs/wyq_common/tests/tls_ws_test.cpp
  libs/wyq_common/tests/trusted_devices_test.cpp
  libs/wyq_common/tests/user_default_config_test.cpp
  src/client/connect/rendezvous_request.cpp
  src/client/login/login.cpp
  src/client/tests/auto_login_test.cpp
  src/client/tests/commands_test.cpp
  src/client/tests/files_test.cpp
  src/client/tests/nat_port_forward_test.cpp
  src/client/tests/nat_session_test.cpp
  src/client/tests/relay_test.cpp
  src/clipboard/tests/clipboard_listener_test.cpp
  src/clipboard/tests/clipboard_x11_test.cpp
  src/common/probes/server_latency.cpp
  src/common/tests/public_ipv6_test.cpp
  src/common/tests/punch_udp_test.cpp
  src/common/tests/rendezvous_lookup_test.cpp
  src/ipc/tests/connection_test.cpp
  src/ipc/tests/server_test.cpp
  src/lang/table_it.cpp
  src/lang/tests/translate_test.cpp
  src/media/tests/audio_service_test.cpp
  src/port_forward_mux/tests/tunnel_test.cpp
  src/port_forward_mux/tunnel_task.cpp
  src/server/input/input_service.cpp
  src/server/input/input_thread.cpp
  src/server/input/key_handler.cpp
  src/server/input/uinput/client.cpp
  src/server/input/uinput/typing.cpp
  src/server/tests/auth_2fa_test.cpp
  src/server/tests/connection_options_test.cpp
  src/server/tests/connection_test.cpp
  src/server/tests/drivers_test.cpp
  src/server/tests/login_process_test.cpp
  src/server/tests/media_process_test.cpp
  src/server/tests/port_forward_mux_test.cpp
  src/server/tests/port_forward_tunnel_test.cpp
  src/server/tests/recent_sessions_test.cpp
  src/server/tests/session_outgoing_test.cpp
  src/server/tests/terminal_sessions_test.cpp
  src/server/tests/uinput_service_test.cpp
  src/server/tests/video_loop_test.cpp
  src/service/tests/drivers_test.cpp
  src/ui_cm_interface/client.cpp
  src/ui_cm_interface/ipc_task.cpp
  src/ui_cm_interface/tests/headless_cm_test.cpp
)

function(pt_unity_target t)
  get_target_property(sources ${t} SOURCES)
  get_target_property(base ${t} SOURCE_DIR)
  set(count 0)
  foreach(src ${sources})
    if(NOT src MATCHES "\\.(cpp|cc)$" OR src MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${base}")
    get_source_file_property(generated "${path}" TARGET_DIRECTORY ${t} GENERATED)
    set(alone OFF)
    if(generated OR NOT EXISTS "${path}")
      set(alone ON)
    else()
      file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${path}")
      file(STRINGS "${path}" marks REGEX "#include <X11/|^int main\\(")
      if(marks OR rel IN_LIST PT_UNITY_ALONE)
        set(alone ON)
      endif()
    endif()
    if(alone)
      set_source_files_properties("${path}" TARGET_DIRECTORY ${t} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    else()
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  if(count LESS 2)
    return()
  endif()
  set(before "")
  set(after "")
  foreach(name ${PT_UNITY_OWN_NAMES})
    string(APPEND before "#define ${name} PT_UNITY_CAT(${name}_, PT_UNITY_ID)\n")
    string(APPEND after "#undef ${name}\n")
  endforeach()
  set_target_properties(${t} PROPERTIES
    UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${PT_UNITY_BATCH}
    UNITY_BUILD_UNIQUE_ID PT_UNITY_ID
    UNITY_BUILD_CODE_BEFORE_INCLUDE
      "#define PT_UNITY_CAT2(a, b) a##b\n#define PT_UNITY_CAT(a, b) PT_UNITY_CAT2(a, b)\n${before}"
    UNITY_BUILD_CODE_AFTER_INCLUDE "${after}")
  # g++ sees a unit's anonymous-namespace types as a header's once it is included.
  target_compile_options(${t} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
endfunction()

function(pt_unity dir)
  if(NOT PT_UNITY)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(imported ${t} IMPORTED)
    if(NOT imported AND type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
      pt_unity_target(${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    pt_unity(${sub})
  endforeach()
endfunction()
