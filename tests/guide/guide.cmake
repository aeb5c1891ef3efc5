# The guides' examples as the guides show them: extracted when the build is
# configured (again whenever a guide changes), the client plug-in built with
# the guide's own CMake lines in every build, the scenarios run by tapsim, and
# the debugging sessions run in gdb's batch mode.
set(GUIDES ${PROJECT_SOURCE_DIR}/docs/developer-guide.md ${PROJECT_SOURCE_DIR}/docs/receiver-guide.md)
set(GUIDE_DIR ${CMAKE_BINARY_DIR}/guide)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${GUIDES}
  ${CMAKE_CURRENT_LIST_DIR}/extract.py)
execute_process(COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/extract.py ${GUIDE_DIR} ${GUIDES}
  RESULT_VARIABLE extracted OUTPUT_QUIET)
if(NOT extracted EQUAL 0)
  message(FATAL_ERROR "the examples of the guides could not be extracted")
endif()

# The client plug-in is a project of its own, built as the guide says from a
# copy outside the tree, in both builds, with its scenario run there.
if(TAP_BUILD STREQUAL "host" AND NOT TAP_SANITIZE AND NOT TAP_FUZZ)
  add_test(NAME guide.own_project COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/own_project.py
    ${PROJECT_SOURCE_DIR} ${GUIDE_DIR}/developer-guide)
  set_tests_properties(guide.own_project PROPERTIES LABELS docs TIMEOUT 600 SKIP_RETURN_CODE 77)
endif()

file(GLOB GUIDE_SCENARIOS ${GUIDE_DIR}/*/*.scn)
# the own project's scenarios run there, with its plug-in
list(FILTER GUIDE_SCENARIOS EXCLUDE REGEX "/developer-guide/(blue|crash)\\.scn$")
foreach(scn ${GUIDE_SCENARIOS})
  get_filename_component(n ${scn} NAME_WE)
  add_test(NAME guide.${n} COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/run_scenario.sh ${TAPSIM_CMD} ${scn})
  set_tests_properties(guide.${n} PROPERTIES LABELS docs TIMEOUT 300)
endforeach()

# The debugging examples: on the PC in the plain host build, on the MIPS
# processor in the debug form of the target build.
if(TAP_BUILD STREQUAL "host" AND NOT TAP_SANITIZE AND NOT TAP_FUZZ)
  find_program(GDB gdb REQUIRED)
  add_test(NAME guide.gdb_host COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/run_gdb.py host
    ${GDB} ${PROJECT_SOURCE_DIR} ${GUIDE_DIR}/developer-guide ${BIN_DIR})
  set_tests_properties(guide.gdb_host PROPERTIES LABELS "docs;gdb" TIMEOUT 300)
elseif(TAP_DEBUG_FORM)
  find_program(GDB_MULTIARCH gdb-multiarch REQUIRED)
  add_test(NAME guide.gdb_target COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/run_gdb.py target
    ${GDB_MULTIARCH} ${PROJECT_SOURCE_DIR} ${GUIDE_DIR}/developer-guide ${BIN_DIR})
  set_tests_properties(guide.gdb_target PROPERTIES LABELS "docs;gdb" TIMEOUT 300)
endif()
