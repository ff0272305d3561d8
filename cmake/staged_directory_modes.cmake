# SPDX-License-Identifier: Apache-2.0
# Run by cpack once the files are staged and before it packs them: the directories it made follow
# the umask of whoever runs it, so each is set to 755 here and every package holds the same modes.
cmake_minimum_required(VERSION 3.19)

file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS staged)
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    file(CHMOD "${path}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
