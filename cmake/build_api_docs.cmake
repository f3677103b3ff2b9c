# SPDX-License-Identifier: MIT
# Runs Doxygen on DOCS_DIR/Doxyfile and turns its manual pages into what the
# dev package installs: DOCS_DIR/man/man3 with each page compressed as Debian
# does (gzip -9n: no name, no time stamp) and each member's name a symbolic
# link to its header's page.
# cmake -DDOXYGEN=... -DGZIP=... -DDOCS_DIR=... -DEPOCH=... -DHEADERS=a.h;b.h -P build_api_docs.cmake

# What a previous run made for members that are gone must not stay behind.
file(REMOVE_RECURSE ${DOCS_DIR}/include ${DOCS_DIR}/html ${DOCS_DIR}/doxygen-man ${DOCS_DIR}/man)
file(COPY ${HEADERS} DESTINATION ${DOCS_DIR}/include)

# Doxygen dates its pages from SOURCE_DATE_EPOCH instead of the clock.
set(ENV{SOURCE_DATE_EPOCH} ${EPOCH})
execute_process(COMMAND ${DOXYGEN} ${DOCS_DIR}/Doxyfile
    WORKING_DIRECTORY ${DOCS_DIR}/include
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "doxygen failed: a warning above is an error (docs/include holds copies of the headers, line for line)")
endif()

set(out ${DOCS_DIR}/man/man3)
file(MAKE_DIRECTORY ${out})
file(GLOB pages RELATIVE ${DOCS_DIR}/doxygen-man/man3 ${DOCS_DIR}/doxygen-man/man3/*.3)
foreach(page IN LISTS pages)
    set(src ${DOCS_DIR}/doxygen-man/man3/${page})
    file(STRINGS ${src} first LIMIT_COUNT 1)
    if(first MATCHES "^\\.so man3/(.+)$")
        # A member's page only points at its compound's. Keep the names of
        # the headers' members; a record's fields (socket, pin, filter)
        # would stand for other pages of section 3, and an unnamed enum's
        # stand-in name (@0) is nobody's.
        set(target ${CMAKE_MATCH_1})
        if(target MATCHES "\\.h\\.3$" AND NOT page MATCHES "^@")
            file(CREATE_LINK ${target}.gz ${out}/${page}.gz SYMBOLIC)
        endif()
    else()
        # The synopsis names the header to include as an application writes
        # it, "name.h" as pkg-config's -I finds it: a header's page its own
        # name, a record's page the header that defines it.
        file(READ ${src} text)
        string(REGEX REPLACE "\\\\fC#include <([^>]+)>\\\\fP" "\\\\fC#include \"\\1\"\\\\fP" text "${text}")
        if(page MATCHES "^(.+)\\.h\\.3$")
            string(REPLACE "." "\\&." header "${CMAKE_MATCH_1}.h")
            string(REPLACE ".SH SYNOPSIS\n.br\n.PP\n"
                ".SH SYNOPSIS\n.br\n.PP\n\\fC#include \"${header}\"\\fP\n.br\n" text "${text}")
        endif()
        file(WRITE ${src} "${text}")
        execute_process(COMMAND ${GZIP} -9n -c ${src}
            OUTPUT_FILE ${out}/${page}.gz
            RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "gzip failed on ${src}")
        endif()
    endif()
endforeach()
