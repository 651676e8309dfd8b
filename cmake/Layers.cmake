# The layers of the tree, lowest first: the README's layout table read from the
# bottom up. A library links only libraries listed before it; pt_link stops the
# configuration otherwise, and each library exports only its own headers, so an
# include against the order does not compile either.
set(PT_LAYERS wyq_error channel text webview kcp xdo_stub wire platform wyq_util wyq_config wyq_transport wyq_webrtc wyq_stream wyq_socket_client wyq_common base marlow kestrel whiteboard_events ipc gtk_sudo
  wyqs_http net_helpers pellam_federazione common lan_discovery lang tray pellam_client ui_cm_interface service media clipboard
  whiteboard port_forward_mux incoming rendezvous_mediator
  server_core server_video server_display server_input server_desktop server_wayland server_files server_login
  server_terminal server_connection server_start ui_interface keyboard
  client_keys client_session client_login client_media client_connect client_io_loop client_forward client_start
  pellam_viewer tarnovel pellam_app)

# The aggregates: each gathers the parts of one folder for the executables, and no
# library links one (a library links the parts it uses).
set(PT_AGGREGATES wyq_common tarnovel_all)

# pt_link(target [PUBLIC|PRIVATE|INTERFACE] deps...): target_link_libraries with the order
# checked. The controlled side (server_*) and the controlling side (client_*) stand beside
# each other: neither links the other.
function(pt_link target)
  list(FIND PT_LAYERS ${target} own)
  foreach(dep IN LISTS ARGN)
    list(FIND PT_LAYERS "${dep}" at)
    if(own GREATER -1 AND at GREATER -1 AND NOT at LESS own)
      message(FATAL_ERROR "${target} may not link ${dep}: ${dep} is not below ${target} in the layout table")
    endif()
    if("${dep}" IN_LIST PT_AGGREGATES)
      message(FATAL_ERROR "${target} may not link ${dep}: it is an aggregate; link the parts it uses")
    endif()
    if(("${target}" MATCHES "^client_" AND "${dep}" MATCHES "^server_") OR
       ("${target}" MATCHES "^server_" AND "${dep}" MATCHES "^client_"))
      message(FATAL_ERROR "${target} may not link ${dep}: the two sides of a session stand beside each other")
    endif()
  endforeach()
  target_link_libraries(${target} ${ARGN})
endfunction()

# pt_folder_library(name [DIR folder] [EXCLUDE regex] [SOURCES extra...]): the sources of
# one folder (tests, and files matching EXCLUDE, left out) as a static library. Its headers are included as "<folder>/x.h"; the
# library exports an include root in the build tree that holds only a link to the
# folder, so that those names resolve for the libraries that link it and no other.
function(pt_folder_library name)
  cmake_parse_arguments(ARG "" "DIR;EXCLUDE" "SOURCES" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/tests/")
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  add_library(${name} STATIC ${sources} ${ARG_SOURCES})
  pt_include_root(${name} ${ARG_DIR})
endfunction()

# pt_include_root(target paths...): exports links to the given folders or headers,
# under their own names, as the target's public include directory.
function(pt_include_root target)
  set(root ${CMAKE_BINARY_DIR}/include_roots/${target})
  file(MAKE_DIRECTORY ${root})
  foreach(path IN LISTS ARGN)
    get_filename_component(leaf ${path} NAME)
    file(CREATE_LINK ${path} ${root}/${leaf} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
endfunction()
