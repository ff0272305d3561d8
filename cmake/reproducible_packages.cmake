# SPDX-License-Identifier: Apache-2.0
# Run by cpack after it has made the packages, to make them reproducible: the same files give the
# same bytes whoever packs them, wherever and whenever.
# - Its tarballs list members in the order the file system gives and with the owner of the files
#   it packed. Each is rewritten with GNU tar: members sorted by name, owned by root (0), modes
#   u=rwX,go=rX, dated SOURCE_DATE_EPOCH, and gzip without a name or time in its header.
# - Its Debian packages give the ar members (debian-binary, control.tar.gz, data.tar.gz) the
#   mode of the files it wrote them from, which follows the umask. Each mode is set to 644.
cmake_minimum_required(VERSION 3.19)

function(repack_tarball package)
  set(tree "${package}.members")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  execute_process(COMMAND tar -xzf "${package}" -C "${tree}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${package} to make it reproducible: ${status}")
  endif()
  file(GLOB top RELATIVE "${tree}" "${tree}/*")
  list(SORT top)
  set(date_option "")
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(date_option "--mtime=@$ENV{SOURCE_DATE_EPOCH}")
  endif()
  execute_process(
    COMMAND tar --create --format=gnu --sort=name --owner=root:0 --group=root:0
                --mode=u=rwX,go=rX ${date_option} --directory "${tree}" ${top}
    COMMAND gzip -9 -n
    OUTPUT_FILE "${package}.new"
    RESULTS_VARIABLE statuses)
  file(REMOVE_RECURSE "${tree}")
  if(NOT statuses STREQUAL "0;0")
    file(REMOVE "${package}.new")
    message(FATAL_ERROR "cannot repack ${package} reproducibly (tar, gzip: ${statuses})")
  endif()
  file(RENAME "${package}.new" "${package}")
endfunction()

# An ar archive is "!<arch>\n", then for each member a 60-byte header and its data, padded to an
# even length. In the header the mode is 8 characters of octal at offset 40, the size 10
# characters of decimal at offset 48.
function(set_ar_member_modes package)
  file(SIZE "${package}" archive_size)
  set(offset 8)
  while(offset LESS archive_size)
    file(READ "${package}" header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 size)
    string(STRIP "${size}" size)
    if(NOT size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no ar member header at byte ${offset}")
    endif()
    math(EXPR mode_offset "${offset} + 40")
    execute_process(
      COMMAND printf "100644  "
      COMMAND dd "of=${package}" bs=1 seek=${mode_offset} conv=notrunc status=none
      RESULTS_VARIABLE statuses)
    if(NOT statuses STREQUAL "0;0")
      message(FATAL_ERROR "cannot set the member modes of ${package} (${statuses})")
    endif()
    math(EXPR offset "${offset} + 60 + ${size} + ${size} % 2")
  endwhile()
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.tar\\.gz$")
    repack_tarball("${package}")
  elseif(package MATCHES "\\.deb$")
    set_ar_member_modes("${package}")
  endif()
endforeach()
