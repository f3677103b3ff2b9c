# SPDX-License-Identifier: MIT
# CPack pre-build step, on the staged files of the Debian packages (before
# CPack splits the debug information off and strips the binaries):
#   - the packaged forms of what an installed prefix carries for being
#     movable: packages install in /usr, where the loader finds the
#     libraries without a RUNPATH and pkg-config takes plain paths (a
#     `cmake --install` prefix keeps the tools' $ORIGIN RUNPATH and the
#     relocatable pkg-config files);
#   - no .comment or .note section in the binaries (compiler version
#     strings), as Debian's own packages are stripped.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(f IN LISTS staged)
    if(IS_SYMLINK "${f}")
        continue()
    endif()
    if(f MATCHES "/usr/bin/tavik-[a-z]+$")
        file(RPATH_REMOVE FILE "${f}")
    elseif(f MATCHES "/pkgconfig/(tavik_[a-z]+\\.pc)$")
        file(COPY_FILE "${CPACK_TAVIK_PACKAGED_PC_DIR}/${CMAKE_MATCH_1}" "${f}")
    endif()
    file(READ "${f}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
        execute_process(COMMAND ${CPACK_OBJCOPY_EXECUTABLE} --remove-section=.comment --remove-section=.note "${f}"
            COMMAND_ERROR_IS_FATAL ANY)
    endif()
endforeach()
