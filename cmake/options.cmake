# The project's compile and link options, each given once, as interface
# targets that a target links to take them on. The processor (-march) comes
# from the toolchain file and the optimisation from the preset's build type,
# so neither is repeated here.

option(TAP_SANITIZE "AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TAP_DEBUG_FORM "Plug-ins with their symbols and debug information, for gdb" OFF)

# Every target of ours: all warnings, and a warning fails the build. Unused
# parameters are not warned about: event handlers and TAP routines keep the
# firmware's signatures whether they read every argument or not. A plug-in
# project of a developer's own gets the warnings but decides itself whether
# they fail its build (CMAKE_COMPILE_WARNING_AS_ERROR): a newer compiler's
# new warning must not break a build that worked.
if(NOT DEFINED TAP_WARNINGS_AS_ERRORS)
  set(TAP_WARNINGS_AS_ERRORS ON)
endif()
add_library(tap_warnings INTERFACE)
target_compile_options(tap_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter
  $<$<BOOL:${TAP_WARNINGS_AS_ERRORS}>:-Werror>)
# Clang compiles only the fuzz build; the GCC attributes it does not know
# (noipa) are checked by the GCC builds.
target_compile_options(tap_warnings INTERFACE $<$<CXX_COMPILER_ID:Clang>:-Wno-unknown-attributes>)

# The sanitizers' instrumentation. Plug-ins take only this part: their
# run-time comes from the receiver process that loads them.
set(TAP_SANITIZE_FLAGS)
if(TAP_SANITIZE)
  set(TAP_SANITIZE_FLAGS
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
endif()
add_library(tap_sanitize INTERFACE)
target_compile_options(tap_sanitize INTERFACE ${TAP_SANITIZE_FLAGS})
# Clang's function sanitizer needs the C++ run-time's type info, which a
# plug-in does not have; it must follow the flags it takes back.
add_library(tap_plugin_sanitize INTERFACE)
if(TAP_SANITIZE)
  target_compile_options(tap_plugin_sanitize INTERFACE ${TAP_SANITIZE_FLAGS}
    $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)
endif()

# Programs of the PC side (the receiver, tapsim, the tests and measuring
# programs): warnings, sanitizers and their run-time.
add_library(tap_program_options INTERFACE)
target_link_libraries(tap_program_options INTERFACE tap_warnings tap_sanitize)
if(TAP_SANITIZE)
  target_link_options(tap_program_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# Everything a plug-in is compiled with: no C++ run-time, no hidden imports,
# position-independent code in the plug-in and in the archive it links.
add_library(tap_plugin_options INTERFACE)
target_link_libraries(tap_plugin_options INTERFACE tap_warnings tap_plugin_sanitize)
target_compile_options(tap_plugin_options INTERFACE
  -fvisibility=hidden -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-common -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=0
  -ffunction-sections -fdata-sections)
set_target_properties(tap_plugin_options PROPERTIES INTERFACE_POSITION_INDEPENDENT_CODE ON)
