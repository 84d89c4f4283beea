# cmake --install: the service into bin/, the nivo library into lib/, its
# headers into include/nivo/, and the CMake package nivo into lib/cmake/nivo,
# with which another project writes
#
#     find_package(nivo 1.0 REQUIRED)
#     target_link_libraries(app PRIVATE nivo::nivo)
#
# The service's own library is linked into the executable and not installed.
include(CMakePackageConfigHelpers)

set(CORVANE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/nivo)

install(TARGETS corvane-service)
install(TARGETS nivo EXPORT nivoTargets)
install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nivo)

install(EXPORT nivoTargets NAMESPACE nivo:: DESTINATION ${CORVANE_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/nivoConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/nivoConfig.cmake
                              INSTALL_DESTINATION ${CORVANE_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/nivoConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/nivoConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/nivoConfigVersion.cmake
        DESTINATION ${CORVANE_INSTALL_CMAKEDIR})
