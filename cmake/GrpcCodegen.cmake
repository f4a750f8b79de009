# rp_grpc_codegen(<out_var>): generates the C++ gRPC library's message and stub
# code for the schema into this directory's build tree (for the reference
# service and the comparison client; cli never uses it). Sets <out_var> to
# the generated sources and <out_var>_DIR to their include root.
function(rp_grpc_codegen out_var)
  find_program(PROTOC protoc REQUIRED)
  find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/gen)
  set(schema ${PROJECT_SOURCE_DIR}/api/reedparlor/v1/gamemanager.proto)
  set(srcs ${gen}/api/reedparlor/v1/gamemanager.pb.cc ${gen}/api/reedparlor/v1/gamemanager.grpc.pb.cc)
  add_custom_command(
    OUTPUT ${srcs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
    COMMAND ${PROTOC} -I${PROJECT_SOURCE_DIR} --cpp_out=${gen} --grpc_out=${gen}
            --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN} ${schema}
    DEPENDS ${schema}
    COMMENT "Generating the C++ gRPC library's code for the schema")
  set(${out_var} ${srcs} PARENT_SCOPE)
  set(${out_var}_DIR ${gen} PARENT_SCOPE)
endfunction()

# rp_peer_library(<name> PROTOS a.proto ... IMPORT_DIR dir [GRPC]
#                 [RENAME from to]): a static library of libprotobuf's message
# code (and, with GRPC, the C++ gRPC library's stubs) for the given files,
# for the independent peers of tests, fuzzers and benchmarks. RENAME rewrites
# the package prefix `from` to `to` in copies of the files placed under
# <to>/, so that the peer's classes and headers never meet those that
# protoc-gen-reedrpc makes of the same schema in one program.
function(rp_peer_library name)
  cmake_parse_arguments(ARG "GRPC" "IMPORT_DIR" "PROTOS;RENAME" ${ARGN})
  find_program(PROTOC protoc REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(RP_PEER_PB REQUIRED IMPORTED_TARGET protobuf)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${name}_gen)
  set(root ${ARG_IMPORT_DIR})
  set(rels "")
  set(deps "")
  foreach(proto IN LISTS ARG_PROTOS)
    file(RELATIVE_PATH rel ${ARG_IMPORT_DIR} ${proto})
    list(APPEND deps ${proto})
    if(ARG_RENAME)
      list(GET ARG_RENAME 0 from)
      list(GET ARG_RENAME 1 to)
      string(REPLACE "." "/" to_dir "${to}")
      set(copy ${gen}/src/${to_dir}/${rel})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${proto})
      file(READ ${proto} text)
      string(REPLACE "package ${from}" "package ${to}.${from}" text "${text}")
      string(REPLACE " ${from}." " ${to}.${from}." text "${text}")
      string(REPLACE "(${from}." "(${to}.${from}." text "${text}")
      string(REGEX REPLACE "import \"([^g][^\"]*)\"" "import \"${to_dir}/\\1\"" text "${text}")
      file(WRITE ${copy}.in "${text}")
      configure_file(${copy}.in ${copy} COPYONLY)
      set(rel ${to_dir}/${rel})
      set(root ${gen}/src)
    endif()
    list(APPEND rels ${rel})
  endforeach()
  set(srcs "")
  set(outs "")
  foreach(rel IN LISTS rels)
    string(REGEX REPLACE "\\.proto$" "" base "${rel}")
    list(APPEND srcs ${gen}/${base}.pb.cc)
    list(APPEND outs ${gen}/${base}.pb.cc ${gen}/${base}.pb.h)
    if(ARG_GRPC)
      list(APPEND srcs ${gen}/${base}.grpc.pb.cc)
      list(APPEND outs ${gen}/${base}.grpc.pb.cc ${gen}/${base}.grpc.pb.h)
    endif()
  endforeach()
  set(extra "")
  if(ARG_GRPC)
    find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
    set(extra --grpc_out=${gen} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
  endif()
  add_custom_command(
    OUTPUT ${outs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
    COMMAND ${PROTOC} -I${root} --cpp_out=${gen} ${extra} ${rels}
    WORKING_DIRECTORY ${root}
    DEPENDS ${deps}
    COMMENT "Generating the peer's code for ${name}")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${gen})
  target_link_libraries(${name} PUBLIC PkgConfig::RP_PEER_PB)
  if(ARG_GRPC)
    pkg_check_modules(RP_PEER_GRPC REQUIRED IMPORTED_TARGET grpc++)
    target_link_libraries(${name} PUBLIC PkgConfig::RP_PEER_GRPC)
  endif()
endfunction()
