# tap_face(VAR NAME DIR): the headers of DIR offered as NAME/x.h in a folder of
# the build tree (faces/NAME/NAME/x.h, one link per header), so that a
# layer's include path holds that face and nothing else of the tree. Each
# header is linked alone, not the folder: `NAME/../` then leads to the face's
# own folder of the build tree, never to a sibling folder of the sources.
function(tap_face var name dir)
  set(face ${CMAKE_BINARY_DIR}/faces/${name})
  file(REMOVE_RECURSE ${face})
  file(MAKE_DIRECTORY ${face}/${name})
  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*.h)
  if(NOT headers)
    message(FATAL_ERROR "no headers in ${dir} for the face ${name}/")
  endif()
  foreach(h ${headers})
    file(CREATE_LINK ${dir}/${h} ${face}/${name}/${h} SYMBOLIC)
  endforeach()
  set(${var} ${face} PARENT_SCOPE)
endfunction()

# The plug-ins' facade as the receiver's layers and the plug-ins see it.
tap_face(TAP_PLATFORM_FACE platform ${PROJECT_SOURCE_DIR}/platform)
add_library(tap_platform INTERFACE)
target_include_directories(tap_platform INTERFACE ${TAP_PLATFORM_FACE})
# The support library's headers, as the plug-ins include them.
tap_face(TAP_SUPPORT_FACE tap_support ${PROJECT_SOURCE_DIR}/tap_support)
# What a plug-in's sources see (cmake/plugin.cmake): these two faces only.
set(TAP_PLUGIN_FACES ${TAP_PLATFORM_FACE} ${TAP_SUPPORT_FACE})
# The owner's report as its page sees it.
tap_face(TAP_REPORT_FACE report ${PROJECT_SOURCE_DIR}/report)
