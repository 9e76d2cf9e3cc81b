# What goes with the programs beyond the binaries: on Linux the manual pages
# (compressed as Debian keeps them), which the Debian packages (debian/)
# take from the install; on Windows the ZIP, made by CPack.
#
# The version stands once, in project(): the manual pages and the Windows
# files take it, and both changelogs' newest entries must be of it.
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md user_newest REGEX "^## " LIMIT_COUNT 1)
if(NOT user_newest STREQUAL "## ${PROJECT_VERSION}")
  message(FATAL_ERROR "CHANGELOG.md's newest entry is not of version ${PROJECT_VERSION} (project()'s): "
                      "\"${user_newest}\"")
endif()
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^stocker-picker \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "debian/changelog's newest entry is not of version ${PROJECT_VERSION} "
                      "(project()'s): \"${newest}\"")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md
                                                             ${PROJECT_SOURCE_DIR}/debian/changelog)

if(WIN32)
  set(CPACK_PACKAGE_NAME "stocker-picker")
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "hand a short text between processes through named shared memory")
  set(CPACK_PACKAGE_CONTACT "The stocker and picker developers <developers@stocker-picker.example>")
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
  set(CPACK_GENERATOR "ZIP")
  set(CPACK_SYSTEM_NAME "${windows_system}")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGE_FILE_NAME "${zip_folder}")
  include(CPack)
  return()
endif()

foreach(page stocker.1 picker.1)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${page}.in ${PROJECT_BINARY_DIR}/${page} @ONLY)
endforeach()
# The library's pages: one a call, and its guarantees in section 7.
set(library_pages CreateFileMappingA.3 OpenFileMappingA.3 MapViewOfFile.3 UnmapViewOfFile.3 CloseHandle.3
                  GetLastError.3 SetLastError.3 Sleep.3 namedregions.7)
# SetLastError's page is GetLastError's (one page for the pair), whole, so
# that it reads as it is, in the build tree too (man -l).
foreach(page ${library_pages})
  set(source ${page})
  if(page STREQUAL "SetLastError.3")
    set(source GetLastError.3)
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/man/${source}.in ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
endforeach()
# gzip -n: no name or time inside, so every build makes the same bytes.
set(compressed)
foreach(doc stocker.1 picker.1 ${library_pages})
  if(doc IN_LIST library_pages)
    set(doc man/${doc})
  endif()
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${doc}.gz
                     COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${PROJECT_BINARY_DIR}/${doc} ${PROJECT_BINARY_DIR}/${doc}.gz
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
