# Release archives with CPack: on Windows a zip of the DLL and what a host needs to use it, with the
# command-line host and the stand-in TARNEL.DLL kept apart in tools/; on Linux a .tar.gz and a .deb of
# the library, headers, CMake package, pkg-config file, dyx_host, kv_simulator, the Modbus TCP gateway
# dyx_gateway and their manual pages.
# scripts/release makes them, and the debug information archives beside them.
set(CPACK_PACKAGE_NAME dyxwnkv)
set(CPACK_PACKAGE_VENDOR "The DYXWNKV developers")
set(DYX_PACKAGE_CONTACT "The DYXWNKV developers <dyxwnkv@localhost>" CACHE STRING
  "Maintainer named in the Debian package")
set(CPACK_PACKAGE_CONTACT "${DYX_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The install rules strip the binaries themselves, keeping their debug information apart.
set(CPACK_STRIP_FILES OFF)
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME dyxwnkv-${PROJECT_VERSION}-win32)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_PACKAGE_FILE_NAME dyxwnkv-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The gateway's configuration under /etc: an upgrade keeps the plant's edits.
  if(TARGET dyx_gateway)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${DYX_DEBIAN_CONFFILES})
  endif()
  set(CPACK_PACKAGE_DESCRIPTION "The driver library DYXWNKV.so with its headers, CMake package and \
pkg-config file, the stand-in host library libtarnel.so, the command-line host dyx_host, the \
controller simulator kv_simulator and the Modbus TCP gateway dyx_gateway, with their manual pages, and \
the gateway's systemd unit and configuration.")
endif()
include(CPack)
