# SPDX-License-Identifier: MIT
# CPack post-build step, on each built Debian package (and -dbgsym package),
# by unpacking and rebuilding it with dpkg-deb where something is to change:
#   - writes the component's CPACK_DEBIAN_<COMPONENT>_PACKAGE_MULTIARCH into
#     the control file when that lacks a Multi-Arch field (CPack before 3.31
#     has no such field); a -dbgsym package of a Multi-Arch: same package is
#     "same" too, as its files sit in build-id paths of their own;
#   - drops the postinst and postrm that CPack writes to run ldconfig in a
#     package whose triggers file already asks dpkg for it;
#   - gives a -dbgsym package its documentation directory as Debian's do, a
#     link to its package's (copyright, changelog), and md5sums of its own
#     files (CPack lists them by the paths of the build tree).
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT deb MATCHES "\\.d?deb$")
        continue()
    endif()
    execute_process(COMMAND dpkg-deb --field ${deb} Package Multi-Arch
        OUTPUT_VARIABLE fields COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE "^Package: ([^\n]*).*" "\\1" package "${fields}")
    string(REGEX REPLACE "-dbgsym$" "" parent "${package}")
    set(multiarch "")
    if(NOT fields MATCHES "Multi-Arch:")
        foreach(component IN LISTS CPACK_COMPONENTS_ALL)
            string(TOUPPER ${component} c)
            if(parent STREQUAL "${CPACK_DEBIAN_${c}_PACKAGE_NAME}")
                set(multiarch "${CPACK_DEBIAN_${c}_PACKAGE_MULTIARCH}")
            endif()
        endforeach()
        if(NOT package STREQUAL parent AND NOT multiarch STREQUAL "same")
            set(multiarch "")
        endif()
    endif()
    execute_process(COMMAND dpkg-deb --ctrl-tarfile ${deb}
        COMMAND tar -t OUTPUT_VARIABLE control_files COMMAND_ERROR_IS_FATAL ANY)
    set(ldconfig_trigger FALSE)
    if(control_files MATCHES "triggers")
        execute_process(COMMAND dpkg-deb --info ${deb} triggers
            OUTPUT_VARIABLE triggers COMMAND_ERROR_IS_FATAL ANY)
        if(triggers MATCHES "activate-noawait ldconfig")
            set(ldconfig_trigger TRUE)
        endif()
    endif()
    set(dbgsym FALSE)
    if(NOT package STREQUAL parent)
        set(dbgsym TRUE)
    endif()
    if(NOT multiarch AND NOT ldconfig_trigger AND NOT dbgsym)
        continue()
    endif()

    set(tree ${deb}.tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
    if(multiarch)
        # CPack ends the stanza with an empty line: the field goes before it.
        file(READ ${tree}/DEBIAN/control control)
        string(STRIP "${control}" control)
        file(WRITE ${tree}/DEBIAN/control "${control}\nMulti-Arch: ${multiarch}\n")
    endif()
    if(ldconfig_trigger)
        foreach(script postinst postrm)
            if(EXISTS ${tree}/DEBIAN/${script})
                file(READ ${tree}/DEBIAN/${script} text)
                # Only CPack's own script, which does nothing but ldconfig.
                string(REGEX REPLACE "[ \t\n]+" " " rest "${text}")
                string(REGEX REPLACE "^#!/bin/sh set -e if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then ldconfig fi ?$" "" rest "${rest}")
                if(rest STREQUAL "")
                    file(REMOVE ${tree}/DEBIAN/${script})
                else()
                    message(FATAL_ERROR "${deb}: ${script} does more than ldconfig:\n${text}")
                endif()
            endif()
        endforeach()
    endif()
    if(dbgsym)
        file(MAKE_DIRECTORY ${tree}/usr/share/doc)
        file(CREATE_LINK ${parent} ${tree}/usr/share/doc/${package} SYMBOLIC)
        file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/usr/*)
        list(SORT files)
        set(sums "")
        foreach(f IN LISTS files)
            if(NOT IS_SYMLINK ${tree}/${f})
                file(MD5 ${tree}/${f} sum)
                string(APPEND sums "${sum}  ${f}\n")
            endif()
        endforeach()
        file(WRITE ${tree}/DEBIAN/md5sums "${sums}")
    endif()
    execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${deb}
        OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree})
endforeach()
