# i386 fuzz build: clang with libFuzzer's coverage in every object; the
# plug-ins the receiver loads feed the fuzzer their comparisons, their
# counters stay their own (tests/fuzz/plugin_counters.cpp). The sanitizer and coverage
# run-times live in the fuzz executable and reach the plug-ins at load time.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET i686-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET i686-linux-gnu)
set(CMAKE_C_FLAGS_INIT "-fsanitize=fuzzer-no-link")
set(CMAKE_CXX_FLAGS_INIT "-fsanitize=fuzzer-no-link")
set(TAP_FUZZ ON)
