# Packages of what `cmake --install` installs: a Debian package of the Linux
# programs, a ZIP of the Windows ones.
set(CPACK_PACKAGE_NAME "stocker-picker")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "hand a short text between processes through named shared memory")
# One line a line of the package's description, each within Debian's 80
# columns.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Two console programs: stocker makes a named region of shared memory,\n"
    "stores the text HelloWorld in it and holds it for ten seconds; picker,\n"
    "run meanwhile, opens the region and prints the text. Regions are\n"
    "private to each user, live in RAM, and end with their last holder.")
set(CPACK_PACKAGE_CONTACT "The stocker and picker developers <developers@stocker-picker.example>")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
# The user's changelog's newest entry is of the version in project().
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md user_newest REGEX "^## " LIMIT_COUNT 1)
if(NOT user_newest STREQUAL "## ${PROJECT_VERSION}")
  message(FATAL_ERROR "CHANGELOG.md's newest entry is not of version ${PROJECT_VERSION} (project()'s): "
                      "\"${user_newest}\"")
endif()
if(WIN32)
  set(CPACK_GENERATOR "ZIP")
  set(CPACK_SYSTEM_NAME "windows-x86")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGE_FILE_NAME "${zip_folder}")
else()
  # The version stands once, in project(): the manual pages take it, and the
  # changelog's newest entry must be of it.
  file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog newest LIMIT_COUNT 1)
  if(NOT newest MATCHES "^stocker-picker \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog's newest entry is not of version ${PROJECT_VERSION} "
                        "(project()'s): \"${newest}\"")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
  foreach(page stocker.1 picker.1)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/${page}.in ${PROJECT_BINARY_DIR}/${page} @ONLY)
  endforeach()
  # The library's pages: one a call, and its guarantees in section 7.
  set(library_pages CreateFileMappingA.3 OpenFileMappingA.3 MapViewOfFile.3 UnmapViewOfFile.3 CloseHandle.3
                    GetLastError.3 SetLastError.3 Sleep.3 namedregions.7)
  foreach(page ${library_pages})
    configure_file(${PROJECT_SOURCE_DIR}/packaging/man/${page}.in ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/changelog COPYONLY)
  # The manual pages and the changelog, compressed as Debian keeps them
  # (gzip -n: no name or time inside, so every build makes the same bytes).
  set(compressed)
  foreach(doc stocker.1 picker.1 changelog ${library_pages})
    if(doc IN_LIST library_pages)
      set(doc man/${doc})
    endif()
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${doc}.gz
                       COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${PROJECT_BINARY_DIR}/${doc}
                               ${PROJECT_BINARY_DIR}/${doc}.gz
                       DEPENDS ${PROJECT_BINARY_DIR}/${doc} VERBATIM)
    list(APPEND compressed ${PROJECT_BINARY_DIR}/${doc}.gz)
  endforeach()
  add_custom_target(compressed_docs ALL DEPENDS ${compressed})
  install(FILES ${PROJECT_BINARY_DIR}/stocker.1.gz ${PROJECT_BINARY_DIR}/picker.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  foreach(page ${library_pages})
    string(REGEX REPLACE ".*\\." "" section ${page})
    install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
            COMPONENT development)
  endforeach()
  # The package's own files: its changelog, and lintian's overrides with the
  # reason for each. Only the package installs them.
  install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian
          EXCLUDE_FROM_ALL)
  install(FILES packaging/lintian-overrides DESTINATION share/lintian/overrides RENAME stocker-picker
          COMPONENT debian EXCLUDE_FROM_ALL)
  # Both components, in one package.
  set(CPACK_COMPONENTS_ALL Unspecified debian)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

  set(CPACK_GENERATOR "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
  set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
  set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
  # Linked statically: nothing to depend on.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
endif()
include(CPack)
