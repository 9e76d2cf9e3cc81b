# Packages of what `cmake --install` installs: a Debian package of the Linux
# programs, a ZIP of the Windows ones.
set(CPACK_PACKAGE_NAME "stocker-picker")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "hand a short text between processes through named shared memory")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Two console programs: stocker makes a named region of shared memory, stores the text HelloWorld in it and holds "
    "it for ten seconds; picker, run meanwhile, opens the region and prints the text. Regions are private to each "
    "user, live in RAM, and end with their last holder.")
set(CPACK_PACKAGE_CONTACT "the stocker and picker developers")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
if(WIN32)
  set(CPACK_GENERATOR "ZIP")
  set(CPACK_SYSTEM_NAME "windows-x86")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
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
