# Cost figures: the floor plug-in in every build (its size is a figure too),
# the measuring programs on the plain host build only, where valgrind runs.
add_tap_plugin(Floor SOURCES ${CMAKE_CURRENT_LIST_DIR}/Floor.cpp)

# The scenes run on the host build under callgrind and on the target build
# under qemu, which counts the plug-ins' MIPS instructions.
if((TAP_BUILD STREQUAL "host" OR TAP_BUILD STREQUAL "target") AND NOT TAP_SANITIZE
   AND NOT TAP_DEBUG_FORM)
  add_executable(bench_events ${CMAKE_CURRENT_LIST_DIR}/bench_events.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bench_setup.cpp)
  target_include_directories(bench_events PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(bench_events PRIVATE TAPSIM_BIN_DIR="${BIN_DIR}"
    TAPSIM_FIXTURE_DIR="${FIXTURE_DIR}")
  link_receiver(bench_events)
  target_link_libraries(bench_events PRIVATE receiver_model_face)
  add_dependencies(bench_events TapProbe Quorvel TestQuorvel_TAPCOM Floor MemoryFaults)
endif()

if(TAP_BUILD STREQUAL "host" AND NOT TAP_SANITIZE)

  # Wall time of the same paths, for a developer comparing before and after
  # within one run; built with everything so that it keeps compiling, never
  # run by the tests.
  find_package(benchmark QUIET)
  if(benchmark_FOUND)
    add_executable(bench_hotpaths ${CMAKE_CURRENT_LIST_DIR}/bench_hotpaths.cpp
      ${CMAKE_CURRENT_LIST_DIR}/bench_setup.cpp)
    target_include_directories(bench_hotpaths PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    target_compile_definitions(bench_hotpaths PRIVATE TAPSIM_BIN_DIR="${BIN_DIR}"
      TAPSIM_FIXTURE_DIR="${FIXTURE_DIR}")
    target_link_libraries(bench_hotpaths PRIVATE benchmark::benchmark)
    link_receiver(bench_hotpaths)
    target_link_libraries(bench_hotpaths PRIVATE receiver_model_face)
    add_dependencies(bench_hotpaths TapProbe Quorvel TestQuorvel_TAPCOM Floor)
  else()
    message(STATUS "Google Benchmark (i386) not found: bench_hotpaths is not built")
  endif()
endif()
