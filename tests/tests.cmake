# Probe plug-in: the support library inside a plug-in, its routines exported.
# It carries the watchdog's name tables too, whose lookups no other code calls.
add_tap_plugin(TapProbe SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/probe/TapProbe.cpp
  ${PROJECT_SOURCE_DIR}/watchdog/tables.cpp
  LIBS "$<LINK_LIBRARY:WHOLE_ARCHIVE,tap_support_visible>")
target_compile_definitions(TapProbe PRIVATE TAP_SUPPORT_VISIBLE)

# A client that asks for a reset on every idle event, for the scenarios.
add_tap_plugin(Insistent SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/clients/Insistent.cpp LIBS tap_support)
# A plug-in with the start-up check "am I running already?", for the
# scenarios that start a second row from one file.
add_tap_plugin(Once SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/clients/Once.cpp LIBS tap_support)

# Scenario files: each must pass, or end with the status its "# exit:" line names.
file(GLOB SCENARIOS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/*.scn
  ${PROJECT_SOURCE_DIR}/scenarios/*.scn)
foreach(scn ${SCENARIOS})
  get_filename_component(n ${scn} NAME_WE)
  add_test(NAME scenario.${n} COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/run_scenario.sh ${TAPSIM_CMD} ${scn}
    WORKING_DIRECTORY ${FIXTURE_DIR})
  set_tests_properties(scenario.${n} PROPERTIES LABELS scenario TIMEOUT 600)
endforeach()

# Plug-ins that crash and hang on purpose, in both builds: the run ends with
# a line that names the plug-in, the signal, the event, the tick and the
# scenario line, a status of its own and no temporary folder left, also
# under --faults; plug-in files that cannot load get their reason.
foreach(p CrashInEvent CrashInMain LoopInEvent MemoryFaults)
  add_tap_plugin(${p} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/crash/fixture/${p}.cpp)
  # with debug information in every build, so that each line must name the
  # source line (the MIPS build's from the unstripped copy); calls alike in
  # several places are not made one, which would have one line for them all
  target_compile_options(${p} PRIVATE -g -fno-crossjumping)
endforeach()
# its TAPCOM requests to a copy of itself
target_link_libraries(MemoryFaults PRIVATE tap_support)
# Code in eight loadable segments, and a copy of it in nine, more than the
# receiver places a crash in: that one is refused at load.
foreach(p ManySegments ManySegments9)
  add_tap_plugin(${p} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/crash/fixture/ManySegments.cpp)
  target_compile_options(${p} PRIVATE -g)
  # pages of 4 KiB, the gaps between the segments with them: at the MIPS
  # linker's own 64 KiB, binutils 2.40 fails to link the file (an internal
  # error in its MIPS relocation)
  target_link_options(${p} PRIVATE -Wl,-z,max-page-size=0x1000)
  set(scripts ${CMAKE_CURRENT_SOURCE_DIR}/crash/fixture/segments.ld)
  if(p STREQUAL "ManySegments9")
    list(APPEND scripts ${CMAKE_CURRENT_SOURCE_DIR}/crash/fixture/ninth_segment.ld)
  endif()
  foreach(script ${scripts})
    target_link_options(${p} PRIVATE -Wl,-T,${script})
    set_property(TARGET ${p} APPEND PROPERTY LINK_DEPENDS ${script})
  endforeach()
endforeach()
add_test(NAME crash.plugins COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/crash/check_crash.py
  ${TAPSIM_CMD} ${BIN_DIR} ${TAP_BUILD} ${CMAKE_ADDR2LINE} $<$<BOOL:${TAP_SANITIZE}>:--sanitized>
  WORKING_DIRECTORY ${FIXTURE_DIR})
set_tests_properties(crash.plugins PROPERTIES LABELS cli TIMEOUT 900)

# A plug-in that breaks the receiver's rules on purpose: each finding a
# warning with the scenario line and the plug-in, a failure with --strict.
add_tap_plugin(Careless SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/findings/fixture/Careless.cpp)
add_test(NAME findings.plugins COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/findings/check_findings.py
  ${TAPSIM_CMD})
set_tests_properties(findings.plugins PROPERTIES LABELS cli TIMEOUT 900)

# tapsim's answers to the mistakes of its users, and its temporary folders
# gone whatever ends a run.
foreach(part mistakes commands cleanup search several)
  add_test(NAME cli.${part} COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/cli/check_cli.py ${part}
    ${TAPSIM_CMD} ${PROJECT_SOURCE_DIR}/scenarios/demo.scn)
  set_tests_properties(cli.${part} PROPERTIES LABELS cli TIMEOUT 600)
endforeach()

# The release package: the same bytes from the same sources.
if(TAP_BUILD STREQUAL "target")
  add_test(NAME dist.reproducible COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/dist/check_dist.py
    --source ${PROJECT_SOURCE_DIR} --bin ${BIN_DIR} --page ${CMAKE_BINARY_DIR}/page/quorvel-report.html)
  set_tests_properties(dist.reproducible PROPERTIES LABELS dist TIMEOUT 600)
endif()

# The demo's picture shows what happened, and the guides keep up with the code.
add_test(NAME timeline.demo COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/timeline/check_timeline.py
  ${TAPSIM_CMD} ${PROJECT_SOURCE_DIR}/scenarios/demo.scn)
set_tests_properties(timeline.demo PROPERTIES LABELS docs TIMEOUT 600)
add_test(NAME timeline.truth COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/timeline/check_picture.py
  ${TAPSIM_CMD} ${SCENARIOS} WORKING_DIRECTORY ${FIXTURE_DIR})
set_tests_properties(timeline.truth PROPERTIES LABELS docs TIMEOUT 900)
# A run that a plug-in's crash or hang ended keeps its story and its picture.
add_test(NAME timeline.stopped COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/timeline/check_stopped.py
  ${TAPSIM_CMD} $<$<BOOL:${TAP_SANITIZE}>:--sanitized> WORKING_DIRECTORY ${FIXTURE_DIR})
set_tests_properties(timeline.stopped PROPERTIES LABELS docs TIMEOUT 600)
add_test(NAME story.demo COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/timeline/check_story.py
  ${TAPSIM_CMD} ${PROJECT_SOURCE_DIR}/scenarios/demo.scn)
set_tests_properties(story.demo PROPERTIES LABELS docs TIMEOUT 600)
add_test(NAME docs.match_code COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/docs/check_docs.py
  ${PROJECT_SOURCE_DIR}/watchdog/Quorvel.cpp ${PROJECT_SOURCE_DIR}/docs/receiver-guide.md
  ${PROJECT_SOURCE_DIR}/receiver/tapsim/scenario_commands.cpp ${TAPSIM_CMD}
  ${PROJECT_SOURCE_DIR}/docs/developer-guide.md)
set_tests_properties(docs.match_code PROPERTIES LABELS docs)

# The developer's guide's reference: made from the headers, and exactly the
# routines that libtap, the link stubs and the support library define.
if(TAP_BUILD STREQUAL "host" AND NOT TAP_FUZZ)
  add_test(NAME docs.reference COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/docs/check_reference.py
    ${PROJECT_SOURCE_DIR} ${CMAKE_NM} $<TARGET_FILE:tap> ${STUB_DIR} $<TARGET_FILE:tap_support>
    $<TARGET_OBJECTS:tap_frame> COMMAND_EXPAND_LISTS)
  set_tests_properties(docs.reference PROPERTIES LABELS docs)
endif()

# The layers' fences. No source includes through a parent folder, in any
# form (and every planted form is seen); each layer's include path finds its
# faces and nothing else; each layer's archive needs of the others only what
# it may lean on, and a call planted across a fence is seen.
add_test(NAME layers.includes COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/layers/check_includes.py
  ${PROJECT_SOURCE_DIR})
add_test(NAME layers.includes_planted
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/layers/check_includes.py --plants)
add_test(NAME layers.faces COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/layers/check_faces.py
  ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
set(LAYER_ARCHIVES observe=$<TARGET_FILE:receiver_observe> core=$<TARGET_FILE:receiver_core>
  model=$<TARGET_FILE:receiver_firmware> front=$<TARGET_FILE:tapsim_front>)
if(TARGET quorvel_log)
  list(APPEND LAYER_ARCHIVES report=$<TARGET_FILE:quorvel_log>)
endif()
add_test(NAME layers.links COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/layers/check_links.py
  ${CMAKE_NM} ${LAYER_ARCHIVES})
add_library(layers_planted_call OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/layers/planted_call.cpp)
add_test(NAME layers.links_planted COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/layers/check_links.py
  ${CMAKE_NM} ${LAYER_ARCHIVES} --plant model $<TARGET_OBJECTS:layers_planted_call>)
set_tests_properties(layers.links_planted PROPERTIES
  PASS_REGULAR_EXPRESSION "model needs tapsim::without_tap_suffix[^\n]*, which core defines")
set_tests_properties(layers.includes layers.includes_planted layers.faces layers.links
  layers.links_planted PROPERTIES LABELS layers)

# The owner's health report, on logs that scenario runs write, damaged ones
# and wrong arguments; host builds only, where quorvel-report is built.
if(TAP_BUILD STREQUAL "host" AND NOT TAP_FUZZ)
  file(GLOB REPORT_SCENARIOS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/report/*.scn)
  add_test(NAME report.counts COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/report/check_report.py
    ${TAPSIM_CMD} ${BIN_DIR}/quorvel-report ${CMAKE_BINARY_DIR}/report-counts
    ${REPORT_SCENARIOS} ${PROJECT_SOURCE_DIR}/scenarios/demo.scn)
  add_test(NAME report.damage COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/report/check_damage.py
    ${TAPSIM_CMD} ${BIN_DIR}/quorvel-report ${CMAKE_BINARY_DIR}/report-damage
    ${PROJECT_SOURCE_DIR}/scenarios/demo.scn)
  add_test(NAME report.clock COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/report/check_clock.py
    ${TAPSIM_CMD} ${BIN_DIR}/quorvel-report ${CMAKE_BINARY_DIR}/report-clock
    ${PROJECT_SOURCE_DIR}/scenarios/demo.scn)
  add_test(NAME report.months COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/report/check_months.py
    ${TAPSIM_CMD} ${BIN_DIR}/quorvel-report ${CMAKE_BINARY_DIR}/report-months
    ${PROJECT_SOURCE_DIR}/scenarios/demo.scn ${CMAKE_CURRENT_SOURCE_DIR}/report/rain_fade_both.scn)
  # memory is measured only where no sanitizer adds its own
  if(TAP_SANITIZE)
    set(REPORT_MEMORY)
  else()
    set(REPORT_MEMORY --memory)
  endif()
  add_test(NAME report.long COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/report/check_long.py
    ${BIN_DIR}/quorvel-report ${CMAKE_BINARY_DIR}/report-long ${REPORT_MEMORY})
  set_tests_properties(report.counts report.damage report.clock report.months report.long PROPERTIES
    LABELS report TIMEOUT 600)
  # The report page in a real browser gives quorvel-report's reports.
  if(NOT TAP_SANITIZE)
    add_test(NAME report.page COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/page/check_page.py
      --source ${PROJECT_SOURCE_DIR} --bin ${BIN_DIR} --page ${CMAKE_BINARY_DIR}/page/quorvel-report.html
      --work ${CMAKE_BINARY_DIR}/report-page ${REPORT_SCENARIOS} ${PROJECT_SOURCE_DIR}/scenarios/demo.scn)
    set_tests_properties(report.page PROPERTIES LABELS report TIMEOUT 600)
  endif()
endif()

# The delivered files as the receiver's loader sees them.
set(ELF_SANITIZED)
if(TAP_SANITIZE)
  set(ELF_SANITIZED --sanitized)
endif()
foreach(p Quorvel TestQuorvel_TAPCOM)
  add_test(NAME elf.${p} COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/elf/check_tap.py
    --readelf ${CMAKE_READELF} --build ${TAP_BUILD} --stubs ${STUB_DIR} --libtap ${BIN_DIR}/libtap.so
    ${ELF_SANITIZED} ${BIN_DIR}/${p}.tap)
  set_tests_properties(elf.${p} PROPERTIES LABELS elf)
endforeach()

# The target build's plug-ins, which the host's unit tests read as files too
# (the presets name the target build's folder); empty: those tests are skipped.
set(TAP_TARGET_BIN_DIR "" CACHE PATH "the bin folder of a target build")
if(TAP_BUILD STREQUAL "host")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  # GoogleTest from its sources (Debian's googletest: <prefix>/src/googletest),
  # built with this build's compiler: the system's libraries are of another.
  find_path(GOOGLETEST_SOURCE_DIR NAMES googletest/include/gtest/gtest.h
    PATHS ${CMAKE_SYSTEM_PREFIX_PATH} PATH_SUFFIXES src/googletest NO_CMAKE_FIND_ROOT_PATH
    DOC "GoogleTest's sources")
  if(NOT GOOGLETEST_SOURCE_DIR)
    message(FATAL_ERROR "no GoogleTest sources (the googletest package); set GOOGLETEST_SOURCE_DIR")
  endif()
  add_subdirectory(${GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  file(GLOB UNIT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/unit/*.cpp)
  add_executable(unit_tests ${UNIT_SOURCES})
  target_compile_definitions(unit_tests PRIVATE TAPSIM_BIN_DIR="${BIN_DIR}"
    TAPSIM_FIXTURE_DIR="${FIXTURE_DIR}"
    TAPSIM_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TARGET_BIN_DIR="${TAP_TARGET_BIN_DIR}")
  # the tests look behind the core's face, at its rows and the model's state
  target_link_libraries(unit_tests PRIVATE GTest::gtest_main receiver_model_face)
  link_receiver(unit_tests)
  add_dependencies(unit_tests TapProbe Quorvel TestQuorvel_TAPCOM CrashInEvent)
  include(GoogleTest)
  gtest_discover_tests(unit_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit TIMEOUT 300)
  # The core with a firmware model of the test's own instead of the program's.
  add_executable(core_tests ${CMAKE_CURRENT_SOURCE_DIR}/core/fake_model_test.cpp)
  target_link_libraries(core_tests PRIVATE GTest::gtest_main receiver_core receiver_model_face)
  gtest_discover_tests(core_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit TIMEOUT 300)
endif()

# Cost figures: the floor plug-in and the measuring programs (make bench).
include(${CMAKE_CURRENT_SOURCE_DIR}/bench/bench.cmake)

# libFuzzer targets, built only by the fuzz preset.
if(TAP_FUZZ)
  include(${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz.cmake)
endif()

# The mutation run's own engine on a planted tree (make mutate runs it for real).
if(TAP_BUILD STREQUAL "host" AND NOT TAP_FUZZ AND NOT TAP_SANITIZE)
  add_test(NAME mutate.self_check COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/mutate.py --self-check)
  set_tests_properties(mutate.self_check PROPERTIES LABELS mutate TIMEOUT 120)
endif()

# The soak run of days of virtual time; host builds only (qemu is too slow).
if(TAP_BUILD STREQUAL "host" AND NOT TAP_FUZZ)
  include(${CMAKE_CURRENT_SOURCE_DIR}/soak/soak.cmake)
endif()

# Fault sweeps, host builds only (the target build would run them under
# qemu). The fault scenarios fail every counted call in turn, in both modes;
# every other scenario is swept once per mode as a test of its own, so that
# they run side by side, with at most FAULT_SAMPLE calls of each kind failed
# (the first, the last, the rest drawn with FAULT_SEED). A scenario that
# cannot run has nothing to sweep; one meant to fail expectations still must
# survive every fault.
set(FAULT_SAMPLE 12 CACHE STRING "calls of each kind a scenario's fault sweep fails (0: all)")
set(FAULT_SEED 1 CACHE STRING "seed of the fault sweep's sample")
if(TAP_BUILD STREQUAL "host" AND NOT TAP_FUZZ)
  # What faults-may-keep and faults-may-report accept, and what they do not,
  # on the watchdog's firmware data image and on a plug-in that mishandles
  # failed calls on purpose.
  add_tap_plugin(FaultFixture SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/faults/fixture/FaultFixture.cpp)
  add_test(NAME faults.declarations COMMAND python3
    ${CMAKE_CURRENT_SOURCE_DIR}/faults/check_declarations.py ${TAPSIM_CMD}
    WORKING_DIRECTORY ${FIXTURE_DIR})
  set_tests_properties(faults.declarations PROPERTIES LABELS faults TIMEOUT 600)
  file(GLOB FAULT_SCENARIOS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/faults/*.scn)
  foreach(scn ${FAULT_SCENARIOS})
    get_filename_component(n ${scn} NAME_WE)
    add_test(NAME faults.${n} COMMAND ${TAPSIM_CMD} --faults --faults-mode both ${scn}
      WORKING_DIRECTORY ${FIXTURE_DIR})
    set_tests_properties(faults.${n} PROPERTIES LABELS faults TIMEOUT 900
      FAIL_REGULAR_EXPRESSION "faults injected: 0,")
  endforeach()
  foreach(scn ${SCENARIOS})
    get_filename_component(n ${scn} NAME_WE)
    file(STRINGS ${scn} exit_line REGEX "^# exit: *[0-9]")
    set(baseline)
    if(exit_line MATCHES "2")
      continue()
    elseif(exit_line MATCHES "1")
      set(baseline --faults-baseline-fails)
    endif()
    foreach(mode once from)
      add_test(NAME faults.${mode}.${n} COMMAND ${TAPSIM_CMD} --faults --faults-mode ${mode}
        --faults-sample ${FAULT_SAMPLE} --faults-seed ${FAULT_SEED} ${baseline} ${scn}
        WORKING_DIRECTORY ${FIXTURE_DIR})
      set_tests_properties(faults.${mode}.${n} PROPERTIES LABELS faults TIMEOUT 900
        FAIL_REGULAR_EXPRESSION "faults injected: 0,")
    endforeach()
  endforeach()
endif()

# The scenario suite under memcheck, in the uninstrumented host build.
if(TAP_BUILD STREQUAL "host" AND NOT TAP_SANITIZE)
  find_program(VALGRIND valgrind)
  if(VALGRIND)
    foreach(scn ${SCENARIOS})
      get_filename_component(n ${scn} NAME_WE)
      # A scenario that must end with status 1 would hide memcheck's status,
      # so any memcheck report in the output fails the test as well.
      add_test(NAME memcheck.${n} COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/run_scenario.sh
        ${CMAKE_CURRENT_SOURCE_DIR}/memcheck_tapsim.sh ${scn} WORKING_DIRECTORY ${FIXTURE_DIR})
      set_tests_properties(memcheck.${n} PROPERTIES LABELS memcheck TIMEOUT 900
        ENVIRONMENT "TAPSIM=${TAPSIM_CMD};VALGRIND=${VALGRIND}"
        FAIL_REGULAR_EXPRESSION "==[0-9]+== ")
    endforeach()
  endif()
endif()

# The tree is written as .clang-format says, checked once, in the plain host build.
if(TAP_BUILD STREQUAL "host" AND NOT TAP_SANITIZE AND NOT TAP_FUZZ)
  find_program(CLANG_FORMAT NAMES clang-format-14 clang-format REQUIRED)
  add_test(NAME format.tree COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/format/check_format.sh
    ${CLANG_FORMAT} ${PROJECT_SOURCE_DIR})
  set_tests_properties(format.tree PROPERTIES LABELS format)
endif()

# How fast the log grows with Debug=1, as the owner's guide gives it; the
# figures come from simulated time, so they are the same on every machine.
if(TAP_BUILD STREQUAL "host" AND NOT TAP_SANITIZE AND NOT TAP_FUZZ)
  add_test(NAME docs.log_growth COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/docs/log_growth.py
    ${TAPSIM_CMD} ${PROJECT_SOURCE_DIR}/docs/receiver-guide.md)
  set_tests_properties(docs.log_growth PROPERTIES LABELS docs TIMEOUT 300)
endif()
