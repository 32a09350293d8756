# cpack -G DEB in the build tree (build/linux-release for a site: the
# profile-guided ptzd): a Debian package of what gateway/ installs, under
# /usr, with the shared libraries' packages as its dependencies.
set(CPACK_PACKAGE_NAME quorvale)
set(CPACK_PACKAGE_VENDOR "Quorvale")
set(CPACK_PACKAGE_CONTACT "Quorvale gateway maintainers <ptzd@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PTZ camera gateway (ptzd) with the Quorvale driver module")
# One string: a list of them would be joined with ";" into the Description.
set(CPACK_PACKAGE_DESCRIPTION "ptzd shares the serial lines of KR-3170V speed domes between many \
clients: an HTTP and WebSocket API, a web control panel and an ONVIF PTZ service. It loads the \
Quorvale driver module as a surveillance host does.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The unit is written at install time with the prefix it is installed under.
set(CPACK_SET_DESTDIR ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Only what a site runs: no test programs, benchmarks or build-only parts.
set(CPACK_STRIP_FILES ON)
include(CPack)
