# What `cmake --install` puts on a Linux system, and the Debian package CPack makes from the same
# rules: the program, its menu entry and its icons. Tests, the stand-in and tools stay out.
include(GNUInstallDirs)

set(WENDROVA_APP_ID "one.lenticorva.parlendo.desktop")
set(WENDROVA_PRODUCT_NAME "Wendrova")
set(WENDROVA_DESCRIPTION "Wendrova: sprechen statt tippen, auf dem Computer")
set(WENDROVA_PACKAGE_NAME "parlendo-desktop")

install(TARGETS wendrova RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The entry's Exec names the installed program, so it is written when the prefix is known: at
# install time (`--prefix` and CPack's /usr may differ from the configured prefix).
set(WENDROVA_DESKTOP_TEMPLATE
  ${CMAKE_CURRENT_LIST_DIR}/linux/${WENDROVA_APP_ID}.desktop.in)
set(WENDROVA_DESKTOP_STAGED ${PROJECT_BINARY_DIR}/packaging/${WENDROVA_APP_ID}.desktop)
install(CODE "
  set(WENDROVA_APP_ID \"${WENDROVA_APP_ID}\")
  set(WENDROVA_PRODUCT_NAME \"${WENDROVA_PRODUCT_NAME}\")
  set(WENDROVA_DESCRIPTION \"${WENDROVA_DESCRIPTION}\")
  set(WENDROVA_INSTALLED_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/wendrova\")
  configure_file(\"${WENDROVA_DESKTOP_TEMPLATE}\" \"${WENDROVA_DESKTOP_STAGED}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\"
    TYPE FILE FILES \"${WENDROVA_DESKTOP_STAGED}\")
")

# The icon theme's sizes that icons/ has; 128x128@2x is the 256-pixel image.
foreach(icon IN ITEMS "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256")
  string(REPLACE ":" ";" icon ${icon})
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${file}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
    RENAME ${WENDROVA_APP_ID}.png)
endforeach()

# The tray's images for panels that show them untinted, found by name in the icon theme.
install(FILES ${WENDROVA_TRAY_ICONS} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/status)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME ${WENDROVA_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "lenticorva")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${WENDROVA_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "lenticorva")
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
# The libraries the program links decide the dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package carries the program without its debugging information.
set(CPACK_STRIP_FILES ON)
include(CPack)
