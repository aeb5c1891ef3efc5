# The soak run: days of virtual time with random, seeded firmware events and
# the watchdog's invariants checked after every event (make soak). One day is
# part of the test suite, in the plain and the sanitized host build.
add_executable(soak ${CMAKE_CURRENT_LIST_DIR}/soak.cpp)
target_compile_definitions(soak PRIVATE TAPSIM_BIN_DIR="${BIN_DIR}")
link_receiver(soak)
add_dependencies(soak Quorvel TestQuorvel_TAPCOM)
add_test(NAME soak.one_day COMMAND soak --days 1 --seed 1)
set_tests_properties(soak.one_day PROPERTIES LABELS soak TIMEOUT 900)
add_test(NAME soak.full_disk_day COMMAND soak --days 1 --seed 2 --full-disk-day 1)
set_tests_properties(soak.full_disk_day PROPERTIES LABELS soak TIMEOUT 900)
