# add_tap_plugin(NAME SOURCES... [LIBS libs...]): a plug-in as the receiver loads
# it: NAME.tap in the bin folder (TAP_PLUGIN_DIR if set; in a project of its own:
# its build folder), needing exactly /tapapi/TMS/libtap.so,
# libdl.so.0 and libc.so.0, nothing imported that those three do not give.
function(add_tap_plugin name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${P_SOURCES} $<TARGET_OBJECTS:tap_frame>)
  if(TAP_FUZZ)
    target_sources(${name} PRIVATE ${QUORVEL_SOURCE_DIR}/tests/fuzz/plugin_counters.cpp)
  endif()
  target_link_libraries(${name} PRIVATE tap_plugin_options)
  # the platform/ and tap_support/ faces and nothing else of the tree, not
  # even what the folder that builds it offers its other targets: a plug-in
  # that includes a receiver header does not build
  set_property(TARGET ${name} PROPERTY INCLUDE_DIRECTORIES "")
  target_include_directories(${name} PRIVATE ${TAP_PLUGIN_FACES})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".tap" LINKER_LANGUAGE CXX
    SKIP_BUILD_RPATH ON)
  # TAP_PLUGIN_DIR: a folder of their own for plug-ins that are not delivered
  # (the tests' fixtures), away from the built ones beside tapsim
  if(TAP_PLUGIN_DIR)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${TAP_PLUGIN_DIR})
    # a build folder of before this folder holds an old copy where load looks
    if(BIN_DIR)
      file(REMOVE ${BIN_DIR}/${name}.tap ${BIN_DIR}/${name}.tap.debug)
    endif()
  elseif(BIN_DIR)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${BIN_DIR})
  endif()
  set(undefined -Wl,--no-undefined)
  if(TAP_SANITIZE)
    # the sanitizer run-time comes from the receiver process at load time
    set(undefined -Wl,--allow-shlib-undefined)
  endif()
  # Every plug-in image carries the six metadata sections, each with its
  # exported object: a plug-in without its TAP_METADATA line does not link.
  foreach(object __tap_Header__ __tap_ud__ __tap_program_name__ __tap_author_name__
      __tap_description__ __tap_etc_str__)
    target_link_options(${name} PRIVATE -Wl,--require-defined=${object})
  endforeach()
  target_link_options(${name} PRIVATE -nostdlib -Wl,-Bsymbolic
    -Wl,--hash-style=sysv -Wl,-z,noseparate-code -Wl,--no-as-needed
    -Wl,--gc-sections -Wl,-init,_init ${undefined}
    -Wl,-T,${QUORVEL_SOURCE_DIR}/cmake/tap_sections.ld)
  # The receiver gets stripped files; the debug form keeps every symbol. A
  # stripped file keeps its unstripped copy NAME.tap.debug beside it, made by
  # the same link (the same build ID), where tapsim reads the source line of
  # a finding and gdb or addr2line the plug-in's symbols.
  if(TAP_BUILD STREQUAL "target" AND NOT TAP_DEBUG_FORM)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${name}> $<TARGET_FILE:${name}>.debug
      COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE:${name}>
      VERBATIM)
  endif()
  target_link_libraries(${name} PRIVATE ${P_LIBS} tap stub_dl stub_c gcc)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS
    ${QUORVEL_SOURCE_DIR}/cmake/tap_sections.ld)
endfunction()
