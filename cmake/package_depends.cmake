# Read by cpack (CPACK_PROJECT_CONFIG_FILE) just before it packages: sets the
# package's Depends from what the executable needs.
#
# A portable executable needs only glibc's libraries, so libc6 covers them;
# its floor is the newest GLIBC_ symbol version the executable names. libcurl
# is opened at run time, so nothing in the executable shows it: it is named
# by both of its Debian names (libcurl4t64 from Debian 13 and Ubuntu 24.04 on).
execute_process(COMMAND ${CPACK_QUILLORY_READELF} -W -d -V ${CPACK_QUILLORY_EXECUTABLE}
                OUTPUT_VARIABLE quillory_elf ERROR_VARIABLE quillory_elf_error RESULT_VARIABLE quillory_elf_result)
if(NOT quillory_elf_result EQUAL 0)
  message(FATAL_ERROR "${CPACK_QUILLORY_READELF} cannot read ${CPACK_QUILLORY_EXECUTABLE}: ${quillory_elf_error}")
endif()

string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" quillory_needed "${quillory_elf}")
foreach(entry IN LISTS quillory_needed)
  string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" library "${entry}")
  if(NOT library MATCHES "^(libc\\.so\\.6|libm\\.so\\.6|libdl\\.so\\.2|libpthread\\.so\\.0|librt\\.so\\.1|ld-linux-(x86-64|aarch64)\\.so\\.[12])$")
    message(FATAL_ERROR "${CPACK_QUILLORY_EXECUTABLE} needs ${library}, which the package cannot name: "
                        "package a portable build (-DQUILLORY_PORTABLE=ON, as make package does)")
  endif()
endforeach()

string(REGEX MATCHALL "Name: GLIBC_[0-9][0-9.]*" quillory_glibc "${quillory_elf}")
list(TRANSFORM quillory_glibc REPLACE "Name: GLIBC_" "")
list(REMOVE_DUPLICATES quillory_glibc)
list(SORT quillory_glibc COMPARE NATURAL)
list(POP_BACK quillory_glibc quillory_glibc_floor)
if(NOT quillory_glibc_floor)
  message(FATAL_ERROR "${CPACK_QUILLORY_EXECUTABLE} names no GLIBC_ symbol version")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${quillory_glibc_floor}), libcurl4 | libcurl4t64")
message(STATUS "quillory needs glibc ${quillory_glibc_floor}: Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
