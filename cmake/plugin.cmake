# add_tap_plugin(NAME SOURCES... [LIBS libs...]): a plug-in as the receiver loads
# it: NAME.tap in the bin folder (TAP_PLUGIN_DIR if set; in a project of its own:
# its build folder), needing exactly /tapapi/TMS/libtap.so,
# libdl.so.0 and libc.so.0, nothing imported that those three do not give.
function(add_tap_plugin name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${P_SOURCES} $<TARGET_OBJECTS:tap_frame>)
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
      file(REMOVE ${BIN_DIR}/${name}.tap)
    endif()
  elseif(BIN_DIR)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${BIN_DIR})
  endif()
  set(undefined -Wl,--no-undefined)
  if(TAP_SANITIZE)
    # the sanitizer run-time comes from the receiver process at load time
    set(undefined -Wl,--allow-shlib-undefined)
  endif()
  target_link_options(${name} PRIVATE -nostdlib -Wl,-Bsymbolic
    -Wl,--hash-style=sysv -Wl,-z,noseparate-code -Wl,--no-as-needed
    -Wl,--gc-sections -Wl,-init,_init ${undefined}
    -Wl,-T,${QUORVEL_SOURCE_DIR}/cmake/tap_sections.ld)
  # The receiver gets stripped files; the debug form keeps every symbol.
  if(TAP_BUILD STREQUAL "target" AND NOT TAP_DEBUG_FORM)
    target_link_options(${name} PRIVATE -Wl,-s)
  endif()
  target_link_libraries(${name} PRIVATE ${P_LIBS} tap stub_dl stub_c gcc)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS
    ${QUORVEL_SOURCE_DIR}/cmake/tap_sections.ld)
endfunction()
