# SPDX-License-Identifier: MIT
# CPack post-build step: writes each component's
# CPACK_DEBIAN_<COMPONENT>_PACKAGE_MULTIARCH into the control file of its
# Debian package when that lacks a Multi-Arch field (CPack before 3.31 has no
# such field), by unpacking and rebuilding it with dpkg-deb. Packages that
# already carry the field, or whose component names none, are left alone.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT deb MATCHES "\\.deb$")
        continue()
    endif()
    execute_process(COMMAND dpkg-deb --field ${deb} Package Multi-Arch
        OUTPUT_VARIABLE fields COMMAND_ERROR_IS_FATAL ANY)
    if(fields MATCHES "Multi-Arch:")
        continue()
    endif()
    string(REGEX REPLACE "^Package: ([^\n]*).*" "\\1" package "${fields}")
    set(multiarch "")
    foreach(component IN LISTS CPACK_COMPONENTS_ALL)
        string(TOUPPER ${component} c)
        if(package STREQUAL "${CPACK_DEBIAN_${c}_PACKAGE_NAME}")
            set(multiarch "${CPACK_DEBIAN_${c}_PACKAGE_MULTIARCH}")
        endif()
    endforeach()
    if(NOT multiarch)
        continue()
    endif()
    set(tree ${deb}.tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
    # CPack ends the stanza with an empty line: the field goes before it.
    file(READ ${tree}/DEBIAN/control control)
    string(STRIP "${control}" control)
    file(WRITE ${tree}/DEBIAN/control "${control}\nMulti-Arch: ${multiarch}\n")
    execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${deb}
        OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree})
endforeach()
