# SPDX-License-Identifier: MIT
# Installation: libraries, headers, a pkg-config module per library, a CMake
# package, and Debian packages through CPack. Everything is relative to the
# prefix, so an installed tree may be moved.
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

# pkg-config: prefix from the file's own place, so a moved tree still works.
file(RELATIVE_PATH TAVIK_PC_TO_PREFIX
    /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" TAVIK_PC_TO_PREFIX "${TAVIK_PC_TO_PREFIX}")
foreach(pc tavik_hal tavik_utils)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)
endforeach()

# Debian packages: cpack -G DEB in a build tree.
set(CPACK_PACKAGE_NAME tavik-hal)
set(CPACK_PACKAGE_VENDOR "Tavik")
set(CPACK_PACKAGE_CONTACT "Tavik developers <dev@tavik.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(TAVIK_BUILD_TOOLS)
    list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtavik-hal1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtavik-hal-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libtavik-hal1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tavik-hal-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libtavik-hal1 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "CAN, serial and GPIO access library (runtime)")
set(CPACK_COMPONENT_DEV_DESCRIPTION "CAN, serial and GPIO access library (headers, pkg-config, CMake package)")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "CAN, serial and GPIO bring-up tools over the access library (tavik-can, tavik-gpio, tavik-serial)")
# The libc dependency comes from dpkg-shlibdeps, not from a hand-written list.
# The tools' own libraries are found in the build tree; their package is
# named above.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
# can_set_bitrate and can_reopen run ifconfig and ip through the shell. Frames,
# filters, link state, serial ports and GPIO need neither, nor do links that
# the system brings up itself: recommended, not required.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "iproute2, net-tools")
# The library packages install side by side with their other architectures.
# The tools cannot (the same /usr/bin files), but serve any architecture's
# dependencies. CPack writes this field itself from 3.31 on; before, the
# post-build step adds it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_MULTIARCH same)
set(CPACK_DEBIAN_DEV_PACKAGE_MULTIARCH same)
set(CPACK_DEBIAN_TOOLS_PACKAGE_MULTIARCH foreign)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/TavikDebMultiArch.cmake)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")
include(CPack)
