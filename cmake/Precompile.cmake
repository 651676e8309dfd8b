# pt_precompile(target [ASIO] [JSON] [GTEST] [GMOCK]): precompiles the library
# headers that most compile units of a large target include (the standard library
# and fmt, optionally Asio, nlohmann-json, GoogleTest and GoogleMock), so that they
# are parsed once per target instead of once per unit. Units keep including what
# they use. Only third-party headers go in: the tree's own headers stay out, so an
# include against the layering still fails to build.
#
# Only clang precompiles: it instantiates the headers' templates once in the
# precompiled header (about half of a unit's time saved), while g++ 12 still does
# that work in every unit, so that its units gain 0-10 %, and it then reports its
# own std::string internals as out of bounds (-Warray-bounds).
option(PT_PCH "Precompile the heavy library headers of the large targets (clang)" ON)

set(PT_PCH_STD
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque> <expected>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <shared_mutex> <span>
  <sstream> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>)
set(PT_PCH_ASIO
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/bind_cancellation_slot.hpp>
  <asio/cancellation_signal.hpp> <asio/co_spawn.hpp> <asio/detached.hpp> <asio/dispatch.hpp>
  <asio/experimental/as_tuple.hpp> <asio/experimental/awaitable_operators.hpp>
  <asio/experimental/channel.hpp> <asio/experimental/concurrent_channel.hpp> <asio/io_context.hpp>
  <asio/ip/tcp.hpp> <asio/ip/udp.hpp> <asio/local/stream_protocol.hpp> <asio/post.hpp> <asio/read.hpp>
  <asio/redirect_error.hpp> <asio/steady_timer.hpp> <asio/strand.hpp> <asio/this_coro.hpp>
  <asio/use_awaitable.hpp> <asio/write.hpp>)

function(pt_precompile target)
  if(NOT PT_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT TARGET ${target})
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  cmake_parse_arguments(ARG "ASIO;JSON;GTEST;GMOCK" "" "" ${ARGN})
  set(headers ${PT_PCH_STD})
  if(ARG_ASIO)
    list(APPEND headers ${PT_PCH_ASIO})
  endif()
  if(ARG_JSON)
    list(APPEND headers <nlohmann/json.hpp>)
  endif()
  if(ARG_GTEST)
    list(APPEND headers <gtest/gtest.h>)
  endif()
  if(ARG_GMOCK)
    list(APPEND headers <gmock/gmock.h>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
