# Release archives with CPack: on Windows a zip of the DLL and what a host needs to use it, with the
# command-line host and the stand-in TARNEL.DLL kept apart in tools/; on Linux a .tar.gz of everything
# (relocatable: unpacked anywhere, its tools use its own library) and four Debian packages, split as a
# library's are (see "Names" in README.md):
#   dyxwnkv<major>  (component runtime)  the driver library DYXWNKV.so.<major> with its link DYXWNKV.so,
#                                        and the stand-in host library in its private folder
#   dyxwnkv-dev     (component dev)      headers (include/dyxwnkv), libdyxwnkv.so, CMake package,
#                                        pkg-config file
#   dyxwnkv-tools   (component tools)    dyx_host, kv_simulator and their manual pages
#   dyx-gateway     (component gateway)  dyx_gateway, its manual page, systemd unit and conffile
# Each Debian package also gets a component of its own with its copyright file, Debian changelog and
# lintian overrides (deb_runtime, ...), which the .tar.gz and a plain install leave out; deb_dev also
# has the pkg-config file that names the prefix /usr (the .tar.gz's is relocatable).
# scripts/release makes them, and the debug information archives beside them.
set(CPACK_PACKAGE_NAME dyxwnkv)
set(CPACK_PACKAGE_VENDOR "The DYXWNKV developers")
set(DYX_PACKAGE_CONTACT "DYX maintainers <maintainers@dyx.invalid>" CACHE STRING
  "Maintainer named in the Debian packages (their Maintainer field, changelog and copyright file)")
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
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR TGZ DEB)
set(CPACK_PACKAGE_FILE_NAME dyxwnkv-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})

# The Debian packages' names: the runtime package is named after the SONAME DYXWNKV.so.<major>.
set(DYX_DEB_RUNTIME dyxwnkv${PROJECT_VERSION_MAJOR})
set(DYX_DEB_DEV dyxwnkv-dev)
set(DYX_DEB_TOOLS dyxwnkv-tools)
set(DYX_DEB_GATEWAY dyx-gateway)
set(DYX_DEB_GROUPS runtime dev tools)
if(TARGET dyx_gateway)
  list(APPEND DYX_DEB_GROUPS gateway)
endif()

# The Debian changelog's date: the release's (SOURCE_DATE_EPOCH, which scripts/release sets from the
# last commit), else the configure's.
string(TIMESTAMP DYX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(DYX_DEBIAN_DIR ${PROJECT_BINARY_DIR}/debian)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${DYX_DEBIAN_DIR}/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${DYX_DEBIAN_DIR}/copyright @ONLY)
dyx_gzip(${DYX_DEBIAN_DIR}/changelog ${DYX_DEBIAN_DIR}/changelog.gz)
foreach(group IN LISTS DYX_DEB_GROUPS)
  string(TOUPPER ${group} GROUP)
  set(package ${DYX_DEB_${GROUP}})
  # Each package's documents (/usr/share/doc/<package>), in a component that only the .deb takes.
  set(CPACK_COMPONENT_${GROUP}_GROUP ${group})
  set(CPACK_COMPONENT_DEB_${GROUP}_GROUP ${group})
  install(FILES ${DYX_DEBIAN_DIR}/copyright ${DYX_DEBIAN_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT deb_${group} EXCLUDE_FROM_ALL)
  if(group STREQUAL "dev")
    install(FILES ${DYX_DEBIAN_DIR}/dyxwnkv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT deb_dev
      EXCLUDE_FROM_ALL)
  endif()
  set(overrides ${PROJECT_SOURCE_DIR}/packaging/debian/${group}.lintian-overrides)
  if(EXISTS ${overrides})
    install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
      COMPONENT deb_${group} EXCLUDE_FROM_ALL)
  endif()
  set(CPACK_DEBIAN_${GROUP}_PACKAGE_NAME ${package})
  list(APPEND DYX_DEB_COMPONENTS ${group} deb_${group})
endforeach()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE dyxwnkv)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(DYX_DEB_SAME_VERSION "${DYX_DEB_RUNTIME} (= ${PROJECT_VERSION})")

# The runtime package: its shlibs and symbols files and the ldconfig trigger (no maintainer scripts).
# Its Depends come from dpkg-shlibdeps run by cmake/DyxCPackProject.cmake.in, not by CPack, which would
# add ldconfig calls to maintainer scripts.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/shlibs.in ${DYX_DEBIAN_DIR}/runtime/shlibs @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/symbols.in ${DYX_DEBIAN_DIR}/runtime/symbols @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/triggers ${DYX_DEBIAN_DIR}/runtime/triggers COPYONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${DYX_DEBIAN_DIR}/runtime/shlibs ${DYX_DEBIAN_DIR}/runtime/symbols ${DYX_DEBIAN_DIR}/runtime/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "serial driver library for KV Series controllers
The driver through which an operator-station runtime (the host) reads and
writes data in KV Series programmable controllers over an RS-232 line, with
the controllers' ASCII line protocol. Hosts call its one entry point,
DyxMain, with function codes to describe the driver, open a channel, check
an address, read, write and close.
.
This package holds the shared library DYXWNKV.so.${PROJECT_VERSION_MAJOR}, the name DYXWNKV.so
hosts load it by, and a stand-in for the host library libtarnel.so in a
private folder, which the driver uses only when the host has not loaded a
libtarnel.so of its own.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${DYX_DEB_SAME_VERSION}")
set(CPACK_DEBIAN_DEV_DESCRIPTION "serial driver for KV Series controllers - development files
The driver through which an operator-station runtime (the host) reads and
writes data in KV Series programmable controllers over an RS-232 line.
.
This package holds what a host is built with: the headers DyxDriver.h,
DyxHostLibrary.h and DyxVersion.h (in /usr/include/dyxwnkv), the link
libdyxwnkv.so (-ldyxwnkv), the pkg-config module dyxwnkv and the CMake
package DyxKvDriver (target DyxKvDriver::DYXWNKV).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${DYX_DEB_SAME_VERSION}")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line host and controller simulator for the KV serial driver
Tools for the serial driver of KV Series controllers:
 * dyx_host, a command-line host: it loads the driver library and calls it
   as a host runtime does, to describe it, check addresses, read, write and
   watch items, probe a line's settings and trace what goes over it;
 * kv_simulator, a simulated controller on a pseudo-terminal, with faults
   on request, to try hosts and the driver without a controller.")

set(CPACK_DEBIAN_GATEWAY_PACKAGE_SECTION net)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS "${DYX_DEB_SAME_VERSION}")
set(CPACK_DEBIAN_GATEWAY_DESCRIPTION "Modbus TCP gateway for KV Series controllers
dyx_gateway serves the data of KV Series controllers on serial lines to
Modbus TCP clients, through the KV serial driver: holding and input
registers, coils and discrete inputs map to the controllers' devices. It
polls what clients ask for, answers within a bounded time and restricts
clients and writable ranges.
.
The package holds the program, its manual page, a systemd unit
(dyx_gateway.service, not enabled on installation) and the configuration
/etc/dyx/dyx_gateway.toml.")
if(TARGET dyx_gateway)
  # The gateway's configuration under /etc: an upgrade keeps the plant's edits.
  set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA ${DYX_DEBIAN_CONFFILES})
endif()

# Settings per generator, read by cpack (the Debian packages take their components, the .tar.gz every
# component a plain install takes).
configure_file(${CMAKE_CURRENT_LIST_DIR}/DyxCPackProject.cmake.in ${PROJECT_BINARY_DIR}/DyxCPackProject.cmake.in @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/DyxCPackProject.cmake INPUT ${PROJECT_BINARY_DIR}/DyxCPackProject.cmake.in)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/DyxCPackProject.cmake)
include(CPack)
