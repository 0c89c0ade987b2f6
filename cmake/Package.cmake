# The Debian package: `cmake --build <dir> --target package`.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kolvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "KOLVANE developers <support@kolvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serial-port dispatcher for airport check-in equipment")
set(CPACK_PACKAGE_DESCRIPTION
  "KOLVANE makes check-in and boarding-gate devices attached by USB HID,\n\
real serial ports, groups of them or a TCP LAN device appear as virtual COM\n\
ports to applications that only speak serial. It brings the dispatcher\n\
(kolvane), the virtual serial port driver daemon (tuvaro), its client library\n\
(libdravik), SITA and ARINC translators and the splitter, concentrator and\n\
NFC boarding-pass plug-ins.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pcscd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
  ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
# Only the files the install rules name; the build tree's tests stay out.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
