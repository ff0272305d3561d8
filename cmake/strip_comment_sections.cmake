# SPDX-License-Identifier: Apache-2.0
# Run by cpack once the files are staged and stripped, before it packs them: the .comment
# sections, which name the compilers that built each object and which no program needs, are
# removed from the staged programs and static archives, as Debian's own packaging does.
cmake_minimum_required(VERSION 3.19)

if(NOT CPACK_ACTIVATION_OBJCOPY)
  return()
endif()
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS staged)
  if(IS_SYMLINK "${path}")
    continue()
  endif()
  file(READ "${path}" magic LIMIT 8 HEX)
  if(magic MATCHES "^7f454c46" OR magic STREQUAL "213c617263683e0a")  # ELF, or "!<arch>\n"
    execute_process(COMMAND "${CPACK_ACTIVATION_OBJCOPY}" --remove-section=.comment
                            --enable-deterministic-archives "${path}"
                    RESULT_VARIABLE status ERROR_VARIABLE error)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "cannot remove the .comment section of ${path}: ${error}")
    endif()
  endif()
endforeach()
