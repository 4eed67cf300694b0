# What the built library shows a loader: exactly its documented symbols,
# libc (and libdl) alone at run time, no glibc symbol version newer than the
# architecture's oldest (FLOOR), no constructors of its own, no heap use.
#
# cmake -DLIBRARY=... -DNM=... -DREADELF=... -DEXPECTED=... -DTIME64=ON|OFF
#       -DFLOOR=GLIBC_2.4 -DCLIENT_TIME64=... -P check_library.cmake

function(fail)
  string(JOIN "" message ${ARGN})
  message(FATAL_ERROR "${message}")
endfunction()

execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIBRARY} OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
if(rc)
  fail("nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "(^|\n)[^ \n]+" names "${defined}")
set(exported "")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  string(REGEX REPLACE "@.*" "" name "${name}")
  list(APPEND exported "${name}")
endforeach()
list(SORT exported)

file(STRINGS ${EXPECTED} wanted)
if(TIME64)
  list(APPEND wanted __ioctl_time64)
endif()
list(SORT wanted)
if(NOT exported STREQUAL wanted)
  fail("exported symbols differ\n  got:    ${exported}\n  wanted: ${wanted}")
endif()
message(STATUS "exported: ${exported}")

execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic)
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
foreach(entry IN LISTS needed)
  if(NOT entry MATCHES "\\[(libc\\.so\\.6|libdl\\.so\\.2)\\]")
    fail("needs more than libc and libdl: ${entry}")
  endif()
endforeach()
message(STATUS "needed: ${needed}")

include(${CMAKE_CURRENT_LIST_DIR}/check_floor.cmake)

foreach(forbidden IN ITEMS "malloc" "calloc" "realloc" "free" "_Zn[wa]" "__cxa_(allocate|throw|guard)" "_Unwind")
  if(undefined MATCHES "(^|\n)${forbidden}[^ ]* ")
    fail("imports ${forbidden}: ${undefined}")
  endif()
endforeach()

# The toolchain's own frame_dummy is the only entry allowed in .init_array.
execute_process(COMMAND ${NM} --format=posix ${LIBRARY} OUTPUT_VARIABLE all)
if(all MATCHES "_GLOBAL__sub_I|_GLOBAL__I_")
  fail("has a static constructor")
endif()

if(TIME64)
  # The 64-bit time_t client must really take the other entry, or the tests
  # that use it prove nothing.
  execute_process(COMMAND ${NM} -D --undefined-only --format=posix ${CLIENT_TIME64} OUTPUT_VARIABLE client)
  if(NOT client MATCHES "(^|\n)__ioctl_time64")
    fail("${CLIENT_TIME64} does not call __ioctl_time64")
  endif()
endif()
