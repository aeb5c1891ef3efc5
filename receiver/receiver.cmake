# The story and the picture of an event stream, without the receiver:
# quorvel-report draws a watchdog log through the same timeline.
add_library(receiver_pictures STATIC core/events.cpp core/calendar.cpp
  tapsim/story.cpp tapsim/quorvel_story.cpp tapsim/timeline.cpp tapsim/text.cpp)
target_include_directories(receiver_pictures PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(receiver_pictures PUBLIC tap_program_options)

# The receiver as a library: tapsim and the unit tests drive the same code.
# The layers: the firmware model, the receiver core, and of the tapsim front
# end what the tests drive too (the scenario language, the fault sweep).
add_library(receiver_core STATIC
  firmware/tap_routines.cpp firmware/symbols.cpp firmware/libc.cpp firmware/remote_keys.cpp
  core/receiver.cpp core/temp_dirs.cpp core/plugin_guard.cpp core/plugin_file.cpp
  tapsim/scenario.cpp tapsim/faults.cpp)
target_include_directories(receiver_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(receiver_core PUBLIC tap_program_options receiver_pictures)
target_link_libraries(receiver_core PUBLIC ${CMAKE_DL_LIBS})
target_link_options(receiver_core INTERFACE -rdynamic)
# The plug-ins' lookups in the firmware image reach the receiver's dlsym. The
# fuzz build links clang's sanitizer run-time into the executable itself, whose
# start-up would call that dlsym before its memory is set up: there the
# lookups go straight to the C library and are not counted.
if(TAP_FUZZ)
  target_compile_definitions(receiver_core PRIVATE TAPSIM_LOOKUPS_UNSEEN)
  # The firmware model and the receiver's bookkeeping are what the fuzz
  # targets stand on, not what they explore: without coverage of their own
  # they cost every input less and do not lead the fuzzer into the
  # receiver's paths. The scenario language and the fault sweep keep theirs.
  set_source_files_properties(firmware/tap_routines.cpp firmware/symbols.cpp firmware/libc.cpp
    core/receiver.cpp core/temp_dirs.cpp core/plugin_guard.cpp core/plugin_file.cpp
    TARGET_DIRECTORY receiver_core PROPERTIES COMPILE_OPTIONS
    "-fno-sanitize-coverage=inline-8bit-counters,indirect-calls,trace-cmp,pc-table")
else()
  target_link_options(receiver_core INTERFACE
    -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/firmware/loader.map)
endif()

# Whole archive: the firmware symbols and the loader entry points must be in
# every executable, though nothing in it refers to them.
function(link_receiver target)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,receiver_core>")
  get_property(fw_libs GLOBAL PROPERTY FIRMWARE_SYMBOL_LIBS)
  add_dependencies(${target} tap shim_dl shim_c ${fw_libs})
endfunction()

add_executable(tapsim tapsim/tapsim_main.cpp tapsim/trace.cpp)
link_receiver(tapsim)
target_compile_definitions(tapsim PRIVATE TAPSIM_VERSION="${PROJECT_VERSION}"
  TAPSIM_BUILD="${TAP_BUILD}")

