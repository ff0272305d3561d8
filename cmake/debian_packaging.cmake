# SPDX-License-Identifier: Apache-2.0
# What the Debian packages carry besides the build's own files: each package's copyright file
# (machine-readable, naming this project's licence and that of every component linked into it),
# its changelog and its lintian overrides; the Built-Using field for what the static files
# embed; and the development keys a build must not ship unmarked.

# The body of the PEM "PUBLIC KEY" block in `file` (its base64 without armour or white space),
# or "" when it has none. Two files holding the same key give the same body, whatever their
# names, line ends or line lengths.
function(activation_public_key_body file out)
  set(body "")
  if(EXISTS "${file}" AND NOT IS_DIRECTORY "${file}")
    file(READ "${file}" text)
    string(REGEX MATCH "-----BEGIN PUBLIC KEY-----[^-]*-----END PUBLIC KEY-----" block "${text}")
    string(REGEX REPLACE "-----(BEGIN|END) PUBLIC KEY-----|[ \t\r\n]" "" body "${block}")
  endif()
  set(${out} "${body}" PARENT_SCOPE)
endfunction()

# Sets `out` to the keys among the build's options that are development keys: every public key
# committed with these sources, whose private halves are committed beside them. Each entry is
# "OPTION: file".
function(activation_development_keys_in_use out)
  file(GLOB_RECURSE committed "${PROJECT_SOURCE_DIR}/seal/*.pem" "${PROJECT_SOURCE_DIR}/tests/*.pem")
  set(development_bodies "")
  foreach(file IN LISTS committed)
    activation_public_key_body("${file}" body)
    if(body)
      list(APPEND development_bodies "${body}")
    endif()
  endforeach()
  set(in_use "")
  set(options ACTIVATION_PUBLIC_KEY_FILE)
  if(ACTIVATION_CHECK)
    list(APPEND options ACTIVATION_LICENSE_PUBLIC_KEYS)
  endif()
  foreach(option IN LISTS options)
    foreach(file IN LISTS ${option})
      activation_public_key_body("${file}" body)
      if(body AND body IN_LIST development_bodies)
        list(APPEND in_use "${option}: ${file}")
      endif()
    endforeach()
  endforeach()
  set(${out} "${in_use}" PARENT_SCOPE)
endfunction()

# The Debian source package and version each of the files given was built from, as a Built-Using
# value ("name (= version), ..."), in `out`; the files no installed package owns go to `unknown`.
function(activation_built_using out unknown)
  set(entries "")
  set(not_found "")
  foreach(path IN LISTS ARGN)
    get_filename_component(real "${path}" REALPATH)
    set(owner "")
    # With a merged /usr, dpkg may know the file by its path under /lib.
    foreach(candidate "${real}" "${path}")
      string(REGEX REPLACE "^/usr/lib/" "/lib/" unmerged "${candidate}")
      foreach(name "${candidate}" "${unmerged}")
        if(NOT owner)
          execute_process(COMMAND dpkg-query --search "${name}" OUTPUT_VARIABLE found
                          RESULT_VARIABLE status ERROR_QUIET)
          if(status EQUAL 0 AND found MATCHES "^([^ ,:]+(:[a-z0-9]+)?): ")
            set(owner "${CMAKE_MATCH_1}")
          endif()
        endif()
      endforeach()
    endforeach()
    set(source "")
    if(owner)
      execute_process(
        COMMAND dpkg-query --show "--showformat=\${source:Package} (= \${source:Version})" "${owner}"
        OUTPUT_VARIABLE source RESULT_VARIABLE status ERROR_QUIET)
      if(NOT status EQUAL 0 OR NOT source MATCHES "^[a-z0-9][a-z0-9.+-]* \\(= [^ ]+\\)$")
        set(source "")
      endif()
    endif()
    if(source)
      if(NOT source IN_LIST entries)
        list(APPEND entries "${source}")
      endif()
    else()
      list(APPEND not_found "${path}")
    endif()
  endforeach()
  list(SORT entries)
  list(JOIN entries ", " joined)
  set(${out} "${joined}" PARENT_SCOPE)
  set(${unknown} "${not_found}" PARENT_SCOPE)
endfunction()

# The file the C++ compiler links for `name` (libc.a, libstdc++.a, ...), or "" if it has none.
function(activation_compiler_file name out)
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" "-print-file-name=${name}"
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    set(path "")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# Writes and installs with `component` the documentation of the Debian package `package`:
#   usr/share/doc/PACKAGE/copyright      this project's licence and those of `EMBEDS` (components
#                                        under packaging/copyright/components), with `COMMENT`
#   usr/share/doc/PACKAGE/changelog.gz   the project's changelog, compressed reproducibly
#   usr/share/lintian/overrides/PACKAGE  packaging/lintian/`OVERRIDES`, when given
function(activation_package_docs component package)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "COMMENT;OVERRIDES" "EMBEDS")
  set(source "${PROJECT_SOURCE_DIR}/packaging")
  set(dir "${PROJECT_BINARY_DIR}/packaging/${package}")
  file(MAKE_DIRECTORY "${dir}")

  set(text "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
  string(APPEND text "Upstream-Name: activation-request\n")
  string(APPEND text "Upstream-Contact: ${ACTIVATION_DEB_MAINTAINER}\n")
  if(arg_COMMENT)
    string(APPEND text "Comment: ${arg_COMMENT}\n")
  endif()
  file(READ "${source}/copyright/project" paragraph)
  string(APPEND text "\n${paragraph}")
  set(licenses Apache-2.0)
  foreach(embedded IN LISTS arg_EMBEDS)
    file(READ "${source}/copyright/components/${embedded}" paragraph)
    string(APPEND text "\n${paragraph}")
    string(REGEX MATCH "\nLicense: ([^\n]+)" _ "${paragraph}")
    string(REPLACE " and " ";" names "${CMAKE_MATCH_1}")
    list(APPEND licenses ${names})
  endforeach()
  list(REMOVE_DUPLICATES licenses)
  foreach(license IN LISTS licenses)
    file(READ "${source}/copyright/licenses/${license}" paragraph)
    string(APPEND text "\n${paragraph}")
  endforeach()
  file(WRITE "${dir}/copyright" "${text}")

  configure_file("${source}/changelog.in" "${dir}/changelog" @ONLY)
  execute_process(COMMAND gzip -9 -n -c "${dir}/changelog" OUTPUT_FILE "${dir}/changelog.gz"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot compress ${dir}/changelog with gzip: ${status}")
  endif()
  set(docdir "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}")
  install(FILES "${dir}/copyright" "${dir}/changelog.gz" DESTINATION "${docdir}"
          COMPONENT ${component})
  if(arg_OVERRIDES)
    install(FILES "${source}/lintian/${arg_OVERRIDES}"
            DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME "${package}"
            COMPONENT ${component})
  endif()
endfunction()
