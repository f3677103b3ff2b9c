# SPDX-License-Identifier: MIT
# Debian packages through CPack (cpack -G DEB in a build tree; a release is
# made with scripts/package, which builds with Debian's flags first):
#   libtavik-hal1      the shared libraries, with a symbols file and an
#                      ldconfig trigger
#   libtavik-hal-dev   headers, pkg-config files, CMake package, manual pages
#   tavik-hal-tools    the bring-up tools
#   libtavik-hal-doc   the HTML reference (architecture-independent)
# and a -dbgsym package beside each one with binaries: those are stripped,
# their debug information goes there.
# The package names are set in TavikInstall.cmake. Include this file after
# every install rule's owner has been read.
set(CPACK_PACKAGE_NAME tavik-hal)
set(CPACK_PACKAGE_VENDOR "Tavik")
set(CPACK_PACKAGE_CONTACT "Tavik developers <dev@tavik.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# CPack's own default, which keeps it from putting one summary before each
# package's description: every package has a summary of its own below.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
# The Debian revision: the packaging's own version of this upstream release.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(TAVIK_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE tavik-hal)
# Each package carries cmake/debian/changelog: its newest entry is this
# version, or the packages would say one thing and their changelog another.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog newest LIMIT_COUNT 1)
string(REPLACE "." "\\." version_pattern "${TAVIK_DEB_VERSION}")
if(NOT newest MATCHES "^${CPACK_DEBIAN_PACKAGE_SOURCE} \\(${version_pattern}\\) ")
    message(FATAL_ERROR "cmake/debian/changelog begins with '${newest}': "
        "add an entry for ${CPACK_DEBIAN_PACKAGE_SOURCE} (${TAVIK_DEB_VERSION}) at its top")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(TAVIK_BUILD_TOOLS)
    list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
if(TAVIK_BUILD_DOCS)
    list(APPEND CPACK_COMPONENTS_ALL doc)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A -dbgsym package for the components with binaries only: CPack finds them
# by starting file on every packaged file, some 270 in the -dev package's
# manual pages and the API reference, which have none. (A component's OFF
# cannot undo a global ON: CPack takes the first of the two that is true.)
set(CPACK_DEBIAN_RUNTIME_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_TOOLS_DEBUGINFO_PACKAGE ON)
# The toolchain's own binutils split and strip a cross build's binaries.
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_DOC_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_DOC_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${TAVIK_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "${CPACK_DEBIAN_DOC_PACKAGE_NAME}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${TAVIK_DEB_VERSION})")

# One summary per package, then what it holds (CPack indents the lines and
# turns an empty one into Debian's paragraph mark).
set(about "libtavik_hal gives applications of an embedded Linux controller its CAN
channels (SocketCAN), serial ports (termios) and GPIO lines (sysfs, with an
input monitor thread) through a plain C interface.
")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "CAN, serial port and GPIO access library
${about}
This package holds the shared libraries libtavik_hal and libtavik_utils
(the default monotonic clock and log rate limit).")
set(CPACK_DEBIAN_DEV_DESCRIPTION "CAN, serial port and GPIO access library - development files
${about}
This package holds the headers, the pkg-config files, the CMake package
and the section-3 manual pages.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "bring-up tools for CAN channels, serial ports and GPIO lines
tavik-can sends, dumps and configures CAN channels in can-utils' notation,
tavik-gpio reads, sets and watches GPIO lines, and tavik-serial opens,
configures and exchanges bytes on serial ports: small commands for
bringing a controller's interfaces up from a shell, built on libtavik_hal.")
set(CPACK_DEBIAN_DOC_DESCRIPTION "CAN, serial port and GPIO access library - API reference
${about}
This package holds the HTML reference of the library's C interface.")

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

# The runtime package's control files: the symbols file (what programs
# built against it depend on, made from the exported lists), a shlibs file
# for tools that read no symbols file (TavikAbi.cmake makes it), and the
# trigger that runs ldconfig once per dpkg run, in place of the postinst and
# postrm scripts CPack writes (TavikDebPostBuild.cmake removes those).
set(control ${CMAKE_BINARY_DIR}/debian/runtime-control)
configure_file(${TAVIK_SYMBOLS_FILE} ${control}/symbols COPYONLY)
configure_file(${TAVIK_ABI_DIR}/shlibs ${control}/shlibs COPYONLY)
file(WRITE ${control}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${control}/symbols ${control}/shlibs ${control}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The library packages install side by side with their other architectures.
# The tools cannot (the same /usr/bin files), but serve any architecture's
# dependencies, as does the documentation. CPack writes this field itself
# from 3.31 on; before, the post-build step adds it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_MULTIARCH same)
set(CPACK_DEBIAN_DEV_PACKAGE_MULTIARCH same)
set(CPACK_DEBIAN_TOOLS_PACKAGE_MULTIARCH foreign)
set(CPACK_DEBIAN_DOC_PACKAGE_MULTIARCH foreign)
# Before packing: the packaged forms of files whose installed form suits a
# prefix that may move. After: the control fields CPack lacks.
set(CPACK_TAVIK_PACKAGED_PC_DIR ${CMAKE_BINARY_DIR}/pkgconfig-usr)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/TavikDebStage.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/TavikDebPostBuild.cmake)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")
include(CPack)
