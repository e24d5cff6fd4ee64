# agent_package(<target>): makes <target> the library of the package whose
# folder is the current one under src/ (src/agent/qmp: headers included as
# "agent/qmp/...").
#
# Every header lives under src/, but no target gets src/ as an include folder:
# each package gets a folder of its own in the build tree holding only a link
# to its package's folder. A file sees the headers of its own package and of
# the packages its target links (directly or through their PUBLIC
# dependencies), so an include of any other package fails to compile.
function(agent_package target)
  file(RELATIVE_PATH prefix ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${prefix} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${prefix} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
