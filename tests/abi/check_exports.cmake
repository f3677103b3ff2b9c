# SPDX-License-Identifier: MIT
# Compares the defined dynamic symbols of a library with what does not come
# from the list its version script is made of:
#   - the names: exactly those with external linkage that the library's
#     public headers declare (functions and data objects; not static inline
#     functions), read from the headers themselves;
#   - the version nodes: each name in the node its list puts it under, the
#     nodes the library defines those of the list, and every name of the
#     released ABI (abi/baseline/) still in the node it was released in.
#
# cmake -DNM=... -DLIB=... -DSONAME=... -DLIBRARY=tavik_hal -DLIST=... -DCC=...
#       -DHEADERS=h1|h2 (all public headers) -DOWN_HEADERS=n1|n2 (the file
#       names of those that declare this library's names) -DINCLUDE_DIRS=d1|d2
#       -DBASELINE=abi/baseline -DSOURCE_DIR=... -DWORK_DIR=... [-DSANITIZED=...]
#       -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var NM LIB SONAME LIBRARY LIST CC HEADERS OWN_HEADERS INCLUDE_DIRS BASELINE SOURCE_DIR WORK_DIR)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
        message(FATAL_ERROR "check_exports.cmake needs -D${var}=...")
    endif()
endforeach()
foreach(var HEADERS OWN_HEADERS INCLUDE_DIRS)
    string(REPLACE "|" ";" ${var} "${${var}}")
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/declarations.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/released.cmake)
file(RELATIVE_PATH shown_list ${SOURCE_DIR} ${LIST})

# What the library exports: name@NODE, and each node bare.
execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIB}
    OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(exported "")
set(exported_nodes "")
foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([^ ]+) ")
        continue()
    endif()
    set(symbol ${CMAKE_MATCH_1})
    # AddressSanitizer's ODR indicators are the sanitizer's, not ours.
    if(SANITIZED AND symbol MATCHES "^__odr_asan")
        continue()
    endif()
    # nm writes the default version as name@@NODE.
    if(symbol MATCHES "^([^@]+)@@?(.+)$")
        list(APPEND exported ${CMAKE_MATCH_1})
        set(node_of_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
    else()
        list(APPEND exported_nodes ${symbol})
    endif()
endforeach()

# The list: its nodes and the node of each name.
file(STRINGS ${LIST} listed)
set(list_nodes "")
set(node "")
foreach(line IN LISTS listed)
    string(STRIP "${line}" line)
    if(line MATCHES "^\\[(.+)\\]$")
        set(node ${CMAKE_MATCH_1})
        list(APPEND list_nodes ${node})
    elseif(line MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
        set(list_node_of_${line} ${node})
    endif()
endforeach()

# What the library's public headers declare.
tavik_read_declarations(${CC} "${HEADERS}" "${INCLUDE_DIRS}" ${WORK_DIR})
set(declared "")
foreach(name IN LISTS DECLARED)
    if(DECLARED_IN_${name} IN_LIST OWN_HEADERS)
        list(APPEND declared ${name})
    endif()
endforeach()
if(NOT declared)
    message(FATAL_ERROR "no name of ${LIBRARY} found in its headers (${OWN_HEADERS}): they were not read")
endif()

set(problems "")
foreach(name IN LISTS exported)
    if(NOT name IN_LIST declared)
        set(where "")
        if(DEFINED DECLARED_IN_${name})
            set(where " (${DECLARED_IN_${name}} declares it, a header of another library)")
        endif()
        list(APPEND problems "${name}@${node_of_${name}} is exported, but no public header of ${LIBRARY} \
declares it${where}: declare it, or drop it from ${shown_list} and TAVIK_EXPORT from its definition")
    elseif(NOT node_of_${name} STREQUAL list_node_of_${name})
        list(APPEND problems "${name} is exported under ${node_of_${name}}, but ${shown_list} lists it \
under '${list_node_of_${name}}'")
    endif()
endforeach()
foreach(name IN LISTS declared)
    if(NOT name IN_LIST exported)
        list(APPEND problems "${name} (a ${DECLARED_KIND_${name}} that ${DECLARED_IN_${name}} declares) \
is not exported by ${SONAME}: define it with TAVIK_EXPORT and list it in ${shown_list}, or drop the declaration")
    endif()
endforeach()
list(SORT exported_nodes)
set(sorted_list_nodes ${list_nodes})
list(SORT sorted_list_nodes)
if(NOT exported_nodes STREQUAL sorted_list_nodes)
    string(REPLACE ";" " " a "${exported_nodes}")
    string(REPLACE ";" " " b "${list_nodes}")
    list(APPEND problems "${SONAME} defines the version nodes '${a}', ${shown_list} has '${b}'")
endif()

# The released ABI: every name in the node it was released in.
tavik_read_released(${BASELINE}/*/${SONAME}.abi released)
if(NOT released)
    message(FATAL_ERROR "no released ABI of ${SONAME} in ${BASELINE}")
endif()
foreach(symbol IN LISTS released)
    string(REGEX MATCH "^([^@]+)@(.+)$" ignored "${symbol}")
    set(name ${CMAKE_MATCH_1})
    set(node ${CMAKE_MATCH_2})
    if(NOT node IN_LIST exported_nodes)
        list(APPEND problems "the released node ${node} is not defined by ${SONAME}")
    endif()
    if(NOT name IN_LIST exported)
        list(APPEND problems "${name}, released under ${node}, is not exported by ${SONAME}")
    elseif(NOT node_of_${name} STREQUAL node)
        list(APPEND problems "${name}, released under ${node}, is exported under ${node_of_${name}}")
    endif()
endforeach()

if(problems)
    list(REMOVE_DUPLICATES problems)
    list(JOIN problems "\n  " problems)
    message(FATAL_ERROR "the exports of ${SONAME} differ from its public headers or its version nodes:\n  ${problems}")
endif()
list(LENGTH exported count)
list(LENGTH released count_released)
message(STATUS "${SONAME}: its ${count} exports are the names its headers declare, each in its listed node, \
the ${count_released} released ones in their released nodes")
