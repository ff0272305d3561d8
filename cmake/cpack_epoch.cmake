# SPDX-License-Identifier: Apache-2.0
# Read by cpack before it makes each package. Every time stamp in the packages is
# SOURCE_DATE_EPOCH: the environment's when set; otherwise, in sources from `git archive`, the
# commit time that git wrote into cmake/commit_time.txt (export-subst, see .gitattributes);
# otherwise the time of the last commit of the sources, asked of git now, so that it follows the
# commit being packed.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  file(READ "${CPACK_ACTIVATION_SOURCE_DIR}/cmake/commit_time.txt" archived_commit_time)
  string(STRIP "${archived_commit_time}" archived_commit_time)
  if(archived_commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${archived_commit_time}")
  else()
    execute_process(COMMAND git -C "${CPACK_ACTIVATION_SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE last_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_status ERROR_QUIET)
    if(git_status EQUAL 0 AND last_commit_time MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} "${last_commit_time}")
    else()
      message(WARNING "neither SOURCE_DATE_EPOCH (seconds since 1970), nor a commit time written "
                      "by git archive, nor a git checkout at ${CPACK_ACTIVATION_SOURCE_DIR}: the "
                      "packages carry the times their files were made, and are not reproducible")
    endif()
  endif()
endif()
