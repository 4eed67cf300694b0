# The Debian package: the library, the launcher and its man page, that is
# everything installed in the "runtime" component. The emulated device, the
# demonstration client and the tests install nothing.
#
#   cmake --preset armhf && cmake --build --preset armhf && (cd build/armhf && cpack)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tiler-shim)
set(CPACK_PACKAGE_VENDOR "tiler-shim developers")
set(CPACK_PACKAGE_CONTACT "tiler-shim developers <tiler-shim@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "libtiler_shim.so is preloaded into a display client that draws into dumb buffers and sets its mode with the legacy CRTC calls; the client's picture then comes out rotated by 270 degrees on an omapdrm panel. The tiler-shim command runs a client that way.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL runtime)

# The package's architecture is the one built for, not the build machine's.
find_program(DPKG_ARCHITECTURE dpkg-architecture)
if(CMAKE_LIBRARY_ARCHITECTURE AND DPKG_ARCHITECTURE)
  execute_process(COMMAND ${DPKG_ARCHITECTURE} -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(deb_arch)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
  endif()
endif()

# Dependencies from the built binaries. dpkg-shlibdeps reads the target
# architecture from the environment; cpack runs it with this one.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_CROSSCOMPILING AND CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS /lib/${CMAKE_LIBRARY_ARCHITECTURE}
                                                   /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()

include(CPack)
