# Installs the runtime's headers and libraries, a CMake package
# (find_package(reedrpc CONFIG)) and a pkg-config file, and cli.
include(CMakePackageConfigHelpers)

set(RP_RUNTIME_LIBS rp_channel rp_call rp_wellknown rp_transport rp_http2 rp_hpack rp_proto rp_base)
install(TARGETS reedrpc gamemanagerpb ${RP_RUNTIME_LIBS} protoc-gen-reedrpc EXPORT reedrpcTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/rpc DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h" PATTERN "*.inc" PATTERN "*_test*" EXCLUDE)
set(RP_GAME_GEN ${PROJECT_BINARY_DIR}/api/reedparlor/v1/gamemanagerpb_reedrpc/api/reedparlor/v1)
install(FILES ${RP_GAME_GEN}/gamemanager.pb.h ${RP_GAME_GEN}/gamemanager_grpc.pb.h
              ${PROJECT_SOURCE_DIR}/api/reedparlor/v1/gamemanager.proto
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/api/reedparlor/v1)
install(DIRECTORY ${RP_WELLKNOWN_HEADER_DIR} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.pb.h")

set(RP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/reedrpc)
install(EXPORT reedrpcTargets NAMESPACE reedrpc:: DESTINATION ${RP_CMAKE_DIR})
# reedrpc::tls has an export set of its own, so that only a user who wants
# TLS needs OpenSSL: the package loads it when OpenSSL 3 is found, and
# find_package(reedrpc COMPONENTS tls) requires it.
if(TARGET rp_tls)
  install(TARGETS rp_tls EXPORT reedrpcTlsTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT reedrpcTlsTargets NAMESPACE reedrpc:: DESTINATION ${RP_CMAKE_DIR})
endif()
file(WRITE ${PROJECT_BINARY_DIR}/reedrpcConfig.cmake.in [=[
@PACKAGE_INIT@
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include("${CMAKE_CURRENT_LIST_DIR}/reedrpcTargets.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/ReedrpcGenerate.cmake")
set(reedrpc_tls_FOUND FALSE)
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/reedrpcTlsTargets.cmake")
  if(tls IN_LIST reedrpc_FIND_COMPONENTS AND reedrpc_FIND_REQUIRED_tls)
    find_dependency(OpenSSL 3)
  else()
    find_package(OpenSSL 3 QUIET)
  endif()
  if(OpenSSL_FOUND)
    include("${CMAKE_CURRENT_LIST_DIR}/reedrpcTlsTargets.cmake")
    set(reedrpc_tls_FOUND TRUE)
  endif()
endif()
check_required_components(reedrpc)
]=])
configure_package_config_file(${PROJECT_BINARY_DIR}/reedrpcConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/reedrpcConfig.cmake
                              INSTALL_DESTINATION ${RP_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/reedrpcConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/reedrpcConfig.cmake
              ${PROJECT_BINARY_DIR}/reedrpcConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/ReedrpcGenerate.cmake
        DESTINATION ${RP_CMAKE_DIR})

# pkg-config: "reedrpc" is the runtime; "reedrpc-gamemanager" adds the game
# schema; "reedrpc-tls" adds TLS and OpenSSL. Libraries are listed from the
# highest layer down, for the linker.
list(TRANSFORM RP_RUNTIME_LIBS PREPEND "-l" OUTPUT_VARIABLE RP_PC_LIBS)
list(JOIN RP_PC_LIBS " " RP_PC_LIBS)
set(RP_PCS reedrpc reedrpc-gamemanager)
if(TARGET rp_tls)
  list(APPEND RP_PCS reedrpc-tls)
endif()
foreach(pc IN LISTS RP_PCS)
  if(pc STREQUAL "reedrpc")
    set(RP_PC_NAME "reedrpc")
    set(RP_PC_DESC "${PROJECT_DESCRIPTION}")
    set(RP_PC_REQUIRES "")
    set(RP_PC_THIS_LIBS "${RP_PC_LIBS} -pthread")
  elseif(pc STREQUAL "reedrpc-tls")
    set(RP_PC_NAME "reedrpc-tls")
    set(RP_PC_DESC "TLS and mutual TLS for the runtime's connections, on OpenSSL 3")
    set(RP_PC_REQUIRES "Requires: reedrpc = ${PROJECT_VERSION}, libssl >= 3, libcrypto >= 3")
    set(RP_PC_THIS_LIBS "-lrp_tls")
  else()
    set(RP_PC_NAME "reedrpc-gamemanager")
    set(RP_PC_DESC "The reedparlor game manager schema and its typed client")
    set(RP_PC_REQUIRES "Requires: reedrpc = ${PROJECT_VERSION}")
    set(RP_PC_THIS_LIBS "-lgamemanagerpb")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/reedrpc.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
