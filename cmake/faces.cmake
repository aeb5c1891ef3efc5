# A folder of the tree offered to a layer under a folder of its own in the
# build tree (FACE/NAME -> DIR), so that the layer's include path holds that
# folder and nothing else of the tree: faces/platform for platform/, and
# faces/report for report/.
function(tap_face var name dir)
  set(face ${CMAKE_BINARY_DIR}/faces/${name})
  file(MAKE_DIRECTORY ${face})
  file(CREATE_LINK ${dir} ${face}/${name} SYMBOLIC)
  set(${var} ${face} PARENT_SCOPE)
endfunction()

# The plug-ins' facade as the receiver's layers see it.
tap_face(TAP_PLATFORM_FACE platform ${PROJECT_SOURCE_DIR}/platform)
add_library(tap_platform INTERFACE)
target_include_directories(tap_platform INTERFACE ${TAP_PLATFORM_FACE})
# The owner's report as its page sees it (report/ and report/page/).
tap_face(TAP_REPORT_FACE report ${PROJECT_SOURCE_DIR}/report)
