# Installs what a host needs: libtkz.so, the public headers, a CMake package (find_package(tkz) gives
# tkz::tkz) and a pkg-config file (tkz.pc).
include(CMakePackageConfigHelpers)

install(TARGETS tkz EXPORT tkzTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/tkz/tkz.h include/tkz/kvrna.h include/tkz/export.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tkz)
install(EXPORT tkzTargets NAMESPACE tkz:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tkz)

configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/tkzConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/tkzConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tkz)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tkzConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tkzConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/tkzConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tkz)

# The prefix is substituted at install time, so that `cmake --install --prefix DIR` writes a file that
# points at DIR.
set(TKZ_PC_PREFIX "@TKZ_INSTALL_PREFIX@")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/tkz.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tkz.pc.in @ONLY)
install(CODE "
  set(TKZ_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/tkz.pc.in\"
                 \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/tkz.pc\" @ONLY)
  message(STATUS \"Installing: \${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/tkz.pc\")
")
