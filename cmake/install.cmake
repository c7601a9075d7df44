# Installation, uninstallation and the Debian package of vdrelay.
#
# The binary goes to sbin: the MTA runs it and administrators test routes with it, users
# never do. The pages go to the man sections their names end in (vdrelay.8: system
# administration), gzip-compressed as Debian ships them.
include(GNUInstallDirs)

install(TARGETS vdrelay RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# Companion programs install beside it once they are built here.
foreach(companion vdcheck vdrelay-socketmap)
  if(TARGET ${companion})
    install(TARGETS ${companion} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  endif()
endforeach()

file(GLOB vdrelay_man_pages CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/doc/*.[1-8]")
set(vdrelay_compressed_pages)
foreach(page ${vdrelay_man_pages})
  get_filename_component(page_name "${page}" NAME)
  string(REGEX REPLACE "^.*\\.([1-8])$" "\\1" section "${page_name}")
  set(compressed "${PROJECT_BINARY_DIR}/man/${page_name}.gz")
  add_custom_command(OUTPUT "${compressed}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/man"
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" "${page}" "${compressed}"
    DEPENDS "${page}" VERBATIM)
  list(APPEND vdrelay_compressed_pages "${compressed}")
  install(FILES "${compressed}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
endforeach()
add_custom_target(vdrelay_man_pages ALL DEPENDS ${vdrelay_compressed_pages})

install(FILES "${PROJECT_SOURCE_DIR}/doc/maps.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# CMake has no uninstall of its own, and its install_manifest.txt leaves out DESTDIR and is
# overwritten by every install, cpack's staging ones too. So each install adds the real paths
# it wrote to a list of ours (cpack's staging installs aside), and uninstall removes them all.
set(VDRELAY_INSTALLED_LIST "${PROJECT_BINARY_DIR}/vdrelay-installed.txt")
install(CODE "
  if(NOT \"\$ENV{DESTDIR}\" MATCHES \"/_CPack_Packages/\")
    foreach(path IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
      file(APPEND \"${VDRELAY_INSTALLED_LIST}\" \"\$ENV{DESTDIR}\${path}\\n\")
    endforeach()
  endif()")
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DINSTALLED_LIST=${VDRELAY_INSTALLED_LIST}
    -P ${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake
  VERBATIM)

set(VDRELAY_PACKAGE_MAINTAINER "vdrelay maintainers <postmaster@localhost>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vdrelay)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VDRELAY_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "delivery program for the virtual domains of a mail host")
set(CPACK_PACKAGE_DESCRIPTION "vdrelay is run by the MTA once per message for the recipients in the
host's virtual domains. It expands each domain's aliases, maps virtual users to
physical users or addresses through Berkeley DB hash maps, drops duplicates and
hands the message back to sendmail once for all final recipients.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps on the built binary, never by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# vdrelay hands every message to /usr/lib/sendmail, which any MTA package provides.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "postfix | mail-transport-agent")
include(CPack)
