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
