# `cmake --install` puts the public headers, the libraries and a CMake package
# in place, so another project can `find_package(vorne 0.2)` and link
# vorne::vorne_core, vorne::vorne_sim and vorne::vorne_batch. The determinism
# flags travel with the targets (they are PUBLIC compile options). The Python
# modules install only into a wheel, under the component "python", never with
# a plain install.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VORNE_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/vorne"
    CACHE STRING "Where the vorne CMake package is installed, relative to the prefix")

install(TARGETS vorne_core vorne_sim vorne_batch
  EXPORT vorneTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devel
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devel
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY
    ${PROJECT_SOURCE_DIR}/core/vorne_core/include/
    ${PROJECT_SOURCE_DIR}/orchestration/vorne_sim/include/
    ${PROJECT_SOURCE_DIR}/orchestration/vorne_batch/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT devel
  FILES_MATCHING PATTERN "*.hpp")
install(EXPORT vorneTargets
  NAMESPACE vorne::
  DESTINATION ${VORNE_INSTALL_CMAKEDIR}
  COMPONENT devel)

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/vorneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vorneConfig.cmake
  INSTALL_DESTINATION ${VORNE_INSTALL_CMAKEDIR})
# 0.x: a minor version may change the interface, so only the same minor matches.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/vorneConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/vorneConfig.cmake
    ${PROJECT_BINARY_DIR}/vorneConfigVersion.cmake
  DESTINATION ${VORNE_INSTALL_CMAKEDIR}
  COMPONENT devel)
