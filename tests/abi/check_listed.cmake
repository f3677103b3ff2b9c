# SPDX-License-Identifier: MIT
# Fails on a name that is meant for applications but missing from its
# library's exported list, which the version script would silently make
# local (it links into no application, yet has a manual page):
#   - a definition in a library's objects with default visibility (the
#     TAVIK_EXPORT mark) that the library's list does not name;
#   - a function or data object a public header declares that no list
#     names (abi.exported_symbols then says it is not exported, without
#     saying where to list it).
# Each message names the list and the node to add the name under.
#
# cmake -DREADELF=... -DLIBRARIES=a|b -DOBJECTS_a=o1|o2 -DLIST_a=... -DPREFIX_a=...
#       -DHEADERS=h1|h2 -DINCLUDE_DIRS=d1|d2 [-DCC=... (a C compiler, to read the headers)]
#       -DBASELINE=abi/baseline -DSOURCE_DIR=... [-DSANITIZED=...] -P check_listed.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var READELF LIBRARIES HEADERS INCLUDE_DIRS BASELINE SOURCE_DIR)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "check_listed.cmake needs -D${var}=...")
    endif()
endforeach()
foreach(var LIBRARIES HEADERS INCLUDE_DIRS)
    string(REPLACE "|" ";" ${var} "${${var}}")
endforeach()

# The released nodes: those the baseline's symbols carry.
include(${CMAKE_CURRENT_LIST_DIR}/released.cmake)
tavik_read_released(${BASELINE}/*/*.abi symbols)
list(TRANSFORM symbols REPLACE "^[^@]*@" "")
list(REMOVE_DUPLICATES symbols)
set(released ${symbols})

# Where a new name goes in a list: its last node while that is unreleased,
# else the next one, which the list does not have yet. (No semicolon in a
# message: it would split it.)
function(node_for_new list prefix out)
    file(STRINGS ${list} headings REGEX "^\\[${prefix}[0-9]+\\.[0-9]+\\]$")
    list(GET headings -1 last)
    string(REGEX REPLACE "^\\[(.*)\\]$" "\\1" last "${last}")
    file(RELATIVE_PATH shown ${SOURCE_DIR} ${list})
    if(last IN_LIST released)
        string(REGEX MATCH "([0-9]+)\\.([0-9]+)$" version "${last}")
        math(EXPR minor "${CMAKE_MATCH_2} + 1")
        set(${out} "under a new node [${prefix}${CMAKE_MATCH_1}.${minor}] at the end of ${shown} (${last} was \
released, cmake/TavikAbi.cmake says how to add a node)" PARENT_SCOPE)
    else()
        set(${out} "under [${last}] of ${shown}, the node of the coming release" PARENT_SCOPE)
    endif()
endfunction()

set(problems "")
set(reported "")
set(listed_anywhere "")
foreach(lib IN LISTS LIBRARIES)
    file(STRINGS ${LIST_${lib}} lines)
    set(listed_${lib} "")
    foreach(line IN LISTS lines)
        string(STRIP "${line}" line)
        if(line MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
            list(APPEND listed_${lib} ${line})
        endif()
    endforeach()
    list(APPEND listed_anywhere ${listed_${lib}})

    # Every global definition of the library's objects, with its visibility.
    string(REPLACE "|" ";" objects "${OBJECTS_${lib}}")
    foreach(object IN LISTS objects)
        execute_process(COMMAND ${READELF} -sW ${object} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "${READELF} failed on ${object}")
        endif()
        get_filename_component(object_name ${object} NAME)
        string(REPLACE "\n" ";" out "${out}")
        foreach(line IN LISTS out)
            if(NOT line MATCHES "^ *[0-9]+: +[0-9a-f]+ +[0-9a-fx]+ +[A-Z_]+ +(GLOBAL|WEAK|UNIQUE) +([A-Z_]+) +([A-Z0-9_]+) +([^ ]+)$")
                continue()
            endif()
            set(visibility ${CMAKE_MATCH_2})
            set(section ${CMAKE_MATCH_3})
            set(name ${CMAKE_MATCH_4})
            if(section STREQUAL "UND")
                continue()
            endif()
            set(defined_in_${name} "${object_name} of ${lib}")
            set(visibility_${name} ${visibility})
            # AddressSanitizer's ODR indicators are the sanitizer's, not ours.
            if(visibility MATCHES "^(DEFAULT|PROTECTED)$" AND NOT name IN_LIST listed_${lib}
               AND NOT (SANITIZED AND name MATCHES "^__odr_asan"))
                node_for_new(${LIST_${lib}} ${PREFIX_${lib}} where)
                file(RELATIVE_PATH shown ${SOURCE_DIR} ${LIST_${lib}})
                list(APPEND problems "${name} is defined for export (default visibility: TAVIK_EXPORT) in \
${object_name} of ${lib}, but ${shown} does not list it, so the version script makes it local and no \
application can link it: add it ${where}, or drop TAVIK_EXPORT")
                list(APPEND reported ${name})
            endif()
        endforeach()
    endforeach()
endforeach()

# The names with external linkage the public headers declare.
if(CC)
    include(${CMAKE_CURRENT_LIST_DIR}/declarations.cmake)
    tavik_read_declarations(${CC} "${HEADERS}" "${INCLUDE_DIRS}" ${CMAKE_CURRENT_BINARY_DIR}/check_listed)
    foreach(name IN LISTS DECLARED)
        if(name IN_LIST listed_anywhere OR name IN_LIST reported)
            continue()
        endif()
        # Listed in the list of the library that defines it, else of the first.
        list(GET LIBRARIES 0 owner)
        if(DEFINED defined_in_${name})
            string(REGEX REPLACE ".* of " "" owner "${defined_in_${name}}")
        endif()
        node_for_new(${LIST_${owner}} ${PREFIX_${owner}} where)
        set(what "${name} is declared in ${DECLARED_IN_${name}}, but no exported list names it")
        if(NOT DEFINED defined_in_${name})
            list(APPEND problems "${what} and neither library defines it: define it with TAVIK_EXPORT and \
add it ${where}, or drop the declaration")
        else()
            list(APPEND problems "${what}, and ${defined_in_${name}} defines it with ${visibility_${name}} \
visibility: mark the definition TAVIK_EXPORT and add it ${where}")
        endif()
    endforeach()
endif()

if(problems)
    list(JOIN problems "\n  " problems)
    message(FATAL_ERROR "names meant for applications that no exported list names:\n  ${problems}")
endif()
message(STATUS "every definition marked for export and every declared name is listed")
