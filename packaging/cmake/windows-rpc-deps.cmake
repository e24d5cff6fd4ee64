# The plugin RPC's libraries in the Windows build: nghttp2 and protobuf's lite
# runtime, static, cross-built from Debian's sources by scripts/build-windows
# into the dependency cache, and the build machine's protoc (Debian's, the
# version the lite runtime was built from) to generate the messages.
foreach(lib nghttp2/lib/libnghttp2.a protobuf/lib/libprotobuf-lite.a)
  if(NOT EXISTS ${AGENT_WINDOWS_DEPS}/${lib})
    message(FATAL_ERROR "${AGENT_WINDOWS_DEPS}/${lib} is missing: scripts/build-windows builds it")
  endif()
endforeach()

add_library(nghttp2::nghttp2 STATIC IMPORTED)
set_target_properties(nghttp2::nghttp2 PROPERTIES
  IMPORTED_LOCATION ${AGENT_WINDOWS_DEPS}/nghttp2/lib/libnghttp2.a
  INTERFACE_INCLUDE_DIRECTORIES ${AGENT_WINDOWS_DEPS}/nghttp2/include
  # Without it the header declares the functions as imported from a DLL.
  INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)

add_library(protobuf::libprotobuf-lite STATIC IMPORTED)
set_target_properties(protobuf::libprotobuf-lite PROPERTIES
  IMPORTED_LOCATION ${AGENT_WINDOWS_DEPS}/protobuf/lib/libprotobuf-lite.a
  INTERFACE_INCLUDE_DIRECTORIES ${AGENT_WINDOWS_DEPS}/protobuf/include
  INTERFACE_LINK_LIBRARIES Threads::Threads)

# The toolchain file searches programs on the build machine only.
find_program(AGENT_HOST_PROTOC protoc REQUIRED)
add_executable(protobuf::protoc IMPORTED)
set_target_properties(protobuf::protoc PROPERTIES IMPORTED_LOCATION ${AGENT_HOST_PROTOC})
