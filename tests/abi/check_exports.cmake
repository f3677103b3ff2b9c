# Compares the defined dynamic symbols of a library with an expected list.
# cmake -DNM=... -DLIB=... -DEXPECTED=... -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIB}
    OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(actual "")
foreach(line IN LISTS lines)
    # AddressSanitizer adds an ODR indicator for each exported variable;
    # it belongs to the sanitizer build, not to the library's interface.
    if(line MATCHES "^__odr_asan[.]")
        continue()
    endif()
    if(line MATCHES "^([^ ]+) ")
        set(name ${CMAKE_MATCH_1})
        # AddressSanitizer's ODR indicators are the sanitizer's, not ours.
        if(NOT (SANITIZED AND name MATCHES "^__odr_asan"))
            list(APPEND actual ${name})
        endif()
    endif()
endforeach()
file(STRINGS ${EXPECTED} expected REGEX "^[^#]")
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
