# Helpers for the installed binaries: Windows version resources made from project(VERSION), and debug
# information split off into separate files.
include_guard(GLOBAL)

set(DYX_HELPERS_DIR ${CMAKE_CURRENT_LIST_DIR})

# dyx_add_version_resource(TARGET FILE_NAME FILE_TYPE DESCRIPTION): gives a Windows binary a VERSIONINFO
# resource with the project's version as FileVersion and ProductVersion (7.0.0.0 for 7.0.0), its file
# name as OriginalFilename, the name without extension as InternalName, FILE_TYPE (VFT_DLL or VFT_APP)
# and the licence in LegalCopyright.
function(dyx_add_version_resource target file_name file_type description)
  set(DYX_RC_FILE_NAME ${file_name})
  get_filename_component(DYX_RC_INTERNAL_NAME ${file_name} NAME_WE)
  set(DYX_RC_FILE_TYPE ${file_type})
  set(DYX_RC_DESCRIPTION ${description})
  set(rc_file ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/platform/win32/VersionInfo.rc.in ${rc_file} @ONLY)
  target_sources(${target} PRIVATE ${rc_file})
endfunction()

# dyx_split_debug_info(TARGET DESTINATION COMPONENT): after each build, copies the debug information of
# TARGET into <file>.debug beside it; the file installed into DESTINATION (component COMPONENT) is
# stripped and names that file in a .gnu_debuglink section (its name and checksum only, no path). The
# .debug file is installed beside it in the component debug, which a plain install leaves out. The
# binary in the build tree keeps everything, for the tests and the binary checks.
function(dyx_split_debug_info target destination component)
  if(NOT DYX_SPLIT_DEBUG)
    return()
  endif()
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "DYX_SPLIT_DEBUG needs objcopy (CMAKE_OBJCOPY); configure with -DDYX_SPLIT_DEBUG=OFF")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    VERBATIM)
  install(FILES $<TARGET_FILE:${target}>.debug DESTINATION ${destination} COMPONENT debug EXCLUDE_FROM_ALL)
  # ELF binaries also lose the compiler's notes (.comment), as dh_strip does.
  set(elf OFF)
  if(NOT WIN32)
    set(elf ON)
  endif()
  install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\" -DOBJCOPY=${CMAKE_OBJCOPY} -DELF=${elf}
      \"-DBINARY=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\"
      \"-DDEBUG_FILE=$<TARGET_FILE:${target}>.debug\" -P \"${DYX_HELPERS_DIR}/StripInstalled.cmake\"
      COMMAND_ERROR_IS_FATAL ANY)"
    COMPONENT ${component})
endfunction()

# dyx_gzip(INPUT OUTPUT): OUTPUT is INPUT compressed with gzip -9n (no name or time stored, so the
# same input gives the same bytes), made by every build. For the manual pages and the Debian documents.
function(dyx_gzip input output)
  find_program(DYX_GZIP gzip REQUIRED)
  get_filename_component(output_dir ${output} DIRECTORY)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${output_dir}
    COMMAND ${DYX_GZIP} -9n -c ${input} > ${output}
    DEPENDS ${input}
    COMMENT "Compressing ${output}")
  string(MD5 target_hash "${output}")
  add_custom_target(dyx_gzip_${target_hash} ALL DEPENDS ${output})
endfunction()

# dyx_install_man_page(TEMPLATE COMPONENT): configures the manual page TEMPLATE (docs/man/NAME.N.in)
# with the project's version, compresses it (gzip -9n, as Debian wants manual pages) and installs it
# into share/man/manN in COMPONENT.
function(dyx_install_man_page template component)
  get_filename_component(page ${template} NAME)
  string(REGEX REPLACE "\\.in$" "" page ${page})
  string(REGEX MATCH "[0-9]$" section ${page})
  set(man_dir ${CMAKE_CURRENT_BINARY_DIR}/man)
  configure_file(${template} ${man_dir}/${page} @ONLY)
  dyx_gzip(${man_dir}/${page} ${man_dir}/${page}.gz)
  install(FILES ${man_dir}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()
