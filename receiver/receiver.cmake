# The receiver as a library: tapsim and the unit tests drive the same code.
# The story and the picture of an event stream, without the receiver: quorvel-report
# draws a watchdog log through the same timeline.
add_library(receiver_pictures STATIC events.cpp calendar.cpp story.cpp quorvel_story.cpp timeline.cpp)
target_include_directories(receiver_pictures PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(receiver_pictures PRIVATE -Wall -Wextra ${SAN_FLAGS})

add_library(receiver_core STATIC receiver.cpp firmware.cpp scenario.cpp faults.cpp)
target_include_directories(receiver_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(receiver_core PUBLIC receiver_pictures)
target_compile_options(receiver_core PRIVATE -Wall -Wextra -Wno-unused-parameter ${SAN_FLAGS})
target_link_libraries(receiver_core PUBLIC ${CMAKE_DL_LIBS})
target_link_options(receiver_core INTERFACE -rdynamic ${SAN_FLAGS})

# Whole archive: the firmware symbols and the loader entry points must be in
# every executable, though nothing in it refers to them.
function(link_receiver target)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,receiver_core>")
  target_link_options(${target} PRIVATE -rdynamic ${SAN_FLAGS})
  get_property(fw_libs GLOBAL PROPERTY FIRMWARE_SYMBOL_LIBS)
  add_dependencies(${target} tap shim_dl shim_c ${fw_libs})
endfunction()

add_executable(tapsim tapsim_main.cpp trace.cpp)
target_compile_options(tapsim PRIVATE -Wall -Wextra ${SAN_FLAGS})
link_receiver(tapsim)

if(TAP_BUILD STREQUAL "target")
  file(MAKE_DIRECTORY ${BIN_DIR} ${CMAKE_BINARY_DIR}/tmp)
  file(WRITE ${CMAKE_BINARY_DIR}/tapsim-qemu.in
"#!/bin/sh\n# The MIPS tapsim under qemu, with the same arguments.\nhere=\$(cd \"\$(dirname \"\$0\")\" && pwd)\nexec qemu-mipsel -L /usr/mipsel-linux-gnu \"\$here/tapsim\" \"\$@\"\n")
  file(COPY ${CMAKE_BINARY_DIR}/tapsim-qemu.in DESTINATION ${CMAKE_BINARY_DIR}/tmp)
  file(RENAME ${CMAKE_BINARY_DIR}/tmp/tapsim-qemu.in ${BIN_DIR}/tapsim-qemu)
  file(CHMOD ${BIN_DIR}/tapsim-qemu PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
