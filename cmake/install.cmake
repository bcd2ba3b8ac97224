# Install rules and the Debian package (`make package`). The program and what it finds beside
# it at run time (tray icons) go to lib/velquarrine under the prefix, with a relative link in
# bin; the bundle's resources/ (the country database), data of no architecture, go to
# share/velquarrine. framework/install_layout.hpp recognises those folders as an installed
# program's. The core is not installed (it is not packaged in Debian): the user puts it in
# /usr/local/lib/velquarrine, ~/.local/lib/velquarrine or on PATH, never in the package's own
# folders. The stand-ins are for tests and development only.
if(NOT (UNIX AND NOT APPLE))
  return()
endif()

set(VELQ_INSTALL_DIR lib/velquarrine)
set(VELQ_PACKAGE_NAME velquarrine)
set(VELQ_PACKAGE_MAINTAINER "Velquarrine <packages@velquarrine.com>")
set(VELQ_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging/linux)
set(VELQ_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
# The maker's site, the domain of the app id and of the maintainer's address.
set(VELQ_HOMEPAGE https://velquarrine.com/)
# What the release brings, in the metainfo's release (the changelog says it in its own lines).
set(VELQ_RELEASE_NOTE "Sign in, pick a node of the subscription and connect through the mihomo core, \
with the desktop's proxy setting pointed at it; smart, global and advanced routing modes.")
# Folders the install makes are 0755 whatever the umask of the one who builds the package.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${VELQ_PACKAGING_DIR}/desktop.in ${VELQ_PACKAGING_DIR}/metainfo.xml.in ${VELQ_PACKAGING_DIR}/changelog.in)

# The release date stands beside the version in version.json (YYYY-MM-DD); the metainfo and the
# changelog carry it.
string(JSON VELQ_RELEASE_DATE ERROR_VARIABLE velq_date_error GET "${VELQ_VERSION_JSON}" date)
if(velq_date_error OR NOT VELQ_RELEASE_DATE MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
  message(FATAL_ERROR "version.json: \"date\" must be the release date as YYYY-MM-DD")
endif()
# The changelog's date is RFC 2822, whose weekday is computed here (Sakamoto's method).
set(velq_year ${CMAKE_MATCH_1})
set(velq_day_text ${CMAKE_MATCH_3})
math(EXPR velq_month "${CMAKE_MATCH_2}")
math(EXPR velq_day "${CMAKE_MATCH_3}")
set(velq_offsets 0 3 2 5 0 3 5 1 4 6 2 4)
set(velq_month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(velq_day_names Sun Mon Tue Wed Thu Fri Sat)
math(EXPR velq_index "${velq_month} - 1")
list(GET velq_offsets ${velq_index} velq_offset)
list(GET velq_month_names ${velq_index} velq_month_name)
set(velq_y ${velq_year})
if(velq_month LESS 3)
  math(EXPR velq_y "${velq_y} - 1")
endif()
math(EXPR velq_weekday "(${velq_y} + ${velq_y} / 4 - ${velq_y} / 100 + ${velq_y} / 400 + ${velq_offset} + ${velq_day}) % 7")
list(GET velq_day_names ${velq_weekday} velq_day_name)
set(VELQ_RELEASE_DATE_RFC2822 "${velq_day_name}, ${velq_day_text} ${velq_month_name} ${velq_year} 00:00:00 +0000")

configure_file(${VELQ_PACKAGING_DIR}/desktop.in ${VELQ_PACKAGING_OUT}/${VELQ_APP_ID}.desktop @ONLY)
configure_file(${VELQ_PACKAGING_DIR}/metainfo.xml.in ${VELQ_PACKAGING_OUT}/${VELQ_APP_ID}.metainfo.xml @ONLY)
configure_file(${VELQ_PACKAGING_DIR}/changelog.in ${VELQ_PACKAGING_OUT}/changelog @ONLY)
# Debian wants the changelog and the manual page compressed at the highest level, without a
# timestamp.
add_custom_command(OUTPUT ${VELQ_PACKAGING_OUT}/changelog.gz
  COMMAND sh -c "gzip -9 -n -c changelog > changelog.gz.tmp && mv changelog.gz.tmp changelog.gz"
  DEPENDS ${VELQ_PACKAGING_OUT}/changelog
  WORKING_DIRECTORY ${VELQ_PACKAGING_OUT}
  VERBATIM)
add_custom_command(OUTPUT ${VELQ_PACKAGING_OUT}/velquarrine.1.gz
  COMMAND sh -c "gzip -9 -n -c \"$1\" > velquarrine.1.gz.tmp && mv velquarrine.1.gz.tmp velquarrine.1.gz"
          sh ${VELQ_PACKAGING_DIR}/velquarrine.1
  DEPENDS ${VELQ_PACKAGING_DIR}/velquarrine.1
  WORKING_DIRECTORY ${VELQ_PACKAGING_OUT}
  VERBATIM)

# The menu icon in the desktop's icon theme: drawn from the master icon at each size, and the
# master itself as the scalable one.
set(VELQ_THEME_ICON_SIZES 16 24 32 48 64 128 256 512)
set(velq_theme_icons)
foreach(size ${VELQ_THEME_ICON_SIZES})
  set(dir ${VELQ_PACKAGING_OUT}/hicolor/${size}x${size}/apps)
  add_custom_command(OUTPUT ${dir}/${VELQ_APP_ID}.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND rsvg-convert --width ${size} --height ${size} --format png --output ${dir}/${VELQ_APP_ID}.png.tmp
            ${VELQ_MASTER_ICON}
    COMMAND ${CMAKE_COMMAND} -E rename ${dir}/${VELQ_APP_ID}.png.tmp ${dir}/${VELQ_APP_ID}.png
    DEPENDS ${VELQ_MASTER_ICON}
    VERBATIM)
  list(APPEND velq_theme_icons ${dir}/${VELQ_APP_ID}.png)
  install(FILES ${dir}/${VELQ_APP_ID}.png DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(velq_packaging_files ALL
  DEPENDS ${velq_theme_icons} ${VELQ_PACKAGING_OUT}/changelog.gz ${VELQ_PACKAGING_OUT}/velquarrine.1.gz)

# The link in bin, relative so that it holds under any prefix and in an unpacked package.
file(CREATE_LINK ../${VELQ_INSTALL_DIR}/velquarrine ${VELQ_PACKAGING_OUT}/velquarrine SYMBOLIC)

# The window's process sits beside the program, which starts it from its own folder.
install(TARGETS velquarrine velquarrine-view RUNTIME DESTINATION ${VELQ_INSTALL_DIR})
# Data files: 0644 whatever mode the checkout or the build gave them.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/icons/tray DESTINATION ${VELQ_INSTALL_DIR}/icons
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(DIRECTORY ${CMAKE_BINARY_DIR}/resources/ DESTINATION share/${VELQ_PACKAGE_NAME} OPTIONAL
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${VELQ_PACKAGING_OUT}/velquarrine DESTINATION bin)
install(FILES ${VELQ_PACKAGING_OUT}/velquarrine.1.gz DESTINATION share/man/man1)
install(FILES ${VELQ_PACKAGING_OUT}/${VELQ_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${VELQ_PACKAGING_OUT}/${VELQ_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${VELQ_MASTER_ICON} DESTINATION share/icons/hicolor/scalable/apps RENAME ${VELQ_APP_ID}.svg)
# The notices of the third-party code and fonts in the embedded web interface, which its build
# writes beside web/dist (web/vite.config.ts).
install(FILES ${VELQ_PACKAGING_DIR}/copyright ${VELQ_PACKAGING_OUT}/changelog.gz
  ${CMAKE_SOURCE_DIR}/web/dist-notices/third-party-notices.txt
  DESTINATION share/doc/${VELQ_PACKAGE_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VELQ_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${VELQ_VERSION})
set(CPACK_PACKAGE_VENDOR Velquarrine)
set(CPACK_PACKAGE_CONTACT "${VELQ_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rule-based proxy client for the mihomo core")
# Debian's description lines stay under 80 columns; CPack indents them and marks empty ones.
set(CPACK_PACKAGE_DESCRIPTION "Runs the mihomo proxy core on the desktop and points the desktop's proxy
setting at it, so that traffic passes through the node of the subscription
that the user chose.

The mihomo core itself is not included: install its executable as
/usr/local/lib/velquarrine/mihomo, ~/.local/lib/velquarrine/mihomo or
anywhere on PATH as mihomo.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELQ_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${VELQ_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The desktop proxy switch writes the GNOME proxy settings through GSettings, which needs the
# schemas and a backend that keeps what is written. Without Qt's Wayland platform the program
# cannot start on a Wayland desktop that has no XWayland, and the app id and the launcher's
# activation token need it where XWayland is there.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "dconf-gsettings-backend | gsettings-backend, gsettings-desktop-schemas, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# CPack counts the link in bin at the size of the program it points to; the package's
# Installed-Size is counted again as dpkg-gencontrol counts it.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/deb-installed-size.cmake)
# That script also gives the package one time, the last commit's unless SOURCE_DATE_EPOCH says
# otherwise; it reads the commit at packaging time, so a commit after configuring counts.
set(CPACK_VELQ_SOURCE_DIR ${CMAKE_SOURCE_DIR})
# Last of the install rules: the folders made above are opened to every user whatever the
# umask (the mode asked for above is masked by it), CPack's staging folders among them.
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/install-folder-modes.cmake)
include(CPack)
