# SPDX-License-Identifier: MIT
# The libraries configure and build from a source tree without tests/ (with
# -DTAVIK_BUILD_TESTS=OFF): nothing the build of the libraries reads, their
# exported lists least of all, lives among the tests. Copies SOURCE_DIR
# less tests/, build/ and .git into WORK_DIR/src (the same folder each time,
# so that the compiler cache serves the next run), configures it in
# WORK_DIR/build and builds the two libraries.
#
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DC_COMPILER=...
#       -DCXX_COMPILER=... [-DCCACHE_DIR=...] -P build_without_tests.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE_DIR WORK_DIR GENERATOR C_COMPILER CXX_COMPILER)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
        message(FATAL_ERROR "build_without_tests.cmake needs -D${var}=...")
    endif()
endforeach()
set(src ${WORK_DIR}/src)
set(tree ${WORK_DIR}/build)
file(REMOVE_RECURSE ${src} ${tree})
file(MAKE_DIRECTORY ${src})
file(GLOB entries LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
foreach(entry IN LISTS entries)
    # Nor this build's own tree, wherever it lies.
    file(REAL_PATH ${SOURCE_DIR}/${entry} real)
    string(FIND "${WORK_DIR}/" "${real}/" at)
    if(entry MATCHES "^(tests|build|\\.git|\\.cache)$" OR at EQUAL 0)
        continue()
    endif()
    file(COPY ${SOURCE_DIR}/${entry} DESTINATION ${src})
endforeach()

set(cache "")
if(CCACHE_DIR)
    set(cache -DTAVIK_CCACHE_DIR=${CCACHE_DIR})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${src} -B ${tree} -G ${GENERATOR}
        -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${cache}
        -DTAVIK_BUILD_TESTS=OFF
    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "a source tree without tests/ does not configure with -DTAVIK_BUILD_TESTS=OFF:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${tree} --target tavik_hal tavik_utils
    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "a source tree without tests/ does not build its libraries:\n${out}")
endif()
message(STATUS "the libraries build from a source tree without tests/")
