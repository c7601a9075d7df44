# Installation of vdrelay, its companion programs, their manual pages, the guide and its examples.
#
# The Debian package (debian/) installs exactly this: debhelper runs cmake --install into the
# package, so whatever is installed here is packaged, and dpkg removes it again; there is no
# uninstall target. The binary goes to sbin: the MTA runs it and administrators test routes
# with it, users never do. The pages go to the man sections their names end in (vdrelay.8:
# system administration), gzip-compressed as Debian ships them.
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
# The guide's scripts, to run or to copy from /usr/share/doc/vdrelay/examples: Debian policy lets
# examples stay executable, and dh_fixperms and dh_compress leave that folder as it is.
file(GLOB vdrelay_examples CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/doc/examples/*")
install(PROGRAMS ${vdrelay_examples} DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples")
