# What `cmake --install` lays out (the Debian package is made from the same
# rules). Programs an administrator runs go to bin/sbin, the client library to
# the multiarch library folder, plug-ins and the preload library to
# lib/kolvane, configuration to /etc/kolvane, units and udev rules where
# systemd and udev look. Simulators and tests are not installed.
include(GNUInstallDirs)

set(KOLVANE_PKG_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(KOLVANE_PRIVATE_LIBDIR lib/kolvane)
set(KOLVANE_GEN_DIR ${PROJECT_BINARY_DIR}/packaging)
set(KOLVANE_SYSTEMD_UNITDIR lib/systemd/system)
set(KOLVANE_UDEV_RULESDIR lib/udev/rules.d)
# /etc stays /etc for the usual /usr prefix (GNUInstallDirs' special case).
set(KOLVANE_CONF_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/kolvane)

foreach(program kolvane tuvaro kolvane-reg)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  endif()
endforeach()
foreach(program vspctl kolvanectl)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(TARGETS dravik LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
install(TARGETS dravik LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_ONLY)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/portapi/include/dravik
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
configure_file(${KOLVANE_PKG_DIR}/dravik.pc.in ${KOLVANE_GEN_DIR}/dravik.pc @ONLY)
install(FILES ${KOLVANE_GEN_DIR}/dravik.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Plug-ins install themselves to lib/kolvane/plugins (kolvane_add_plugin).
if(TARGET kolvane-tty)
  install(TARGETS kolvane-tty LIBRARY DESTINATION ${KOLVANE_PRIVATE_LIBDIR})
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/driver/tty/kolvane-tty-run DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES ${KOLVANE_PKG_DIR}/kolvane.ini DESTINATION ${KOLVANE_CONF_DIR})

configure_file(${KOLVANE_PKG_DIR}/tuvaro.service.in ${KOLVANE_GEN_DIR}/tuvaro.service @ONLY)
install(FILES ${KOLVANE_GEN_DIR}/tuvaro.service DESTINATION ${KOLVANE_SYSTEMD_UNITDIR})
# The dispatcher's unit is the one "kolvane -install -automatic -conf
# /etc/kolvane/kolvane.ini" writes, made by the same code.
add_custom_command(OUTPUT ${KOLVANE_GEN_DIR}/kolvane.service
  COMMAND kolvane-unit ${CMAKE_INSTALL_FULL_SBINDIR}/kolvane ${KOLVANE_CONF_DIR}/kolvane.ini
          /var/log/kolvane > ${KOLVANE_GEN_DIR}/kolvane.service
  DEPENDS kolvane-unit
  COMMENT "kolvane.service")
add_custom_target(kolvane_unit ALL DEPENDS ${KOLVANE_GEN_DIR}/kolvane.service)
install(FILES ${KOLVANE_GEN_DIR}/kolvane.service DESTINATION ${KOLVANE_SYSTEMD_UNITDIR})
install(FILES ${KOLVANE_PKG_DIR}/udev/60-kolvane.rules DESTINATION ${KOLVANE_UDEV_RULESDIR})

# Man pages carry the version and are installed compressed, as Debian wants.
set(KOLVANE_VERSION ${PROJECT_VERSION})
file(GLOB KOLVANE_MAN_SOURCES ${KOLVANE_PKG_DIR}/man/*.[1-8])
set(KOLVANE_MAN_OUTPUTS)
foreach(src ${KOLVANE_MAN_SOURCES})
  get_filename_component(page ${src} NAME)
  string(REGEX MATCH "[1-8]$" section ${page})
  configure_file(${src} ${KOLVANE_GEN_DIR}/man/${page} @ONLY)
  set(gz ${KOLVANE_GEN_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND gzip -9nf -k ${KOLVANE_GEN_DIR}/man/${page}
    DEPENDS ${KOLVANE_GEN_DIR}/man/${page} ${src}
    COMMENT "man page ${page}")
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  list(APPEND KOLVANE_MAN_OUTPUTS ${gz})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${KOLVANE_MAN_OUTPUTS})

set(KOLVANE_DEB_VERSION ${PROJECT_VERSION})
configure_file(${KOLVANE_PKG_DIR}/changelog ${KOLVANE_GEN_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${KOLVANE_GEN_DIR}/changelog.gz
  COMMAND gzip -9nf -k ${KOLVANE_GEN_DIR}/changelog
  DEPENDS ${KOLVANE_GEN_DIR}/changelog)
add_custom_target(changelog ALL DEPENDS ${KOLVANE_GEN_DIR}/changelog.gz)
install(FILES ${KOLVANE_PKG_DIR}/copyright ${KOLVANE_GEN_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
