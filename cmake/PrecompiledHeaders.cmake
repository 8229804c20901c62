# Precompiled headers: the system headers that nearly every unit includes
# (the standard library's, fmt, Asio's core, GoogleTest for the tests) are
# parsed once into a precompiled header, which each unit loads instead of
# parsing them again.
#
# GCC takes a precompiled header only in a unit compiled with the same
# macros and code-generation options (-fPIC or -fPIE, the sanitizers, -g,
# -O) as the header was; a unit that differs fails the build under -Werror
# (-Winvalid-pch says which macro differs). So one header is made for the
# libraries and one for the test executables, each under a target of its
# kind, and the targets below whose compile lines are of that kind reuse it;
# a target with macros of its own (the client's and the device's peer
# tests, which name their peer scripts by macros; the fuzz replays; the
# Python tests and the module's entry point) has none and compiles as
# before. VARNO_BACNET_PCH off turns them off.
#
# ccache caches units that use a precompiled header only with
# CCACHE_SLOPPINESS=pch_defines,time_macros, which the Makefile sets.
option(VARNO_BACNET_PCH "Precompile the system headers most units include" ON)

# Only headers that nearly every unit includes anyway: a header here is seen
# by every unit, and what it declares takes part in their overload
# resolution (<filesystem>, left out, brings std::quoted, which an argument
# of a standard type would find in place of a unit's own quoted()).
set(BACNET_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <cstddef> <cstdint> <cstring> <deque> <expected>
  <fstream> <functional> <limits> <map> <memory> <mutex> <optional> <set> <span>
  <string> <string_view> <system_error> <thread> <type_traits> <unordered_map> <utility> <variant>
  <vector>
  <fmt/format.h> <fmt/ranges.h>
  <boost/container/small_vector.hpp> <boost/unordered/unordered_flat_map.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/address.hpp>
  <boost/asio/ip/udp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp>
)

# bacnet_precompiled_headers(<donor> [<target>...] [EXTRA <header>...]): the
# donor makes the precompiled header of BACNET_PCH_HEADERS and the EXTRA
# ones; the other targets that exist reuse it.
function(bacnet_precompiled_headers donor)
  if(NOT VARNO_BACNET_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT TARGET ${donor})
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "EXTRA" ${ARGN})
  target_precompile_headers(${donor} PRIVATE ${BACNET_PCH_HEADERS} ${ARG_EXTRA})
  foreach(target IN LISTS ARG_UNPARSED_ARGUMENTS)
    if(TARGET ${target})
      target_precompile_headers(${target} REUSE_FROM ${donor})
    endif()
  endforeach()
endfunction()

bacnet_precompiled_headers(bacnet_types
  bacnet_encoding bacnet_services bacnet_runtime bacnet_transport bacnet_network bacnet_coordinator
  bacnet_client bacnet_objects bacnet_server varno_py_core varno_py_binding
)
bacnet_precompiled_headers(types_tests
  encoding_tests encoding_allocation_tests services_tests runtime_tests transport_tests network_tests
  coordinator_tests objects_tests server_tests py_core_tests
  EXTRA <gtest/gtest.h>
)
