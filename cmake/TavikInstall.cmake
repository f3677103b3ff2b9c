# SPDX-License-Identifier: MIT
# Installation: libraries, headers, a pkg-config module per library, a CMake
# package (the Debian packages are made from it by debian/rules). Everything
# is relative to the prefix, so an installed tree may be moved, unless
# TAVIK_INSTALL_RELOCATABLE is OFF (the packages, which install in /usr).
#
# Debian's multiarch layout: libraries, pkg-config files and the CMake
# package in lib/<triplet>, so that the packages of two architectures
# install side by side. A prefix install keeps the same layout unless
# CMAKE_INSTALL_LIBDIR says otherwise.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{TAVIK_MULTIARCH_LIBDIR})
    # A tree configured before holds GNUInstallDirs' plain default: move it on
    # once, but keep a directory that someone chose.
    get_property(doc CACHE CMAKE_INSTALL_LIBDIR PROPERTY HELPSTRING)
    if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR} OR doc STREQUAL "Object code libraries (lib)")
        set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
            "Object code libraries (lib/<multiarch triplet>)" FORCE)
    endif()
    set(TAVIK_MULTIARCH_LIBDIR ${CMAKE_INSTALL_LIBDIR} CACHE INTERNAL "")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The Debian package of each install component, by name: debian/control
# fixes them, scripts/check-delivery names them too, and
# tests/delivery/package_names_test.sh compares the three. The documentation
# directory and the symbols file follow them.
set(TAVIK_DEB_RUNTIME_PACKAGE libtavik-hal1)
set(TAVIK_DEB_DEV_PACKAGE libtavik-hal-dev)
set(TAVIK_DEB_DOC_PACKAGE libtavik-hal-doc)

set(TAVIK_INCLUDE_SUBDIR ${CMAKE_INSTALL_INCLUDEDIR}/tavik_hal)
set(TAVIK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavik_hal)

foreach(lib tavik_hal tavik_utils)
    target_include_directories(${lib} INTERFACE "$<INSTALL_INTERFACE:${TAVIK_INCLUDE_SUBDIR}>")
endforeach()

install(TARGETS tavik_hal tavik_utils tavik_utils_after_hal
    EXPORT tavik_hal_targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT runtime
        NAMELINK_COMPONENT dev
    FILE_SET HEADERS DESTINATION ${TAVIK_INCLUDE_SUBDIR}
        COMPONENT dev)

install(EXPORT tavik_hal_targets
    NAMESPACE tavik_hal::
    FILE tavik_halTargets.cmake
    DESTINATION ${TAVIK_CMAKE_DIR}
    COMPONENT dev)

# The cross toolchain file, so that an application is built for the target
# without this source tree; one file for every architecture's dev package.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-gnu.cmake
    DESTINATION ${CMAKE_INSTALL_DATADIR}/tavik_hal
    COMPONENT dev)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tavik_halConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/tavik_halConfig.cmake
    INSTALL_DESTINATION ${TAVIK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tavik_halConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/tavik_halConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/tavik_halConfigVersion.cmake
    DESTINATION ${TAVIK_CMAKE_DIR}
    COMPONENT dev)

# pkg-config, in two forms. Relocatable: paths from the file's own place, so
# that a moved tree still works; libdir and includedir do not go through
# ${prefix}, which pkg-config --define-prefix sets two levels above the
# file (one too few for the multiarch directory). In the packages: the plain
# paths of /usr, which never moves, so that pkg-config leaves out the
# system's library directory.
file(RELATIVE_PATH pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
foreach(form installed packaged)
    if(form STREQUAL installed)
        set(TAVIK_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
        set(TAVIK_PC_LIBDIR "\${pcfiledir}/..")
        set(TAVIK_PC_INCLUDEDIR "\${pcfiledir}/${pc_to_prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
        set(TAVIK_PC_UTILS_SEARCH "-L\${libdir},")
        set(dir ${CMAKE_CURRENT_BINARY_DIR})
    else()
        set(TAVIK_PC_PREFIX /usr)
        set(TAVIK_PC_LIBDIR /usr/${CMAKE_INSTALL_LIBDIR})
        set(TAVIK_PC_INCLUDEDIR /usr/${CMAKE_INSTALL_INCLUDEDIR})
        set(TAVIK_PC_UTILS_SEARCH "")
        set(dir ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig-usr)
    endif()
    foreach(pc tavik_hal tavik_utils)
        configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${dir}/${pc}.pc @ONLY)
    endforeach()
endforeach()
set(pc_dir ${CMAKE_CURRENT_BINARY_DIR})
if(NOT TAVIK_INSTALL_RELOCATABLE)
    set(pc_dir ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig-usr)
endif()
foreach(pc tavik_hal tavik_utils)
    install(FILES ${pc_dir}/${pc}.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)
endforeach()
