# SPDX-License-Identifier: MIT
# Compares the defined dynamic symbols of a library with its exported list:
# the same names, each in the version node the list puts it under, and the
# nodes themselves.
# cmake -DNM=... -DLIB=... -DEXPECTED=... -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIB}
    OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(actual "")
foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+) ")
        set(name ${CMAKE_MATCH_1})
        # AddressSanitizer's ODR indicators are the sanitizer's, not ours.
        if(NOT (SANITIZED AND name MATCHES "^__odr_asan"))
            # nm writes the default version as name@@NODE.
            string(REPLACE "@@" "@" name "${name}")
            list(APPEND actual ${name})
        endif()
    endif()
endforeach()
file(STRINGS ${EXPECTED} listed)
set(expected "")
set(node "")
foreach(line IN LISTS listed)
    if(line MATCHES "^\\[(.+)\\]$")
        set(node ${CMAKE_MATCH_1})
        list(APPEND expected ${node}) # the node itself, which nm shows bare
    elseif(line MATCHES "^[^#]")
        list(APPEND expected "${line}@${node}")
    endif()
endforeach()
list(SORT actual)
list(SORT expected)
set(extra ${actual})
list(REMOVE_ITEM extra ${expected})
set(missing ${expected})
list(REMOVE_ITEM missing ${actual})
if(extra OR missing)
    message(FATAL_ERROR "exported symbols differ\n  unexpected: ${extra}\n  missing: ${missing}")
endif()
message(STATUS "exports match: ${actual}")
