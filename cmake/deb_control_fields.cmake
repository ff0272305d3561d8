# SPDX-License-Identifier: Apache-2.0
# Run by cpack after it has made the packages, before they are made reproducible: cpack writes no
# Built-Using or Multi-Arch field, so each Debian package PACKAGE_... whose fields are given in
# CPACK_ACTIVATION_DEB_FIELDS_<PACKAGE> ("Field: value" lines) gets them added to its control
# file. Only the control member (control.tar.gz) is replaced: its control file gains the lines,
# and its members keep their order, modes, owner and times.
cmake_minimum_required(VERSION 3.19)

# Runs a command, stopping with `what` when it fails.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what}: ${status} ${error}")
  endif()
endfunction()

function(add_control_fields package fields)
  set(work "${package}.control")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}/tree")

  # The ar archive: "!<arch>\n", then debian-binary's 60-byte header and 4 bytes, then the
  # control member's header (its size, decimal, at offset 48) and data, padded to an even length.
  set(control_header_offset 72)
  file(READ "${package}" control_header OFFSET ${control_header_offset} LIMIT 60)
  string(SUBSTRING "${control_header}" 0 16 name)
  string(SUBSTRING "${control_header}" 48 10 size)
  string(STRIP "${name}" name)
  string(STRIP "${size}" size)
  if(NOT name MATCHES "^control\\.tar\\.gz/?$" OR NOT size MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${package}: no control.tar.gz member at byte ${control_header_offset}")
  endif()
  math(EXPR rest_offset "${control_header_offset} + 60 + ${size} + ${size} % 2")

  run("cannot read the control member of ${package}"
      ar p "${package}" control.tar.gz OUTPUT_FILE "${work}/old.tar.gz")
  execute_process(COMMAND tar -tzf "${work}/old.tar.gz" OUTPUT_VARIABLE members
                  RESULT_VARIABLE status)
  run("cannot unpack the control member of ${package}"
      tar -xzpf "${work}/old.tar.gz" -C "${work}/tree")
  file(READ "${work}/tree/control" control)
  string(STRIP "${control}" control)
  string(APPEND control "\n${fields}\n")
  file(WRITE "${work}/tree/control" "${control}")
  string(REGEX REPLACE "\n$" "" members "${members}")
  string(REPLACE "\n" ";" members "${members}")
  # The members' owner, modes and time as they were: tar keeps them from the unpacked files, and
  # the control file's time is set back to its neighbours'.
  run("cannot date the control file of ${package}"
      touch -r "${work}/tree/md5sums" "${work}/tree/control")
  execute_process(
    COMMAND tar --create --format=gnu --no-recursion --owner=root:0 --group=root:0
                --directory "${work}/tree" ${members}
    COMMAND gzip -9 -n
    OUTPUT_FILE "${work}/control.tar.gz"
    RESULTS_VARIABLE statuses)
  if(NOT statuses STREQUAL "0;0")
    message(FATAL_ERROR "cannot pack the control member of ${package} (tar, gzip: ${statuses})")
  endif()

  file(SIZE "${work}/control.tar.gz" new_size)
  string(SUBSTRING "${control_header}" 0 48 header_start)
  string(LENGTH "${new_size}" digits)
  math(EXPR padding "10 - ${digits}")
  string(REPEAT " " ${padding} spaces)
  file(WRITE "${work}/header" "${header_start}${new_size}${spaces}`\n")
  set(pad "")
  if(new_size MATCHES "[13579]$")
    file(WRITE "${work}/pad" "\n")
    set(pad "${work}/pad")
  endif()
  run("cannot copy the start of ${package}"
      head -c ${control_header_offset} "${package}" OUTPUT_FILE "${work}/start")
  math(EXPR rest_from "${rest_offset} + 1")
  run("cannot copy the data member of ${package}"
      tail -c +${rest_from} "${package}" OUTPUT_FILE "${work}/rest")
  run("cannot write ${package}"
      cat "${work}/start" "${work}/header" "${work}/control.tar.gz" ${pad} "${work}/rest"
      OUTPUT_FILE "${package}.new")
  file(REMOVE_RECURSE "${work}")
  file(RENAME "${package}.new" "${package}")
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(file_name "${package}" NAME)
  if(file_name MATCHES "^([^_]+)_.*\\.deb$")
    set(fields "${CPACK_ACTIVATION_DEB_FIELDS_${CMAKE_MATCH_1}}")
    if(fields)
      add_control_fields("${package}" "${fields}")
    endif()
  endif()
endforeach()
