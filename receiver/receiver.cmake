# The stand-in receiver in four layers, each a library whose public include
# folder holds only its face headers, so that a layer including what it may
# not lean on does not compile:
#   tapsim front end  -> core, observe
#   core              -> its firmware-model interface, observe
#   firmware model    -> the core's firmware-model interface, observe
#   observe           -> platform/ alone (quorvel-report links it without the receiver)

# The observe layer: the event types, the calendar, the story, the timeline
# and their wording; what tapsim and quorvel-report both draw with.
add_library(receiver_observe STATIC observe/events.cpp observe/calendar.cpp observe/story.cpp
  observe/quorvel_story.cpp observe/timeline.cpp observe/text.cpp)
tap_face(OBSERVE_FACE observe ${CMAKE_CURRENT_SOURCE_DIR}/observe/include/observe)
target_include_directories(receiver_observe PUBLIC ${OBSERVE_FACE})
target_link_libraries(receiver_observe PUBLIC tap_platform tap_program_options)

# What the core asks of a firmware model, and the context it hands the model.
add_library(receiver_model_face INTERFACE)
tap_face(MODEL_FACE model ${CMAKE_CURRENT_SOURCE_DIR}/core/model/include/model)
target_include_directories(receiver_model_face INTERFACE ${MODEL_FACE})
target_link_libraries(receiver_model_face INTERFACE receiver_observe)

# elfutils' libdw, which reads the plug-ins' debug information for the
# source line of a finding: Debian's package on the PC; for the MIPS tapsim
# Debian's mipsel archives, which scripts/install-deps.sh unpacks into a
# folder of their own, linked statically so that qemu needs nothing more.
add_library(tap_libdw INTERFACE)
if(TAP_BUILD STREQUAL "target")
  set(TAP_MIPSEL_ELFUTILS /opt/quorvel/mipsel-elfutils CACHE PATH
    "Debian's mipsel elfutils archives, unpacked (scripts/install-deps.sh)")
  set(lib ${TAP_MIPSEL_ELFUTILS}/usr/lib/mipsel-linux-gnu)
  if(NOT EXISTS ${lib}/libdw.a)
    message(FATAL_ERROR "no ${lib}/libdw.a: run scripts/install-deps.sh (make deps) as root")
  endif()
  target_include_directories(tap_libdw SYSTEM INTERFACE ${TAP_MIPSEL_ELFUTILS}/usr/include)
  target_link_libraries(tap_libdw INTERFACE ${lib}/libdw.a ${lib}/libelf.a ${lib}/libz.a
    ${lib}/liblzma.a ${lib}/libbz2.a)
else()
  find_library(TAP_LIBDW dw REQUIRED)
  find_library(TAP_LIBELF elf REQUIRED)
  target_link_libraries(tap_libdw INTERFACE ${TAP_LIBDW} ${TAP_LIBELF})
endif()

# The core: rows and loading, delivery, disk, clock, the fault plan.
add_library(receiver_core STATIC core/receiver.cpp core/timekeeper.cpp core/event_stream.cpp
  core/task_table.cpp core/delivery.cpp core/disk.cpp core/recorder.cpp core/fault_plan.cpp
  core/temp_dirs.cpp core/plugin_guard.cpp core/plugin_heap.cpp core/plugin_file.cpp
  core/source_line.cpp)
tap_face(CORE_FACE core ${CMAKE_CURRENT_SOURCE_DIR}/core/include/core)
target_include_directories(receiver_core PUBLIC ${CORE_FACE})
target_link_libraries(receiver_core PUBLIC receiver_observe PRIVATE receiver_model_face
  ${CMAKE_DL_LIBS} tap_libdw)
target_link_options(receiver_core INTERFACE -rdynamic)
# The receiver is no deliverable: the target build makes its plug-ins small,
# but every event under qemu runs through the core, which is built for speed.
if(TAP_BUILD STREQUAL "target" AND CMAKE_BUILD_TYPE STREQUAL "MinSizeRel")
  target_compile_options(receiver_core PRIVATE -O2)
endif()

# The firmware model: the TAP routines, the firmware objects, the plug-ins'
# C library and loader. Its face is the core's interface, which it implements.
add_library(receiver_firmware STATIC
  firmware/model.cpp firmware/tap_routines.cpp firmware/symbols.cpp firmware/libc.cpp)
target_link_libraries(receiver_firmware PRIVATE receiver_model_face receiver_observe ${CMAKE_DL_LIBS})

# The front end as the tests drive it too: the scenario language, the fault
# sweep, the trace.
add_library(tapsim_front STATIC tapsim/scenario_text.cpp tapsim/scenario_commands.cpp
  tapsim/scenario_actions.cpp tapsim/scenario_expectations.cpp tapsim/scenario.cpp
  tapsim/faults.cpp tapsim/trace.cpp tapsim/junit.cpp)
tap_face(FRONT_FACE tapsim ${CMAKE_CURRENT_SOURCE_DIR}/tapsim/include/tapsim)
target_include_directories(tapsim_front PUBLIC ${FRONT_FACE})
target_link_libraries(tapsim_front PUBLIC receiver_core receiver_observe)

# The plug-ins' lookups in the firmware image reach the receiver's dlsym. The
# fuzz build links clang's sanitizer run-time into the executable itself, whose
# start-up would call that dlsym before its memory is set up: there the
# lookups go straight to the C library and are not counted.
if(TAP_FUZZ)
  target_compile_definitions(receiver_firmware PRIVATE TAPSIM_LOOKUPS_UNSEEN)
  # The firmware model and the receiver's bookkeeping are what the fuzz
  # targets stand on, not what they explore: without coverage of their own
  # they cost every input less and do not lead the fuzzer into the
  # receiver's paths. The scenario language and the fault sweep keep theirs.
  foreach(lib receiver_firmware receiver_core)
    get_target_property(sources ${lib} SOURCES)
    set_source_files_properties(${sources} TARGET_DIRECTORY ${lib} PROPERTIES COMPILE_OPTIONS
      "-fno-sanitize-coverage=inline-8bit-counters,indirect-calls,trace-cmp,pc-table")
  endforeach()
else()
  target_link_options(receiver_firmware INTERFACE
    -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/firmware/loader.map)
endif()

# The whole receiver in a program. Whole archive: the firmware symbols and the
# loader entry points must be in every executable, though nothing in it refers
# to them, and the core finds its firmware model only at link time.
function(link_receiver target)
  target_link_libraries(${target} PRIVATE tapsim_front
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,receiver_firmware>")
  get_property(fw_libs GLOBAL PROPERTY FIRMWARE_SYMBOL_LIBS)
  add_dependencies(${target} tap shim_dl shim_c ${fw_libs})
endfunction()

add_executable(tapsim tapsim/tapsim_main.cpp)
link_receiver(tapsim)

# The mutation run's coverage build (scripts/mutate.py): the receiver's own
# code counts the lines it runs, unoptimised so that each count stays with its
# line. Nothing else in the tree is built so.
option(TAPSIM_COVERAGE "count the lines of the receiver that each suite runs (gcov)" OFF)
if(TAPSIM_COVERAGE)
  foreach(t receiver_observe receiver_core receiver_firmware tapsim_front tapsim)
    target_compile_options(${t} PRIVATE --coverage -O0)
  endforeach()
  target_link_options(receiver_observe INTERFACE --coverage)
endif()
target_compile_definitions(tapsim PRIVATE TAPSIM_VERSION="${PROJECT_VERSION}"
  TAPSIM_BUILD="${TAP_BUILD}")
