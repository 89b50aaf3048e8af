# What `cmake --install` puts where, and the Debian package built from the same rules (`cpack -G DEB`).
# Tamsel: the shared library with its soname link, the header, tamsel.pc and the CMake package Tamsel
# (imported target Tamsel::tamsel). The p2psrc plug-in file goes to GStreamer's plug-in directory of the
# prefix, the tools to bin/.
# Multiarch library directories wherever the toolchain knows the architecture (Debian's ld.so, pkg-config
# and GStreamer search lib/<arch>/ under /usr and /usr/local), not only for the prefix /usr.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TAMSEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tamsel)
set(GST_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/gstreamer-1.0)

install(TARGETS tamsel EXPORT TamselTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tamsel)
install(EXPORT TamselTargets NAMESPACE Tamsel:: FILE TamselTargets.cmake DESTINATION ${TAMSEL_CMAKE_DIR})
configure_package_config_file(cmake/install/TamselConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/TamselConfig.cmake INSTALL_DESTINATION ${TAMSEL_CMAKE_DIR})
# 0.x: only the same minor version promises the same interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TamselConfigVersion.cmake
  VERSION ${TAMSEL_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TamselConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/TamselConfigVersion.cmake
  DESTINATION ${TAMSEL_CMAKE_DIR})

# tamsel.pc finds its prefix from its own place, so one file serves `--prefix` staging and the package.
file(RELATIVE_PATH TAMSEL_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" TAMSEL_PC_TO_PREFIX "${TAMSEL_PC_TO_PREFIX}")
configure_file(cmake/install/tamsel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tamsel.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tamsel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET gstp2psrc)
  install(TARGETS gstp2psrc LIBRARY DESTINATION ${GST_PLUGIN_INSTALL_DIR})
endif()

# The tools find libtamsel.so.0 beside them in any prefix, not only in the system's library path.
set(tools p2p-ping p2p-node)
if(TARGET tamsel-host)
  list(APPEND tools tamsel-host)
  set_target_properties(tamsel-host PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()
install(TARGETS ${tools} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/p2pvideo RENAME copyright)

set(CPACK_PACKAGE_NAME p2pvideo)
set(CPACK_PACKAGE_VERSION ${TAMSEL_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Live P2P video receive stack: the Tamsel pipeline bridge, the p2psrc GStreamer element and tools")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "p2pvideo maintainers <p2pvideo@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# Libraries the binaries link come from dpkg-shlibdeps; libtamsel.so.0 is inside the package itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bridge)
# A shlibs entry for libtamsel.so.0; CPack adds ldconfig to postinst and postrm for a library in /usr/lib.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Plug-ins that no binary links but every launch description needs: appsink and videoconvert (base);
# the default description's udpsrc and RTP depayloader (good), H.264 parser (bad) and decoder (libav).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gstreamer1.0-plugins-base")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-libav")
include(CPack)
