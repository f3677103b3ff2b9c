# CPack post-build step: writes CPACK_DEBIAN_PACKAGE_MULTIARCH into the
# control file of each Debian package that lacks a Multi-Arch field (CPack
# before 3.31 has no such field), by unpacking and rebuilding it with
# dpkg-deb. Packages that already carry the field are left alone.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT deb MATCHES "\\.deb$")
        continue()
    endif()
    execute_process(COMMAND dpkg-deb --field ${deb} Multi-Arch
        OUTPUT_VARIABLE field OUTPUT_STRIP_TRAILING_WHITESPACE
        COMMAND_ERROR_IS_FATAL ANY)
    if(field)
        continue()
    endif()
    set(tree ${deb}.tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
    # CPack ends the stanza with an empty line: the field goes before it.
    file(READ ${tree}/DEBIAN/control control)
    string(STRIP "${control}" control)
    file(WRITE ${tree}/DEBIAN/control "${control}\nMulti-Arch: ${CPACK_DEBIAN_PACKAGE_MULTIARCH}\n")
    execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${deb}
        OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree})
endforeach()
