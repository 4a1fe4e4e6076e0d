# The lane kernels of each wider instruction set are compiled in a unit of
# their own with that set's flags. Such a unit must define nothing the linker
# could hand to code that runs on any machine: no weak symbol (an inline
# function or template instantiation that other units define too), only its
# one global kernel table. The portable unit has the library's own flags, so
# what it shares is harmless. And no unit may contain a fused multiply-add, which rounds
# once where the one-car step rounds twice. Run as
#   cmake -DNM=<nm> -DOBJDUMP=<objdump> -DLIBRARY=<libvorne_core.a> -P check_lane_units.cmake
# Another library's wide units (the range scan's) are checked the same way,
# with -DUNITS=, -DWIDE=<regexes of the names of its kernel objects and of the
# wide ones among them> and -DKEEP=<regex of the symbols those may define>.
if(NOT DEFINED UNITS)
  set(UNITS "kernels_(portable|avx2|avx512)")
endif()
if(NOT DEFINED WIDE)
  set(WIDE "kernels_(avx2|avx512)")
endif()
if(NOT DEFINED KEEP)
  set(KEEP "^vorne::lanes::(portable|avx2|avx512)_kernels\\(\\)$")
endif()
execute_process(COMMAND "${NM}" -C --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(member "")
set(units 0)
set(faults "")
foreach(line IN LISTS lines)
  if(line MATCHES "^(.+\\.o):$")
    set(member "${CMAKE_MATCH_1}")
    if(member MATCHES "${UNITS}")
      math(EXPR units "${units} + 1")
    endif()
  elseif(member MATCHES "${WIDE}" AND line MATCHES "^[0-9a-f]+ ([A-Za-z]) (.*)$")
    set(kind "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    if(kind MATCHES "^[a-z]$" AND NOT kind MATCHES "^[uvw]$")
      continue()  # local to the unit
    endif()
    if(kind STREQUAL "T" AND name MATCHES "${KEEP}")
      continue()
    endif()
    string(APPEND faults "\n  ${member}: ${kind} ${name}")
  endif()
endforeach()
if(units EQUAL 0)
  message(FATAL_ERROR "no lane kernel unit found in ${LIBRARY}")
endif()
if(faults)
  message(FATAL_ERROR "lane kernel units define symbols other units may share:${faults}")
endif()
message(STATUS "${units} wide units define only what they may")

execute_process(COMMAND "${OBJDUMP}" -d "${LIBRARY}" OUTPUT_VARIABLE code RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "vfn?m(add|sub)[0-9a-z]*" fused "${code}")
if(fused)
  list(REMOVE_DUPLICATES fused)
  message(FATAL_ERROR "fused multiply-adds in ${LIBRARY}: ${fused}")
endif()
