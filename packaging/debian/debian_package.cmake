# The Debian package of this build: cpack -G DEB in the build folder (or
# packaging/debian/build-packages.sh for both packages of a release). The build
# with the window makes tarnwell-datalogger, the one without Qt
# tarnwell-datalogger-headless; the two hold the same program at the same
# paths, so one of them is installed at a time.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TARNWELL_PACKAGE_NAME})
# The version of the project() line, as the Windows version resource and
# installer carry it; the changelog's newest entry names the same (a test
# holds them together).
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tarnwell")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tarnwell developers <developers@tarnwell.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies from the libraries the program links, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The program stripped, its symbols in the -dbgsym package beside it (found by
# build id, as Debian's own).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/finish_dbgsym.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(tarnwell_what_it_does
"The Tarnwell RS232 DataLogger records everything arriving on any number of
serial ports (RS-232, USB adapters, virtual ports) into plain files, byte for
byte, with a time index beside each log that says when the bytes arrived. A
port that is unplugged and comes back resumes into the same file.
")
if(TARNWELL_WITH_GUI)
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serial port logger: every byte received into plain files")
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${tarnwell_what_it_does}
This package holds the program with its window. The same program logs without
a display, from boot as a systemd service (a user unit, or a system unit for a
named user), is set up from a shell (--list, --set, --enable, --status), reads
its logs back by time (--times, --slice, --pcap, --lines) and publishes the
ports it logs to an MQTT broker.")
    set(other tarnwell-datalogger-headless)
    # Whatever needs the logger without its window is content with this one.
    set(CPACK_DEBIAN_PACKAGE_PROVIDES ${other})
else()
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serial port logger without a window, for boards with no display")
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${tarnwell_what_it_does}
This package holds the program built without its window and without Qt, for
a board or server with no display: the headless logger with its systemd units,
the command line that sets the ports up, the log tools and the MQTT publisher
and collector. The package tarnwell-datalogger holds the same program with its
window; one of the two is installed.")
    set(other tarnwell-datalogger)
endif()
set(CPACK_DEBIAN_PACKAGE_CONFLICTS ${other})
set(CPACK_DEBIAN_PACKAGE_REPLACES ${other})
include(CPack)
