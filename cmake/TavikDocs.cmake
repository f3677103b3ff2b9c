# SPDX-License-Identifier: MIT
# API reference: HTML and section-3 manual pages generated from the public
# headers with Doxygen in every build: the pages with the dev component, the
# HTML with the doc component (an architecture-independent package).
# The amd64 and arm64 dev packages install side by side, so the pages of one
# version must be the same in every build: they carry the release date, no
# build time and no path of the machine that made them.
if(NOT TAVIK_BUILD_DOCS)
    return()
endif()

find_package(Doxygen 1.9 REQUIRED)
find_program(TAVIK_GZIP gzip REQUIRED)
include(GNUInstallDirs)
if(NOT TAVIK_DEB_DOC_PACKAGE)
    message(FATAL_ERROR "TavikDocs.cmake needs the doc package's name: include it after TavikInstall.cmake")
endif()

# Noon UTC, so that the day is the same in every time zone.
execute_process(COMMAND date -u -d "${TAVIK_RELEASE_DATE} 12:00" +%s
    OUTPUT_VARIABLE TAVIK_DOCS_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT TAVIK_DOCS_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "TAVIK_RELEASE_DATE is no date: '${TAVIK_RELEASE_DATE}'")
endif()

# build/<preset>/docs: html/ to browse, man/man3/ to read with man.
set(TAVIK_DOCS_DIR ${CMAKE_BINARY_DIR}/docs)
set(TAVIK_DOCS_FILTER ${CMAKE_CURRENT_LIST_DIR}/doxygen-member-comments.sed)
# Doxygen reads copies of the headers in one folder, by name, as they are
# installed: the pages then show no folder of the source tree and nothing of
# where it lies.
set(TAVIK_DOCS_HEADERS "")
set(names "")
get_target_property(public_headers tavik_hal HEADER_SET)
foreach(header IN LISTS public_headers)
    cmake_path(ABSOLUTE_PATH header BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
    list(APPEND TAVIK_DOCS_HEADERS ${header})
    cmake_path(GET header FILENAME name)
    list(APPEND names ${name})
endforeach()
list(JOIN names " " TAVIK_DOCS_INPUT)
configure_file(${CMAKE_CURRENT_LIST_DIR}/Doxyfile.in ${TAVIK_DOCS_DIR}/Doxyfile @ONLY)

add_custom_command(
    OUTPUT ${TAVIK_DOCS_DIR}/docs.stamp
    COMMAND ${CMAKE_COMMAND}
        -DDOXYGEN=$<TARGET_FILE:Doxygen::doxygen> -DGZIP=${TAVIK_GZIP}
        -DDOCS_DIR=${TAVIK_DOCS_DIR} -DEPOCH=${TAVIK_DOCS_EPOCH}
        "-DHEADERS=${TAVIK_DOCS_HEADERS}"
        -P ${CMAKE_CURRENT_LIST_DIR}/build_api_docs.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${TAVIK_DOCS_DIR}/docs.stamp
    DEPENDS ${TAVIK_DOCS_HEADERS} ${TAVIK_DOCS_DIR}/Doxyfile ${TAVIK_DOCS_FILTER}
        ${CMAKE_CURRENT_LIST_DIR}/build_api_docs.cmake
    COMMENT "Generating the API reference"
    VERBATIM)
add_custom_target(docs ALL DEPENDS ${TAVIK_DOCS_DIR}/docs.stamp)

install(DIRECTORY ${TAVIK_DOCS_DIR}/man/
    DESTINATION ${CMAKE_INSTALL_MANDIR}
    COMPONENT dev)
install(DIRECTORY ${TAVIK_DOCS_DIR}/html/
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TAVIK_DEB_DOC_PACKAGE}/html
    COMPONENT doc)
