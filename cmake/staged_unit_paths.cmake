# SPDX-License-Identifier: Apache-2.0
# Run by cpack once the files are staged, before it packs them: a systemd unit names its program
# by the prefix it was installed under, which for an archive is cpack's staging folder; here it
# names the program where the package puts it (CPACK_PACKAGING_INSTALL_PREFIX, /usr).
cmake_minimum_required(VERSION 3.19)

file(GLOB_RECURSE units LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*.service")
list(FILTER units INCLUDE REGEX "/lib/systemd/system/[^/]+$")
foreach(unit IN LISTS units)
  string(REGEX REPLACE "/lib/systemd/system/[^/]+$" "" staged_prefix "${unit}")
  file(READ "${unit}" text)
  string(REPLACE "${staged_prefix}/" "${CPACK_PACKAGING_INSTALL_PREFIX}/" fixed "${text}")
  if(NOT fixed STREQUAL text)
    file(WRITE "${unit}" "${fixed}")
  endif()
  if(fixed MATCHES "_CPack_Packages")
    message(FATAL_ERROR "${unit} still names a path in cpack's staging folder")
  endif()
endforeach()
