# Read by cpack before it makes each package: archive members are dated SOURCE_DATE_EPOCH, the
# environment's when set, otherwise the one the build was configured with.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT CPACK_ACTIVATION_SOURCE_DATE_EPOCH STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_ACTIVATION_SOURCE_DATE_EPOCH}")
endif()
