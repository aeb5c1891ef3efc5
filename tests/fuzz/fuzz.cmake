# libFuzzer targets (fuzz build only): each links the receiver and drives the
# real plug-in files, which this build instruments for coverage too.
add_tap_plugin(FuzzProbe SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/probe/TapProbe.cpp
  LIBS "$<LINK_LIBRARY:WHOLE_ARCHIVE,tap_support_visible>")

set(FUZZ_TARGETS ini fileinfo fwdat startup tapcom scenario)
foreach(t ${FUZZ_TARGETS})
  add_executable(fuzz_${t} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_${t}.cpp)
  target_compile_definitions(fuzz_${t} PRIVATE TAPSIM_BIN_DIR="${BIN_DIR}"
    TAPSIM_FIXTURE_DIR="${FIXTURE_DIR}")
  target_link_options(fuzz_${t} PRIVATE -fsanitize=fuzzer)
  link_receiver(fuzz_${t})
  target_link_libraries(fuzz_${t} PRIVATE receiver_model_face)
  # link_receiver waits for the firmware-object libraries, loaded at run time
  add_dependencies(fuzz_${t} Quorvel FuzzProbe)
endforeach()
add_custom_target(fuzz_all)
foreach(t ${FUZZ_TARGETS})
  add_dependencies(fuzz_all fuzz_${t})
endforeach()

# The log reader of quorvel-report needs no receiver.
add_executable(fuzz_report ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_report.cpp)
target_link_libraries(fuzz_report PRIVATE quorvel_log)
target_link_options(fuzz_report PRIVATE -fsanitize=fuzzer)
add_dependencies(fuzz_all fuzz_report)
