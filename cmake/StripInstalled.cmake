# Strips an installed binary and links it to its separate debug file. Run at install time:
# cmake -DOBJCOPY=... -DBINARY=<installed file> -DDEBUG_FILE=<file made by --only-keep-debug> [-DELF=ON]
#   -P StripInstalled.cmake
foreach(variable OBJCOPY BINARY DEBUG_FILE)
  if(NOT ${variable})
    message(FATAL_ERROR "StripInstalled.cmake needs -D${variable}=...")
  endif()
endforeach()
if(NOT EXISTS "${DEBUG_FILE}")
  message(FATAL_ERROR "no debug file ${DEBUG_FILE}: build the project before installing it")
endif()
# objcopy stores only the file name of the debug file and its checksum, so running it from the debug
# file's directory keeps build paths out of the installed binary.
get_filename_component(debug_dir "${DEBUG_FILE}" DIRECTORY)
get_filename_component(debug_name "${DEBUG_FILE}" NAME)
set(remove_sections)
if(ELF)
  # What dh_strip takes off besides the symbols: the compilers' notes.
  set(remove_sections --remove-section=.comment --remove-section=.note)
endif()
execute_process(COMMAND "${OBJCOPY}" --strip-all ${remove_sections} --add-gnu-debuglink=${debug_name} "${BINARY}"
  WORKING_DIRECTORY "${debug_dir}" RESULT_VARIABLE stripped)
if(NOT stripped EQUAL 0)
  message(FATAL_ERROR "stripping ${BINARY} failed")
endif()
message(STATUS "Stripped: ${BINARY} (debug information in ${debug_name})")
