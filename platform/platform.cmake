# The plug-ins' facade as the receiver's layers see it: the folder platform/
# and nothing else of the tree. A layer's include path holds only the faces it
# may lean on, so the build tree offers platform/ under a folder of its own.
set(TAP_PLATFORM_FACE ${CMAKE_BINARY_DIR}/faces/platform)
file(MAKE_DIRECTORY ${TAP_PLATFORM_FACE})
file(CREATE_LINK ${CMAKE_CURRENT_LIST_DIR} ${TAP_PLATFORM_FACE}/platform SYMBOLIC)
add_library(tap_platform INTERFACE)
target_include_directories(tap_platform INTERFACE ${TAP_PLATFORM_FACE})
