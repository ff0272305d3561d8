# SPDX-License-Identifier: Apache-2.0
# Read by cpack before it makes each package (CPACK_PROJECT_CONFIG_FILE): the time stamp, then
# what it refuses to pack.
include("${CMAKE_CURRENT_LIST_DIR}/cpack_epoch.cmake")

# A build with the development keys is packed only when asked, and then marked (its version ends
# in ~dev): a package of it accepts licenses anybody can sign.
if(CPACK_ACTIVATION_DEVELOPMENT_KEYS AND NOT CPACK_ACTIVATION_ALLOW_DEVELOPMENT_KEYS)
  list(JOIN CPACK_ACTIVATION_DEVELOPMENT_KEYS "\n  " keys)
  message(FATAL_ERROR
    "refusing to pack a build with development keys, whose private halves are committed with "
    "the sources:\n  ${keys}\nBuild with your own keys, or configure with "
    "-DACTIVATION_ALLOW_DEVELOPMENT_KEYS=ON to pack it with its versions marked ~dev.")
endif()

if(CPACK_GENERATOR STREQUAL "DEB")
  # Fields that could not be found at configure time (Built-Using, Depends).
  if(CPACK_ACTIVATION_DEB_PROBLEMS)
    list(JOIN CPACK_ACTIVATION_DEB_PROBLEMS "\n  " problems)
    message(FATAL_ERROR "refusing to make Debian packages with fields missing:\n  ${problems}")
  endif()
  # cpack leaves out a dynamically linked package's Depends, with no more than a note, when
  # dpkg-shlibdeps is missing. It is looked for where the shell would find it, in PATH.
  get_cmake_property(variables VARIABLES)
  foreach(variable IN LISTS variables)
    if(variable MATCHES "^CPACK_DEBIAN_(.+)_PACKAGE_SHLIBDEPS$" AND ${variable})
      find_program(ACTIVATION_DPKG_SHLIBDEPS dpkg-shlibdeps
                   NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH NO_CMAKE_SYSTEM_PATH)
      if(NOT ACTIVATION_DPKG_SHLIBDEPS)
        message(FATAL_ERROR "dpkg-shlibdeps not found: it finds the Depends of the dynamically "
                            "linked package ${CMAKE_MATCH_1} (on Debian: apt-get install dpkg-dev)")
      endif()
    endif()
  endforeach()
endif()
