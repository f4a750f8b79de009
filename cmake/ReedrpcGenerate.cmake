# reedrpc_generate(<target> PROTOS a.proto ... [IMPORT_DIRS dir ...]
#                  [OPTIONS namespace=...] [OUT_DIR dir]
#                  [RUNTIME target ...])
#
# Generates reedrpc message and client code for the .proto files at build
# time and adds it to the existing <target>: the sources, the output folder
# as a public include directory, and the runtime (reedrpc::reedrpc unless
# RUNTIME names other targets). A file's generated headers are included by
# its path below the import directory that holds it: a/b.proto gives
# "a/b.pb.h" and "a/b_grpc.pb.h". IMPORT_DIRS defaults to the current
# source directory; protoc adds its own folder of Google's well-known types.
function(reedrpc_generate target)
  cmake_parse_arguments(ARG "" "OUT_DIR" "PROTOS;IMPORT_DIRS;OPTIONS;RUNTIME" ${ARGN})
  if(NOT ARG_PROTOS)
    message(FATAL_ERROR "reedrpc_generate(${target}): no PROTOS given")
  endif()
  if(NOT ARG_IMPORT_DIRS)
    set(ARG_IMPORT_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(NOT ARG_OUT_DIR)
    set(ARG_OUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/${target}_reedrpc)
  endif()
  if(NOT DEFINED ARG_RUNTIME)
    set(ARG_RUNTIME reedrpc::reedrpc)
  endif()
  find_program(REEDRPC_PROTOC protoc REQUIRED)

  set(includes "")
  set(roots "")
  foreach(dir IN LISTS ARG_IMPORT_DIRS)
    get_filename_component(dir "${dir}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND includes "-I${dir}")
    list(APPEND roots "${dir}")
  endforeach()
  list(JOIN ARG_OPTIONS "," params)
  set(opt "")
  if(params)
    set(opt "--reedrpc_opt=${params}")
  endif()

  set(plugin $<TARGET_FILE:reedrpc::protoc-gen-reedrpc>)
  set(sources "")
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(abs "${proto}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set(rel "")
    foreach(root IN LISTS roots)
      file(RELATIVE_PATH candidate "${root}" "${abs}")
      if(NOT candidate MATCHES "^\\.\\./")
        set(rel "${candidate}")
        break()
      endif()
    endforeach()
    if(rel STREQUAL "")
      message(FATAL_ERROR "reedrpc_generate(${target}): ${proto} is in none of the IMPORT_DIRS")
    endif()
    string(REGEX REPLACE "\\.proto$" "" base "${rel}")
    if(base MATCHES "^google/protobuf/")
      set(base "reedrpc/wellknown/${base}")
    endif()
    set(outs ${ARG_OUT_DIR}/${base}.pb.h ${ARG_OUT_DIR}/${base}.pb.cc
             ${ARG_OUT_DIR}/${base}_grpc.pb.h ${ARG_OUT_DIR}/${base}_grpc.pb.cc)
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_OUT_DIR}
      COMMAND ${REEDRPC_PROTOC} ${includes} --plugin=protoc-gen-reedrpc=${plugin}
              --reedrpc_out=${ARG_OUT_DIR} ${opt} ${abs}
      DEPENDS ${abs} reedrpc::protoc-gen-reedrpc
      COMMENT "Generating reedrpc code for ${rel}"
      VERBATIM)
    list(APPEND sources ${ARG_OUT_DIR}/${base}.pb.cc ${ARG_OUT_DIR}/${base}_grpc.pb.cc)
  endforeach()

  target_sources(${target} PRIVATE ${sources})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${ARG_OUT_DIR}>)
  target_link_libraries(${target} PUBLIC ${ARG_RUNTIME})
endfunction()
