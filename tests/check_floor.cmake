# The oldest glibc the library loads on: every glibc symbol version it needs
# is no newer than FLOOR (the architecture's oldest), and what lived in
# libdl.so.2 and libpthread.so.0 before glibc 2.34 comes with those files in
# NEEDED. Part of check_library.cmake, and run alone on the fixtures that
# break each rule:
#
# cmake -DLIBRARY=... -DNM=... -DREADELF=... -DFLOOR=GLIBC_2.4 -P check_floor.cmake

if(NOT COMMAND fail)
  function(fail)
    string(JOIN "" message ${ARGN})
    message(FATAL_ERROR "${message}")
  endfunction()
endif()
if(NOT DEFINED needed)
  execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic)
  string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
endif()

# Every glibc version the library asks the loader for must be the
# architecture's oldest: a newer one makes an older glibc refuse to load it.
execute_process(COMMAND ${READELF} -V ${LIBRARY} OUTPUT_VARIABLE versions)
string(REGEX MATCHALL "Name: GLIBC_[A-Z0-9_.]+" wanted_versions "${versions}")
if(NOT wanted_versions)
  fail("no glibc version needed at all: ${versions}")
endif()
string(REPLACE "GLIBC_" "" floor_number "${FLOOR}")
foreach(entry IN LISTS wanted_versions)
  string(REPLACE "Name: GLIBC_" "" number "${entry}")
  if(NOT number MATCHES "^[0-9.]+$" OR number VERSION_GREATER floor_number)
    fail("needs GLIBC_${number}, newer than ${FLOOR}:\n${versions}")
  endif()
endforeach()
message(STATUS "glibc versions: ${wanted_versions}")

# Before glibc 2.34 the dl* functions live in libdl.so.2 and pthread_* in
# libpthread.so.0. A library that imports them without naming the file works
# only where something else happened to load it.
execute_process(COMMAND ${NM} -D --undefined-only --format=posix ${LIBRARY} OUTPUT_VARIABLE undefined)
foreach(family IN ITEMS "dl:libdl\\.so\\.2" "pthread_:libpthread\\.so\\.0")
  string(REPLACE ":" ";" family "${family}")
  list(GET family 0 prefix)
  list(GET family 1 file)
  string(REGEX MATCH "(^|\n)${prefix}[^ @]*" import "${undefined}")
  string(STRIP "${import}" import)
  if(import AND NOT needed MATCHES "\\[${file}\\]")
    fail("imports ${import} without ${file} in NEEDED: ${needed}")
  endif()
endforeach()
