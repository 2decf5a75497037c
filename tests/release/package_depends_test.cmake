# cmake -P: the Depends that cmake/package_depends.cmake gives a package, for
# executables described by canned readelf output. Each case: what the
# executable needs, then the Depends line expected, or the refusal.
cmake_minimum_required(VERSION 3.25)
set(script ${CMAKE_CURRENT_LIST_DIR}/../../cmake/package_depends.cmake)
set(work ${WORK_DIR})
file(MAKE_DIRECTORY ${work})
file(WRITE ${work}/readelf "#!/bin/sh\n# Prints the canned output named as the last argument.\nfor last; do :; done\nexec cat \"$last\"\n")
file(CHMOD ${work}/readelf PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

function(needed_line library out)
  set(${out} " 0x0000000000000001 (NEEDED)             Shared library: [${library}]\n" PARENT_SCOPE)
endfunction()
function(version_line version out)
  set(${out} "  0x0010:   Name: GLIBC_${version}  Flags: none  Version: 3\n" PARENT_SCOPE)
endfunction()

set(failures 0)
# name # needed libraries # GLIBC_ versions # expected output (a regular expression) # "fails" when refused
set(cases
  "amd64 release#libm.so.6,libc.so.6,ld-linux-x86-64.so.2#2.2.5,2.3,2.14,2.34,2.3.4#^-- quillory needs glibc 2\\.34: Depends: libc6 \\(>= 2\\.34\\), libcurl4 \\| libcurl4t64$#"
  "built on Debian 13: 2.38 is newer than 2.4#libc.so.6#2.4,2.38,2.17#^-- quillory needs glibc 2\\.38: Depends: libc6 \\(>= 2\\.38\\), libcurl4 \\| libcurl4t64$#"
  "arm64 release#libm.so.6,libc.so.6,ld-linux-aarch64.so.1#2.17,2.34#^-- quillory needs glibc 2\\.34: Depends: libc6 \\(>= 2\\.34\\), libcurl4 \\| libcurl4t64$#"
  "not a portable build#libboost_json.so.1.81.0,libc.so.6#2.34#/canned needs libboost_json\\.so\\.1\\.81\\.0, which the package cannot name: package a portable build \\(-DQUILLORY_PORTABLE=ON, as make package does\\)$#fails"
  "no glibc version#libc.so.6##/canned names no GLIBC_ symbol version$#fails")
foreach(case IN LISTS cases)
  string(REPLACE "#" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 libraries)
  list(GET fields 2 versions)
  list(GET fields 3 expected)
  list(GET fields 4 fails)
  set(canned "Dynamic section at offset 0x2a0000 contains 30 entries:\n")
  string(REPLACE "," ";" libraries "${libraries}")
  foreach(library IN LISTS libraries)
    needed_line(${library} line)
    string(APPEND canned "${line}")
  endforeach()
  string(APPEND canned "\nVersion needs section '.gnu.version_r' contains 1 entry:\n  000000: Version: 1  File: libc.so.6  Cnt: 2\n")
  string(REPLACE "," ";" versions "${versions}")
  foreach(version IN LISTS versions)
    version_line(${version} line)
    string(APPEND canned "${line}")
  endforeach()
  file(WRITE ${work}/canned "${canned}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DCPACK_QUILLORY_READELF=${work}/readelf
                          -DCPACK_QUILLORY_EXECUTABLE=${work}/canned -P ${script}
                  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)
  # CMake wraps its error messages: compared as one line.
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  string(STRIP "${output}" output)
  if(fails AND result EQUAL 0)
    message(SEND_ERROR "${name}: packaged, though it should be refused:\n${output}")
    math(EXPR failures "${failures} + 1")
  elseif(NOT fails AND NOT result EQUAL 0)
    message(SEND_ERROR "${name}: refused:\n${output}")
    math(EXPR failures "${failures} + 1")
  elseif(NOT output MATCHES "${expected}")
    message(SEND_ERROR "${name}: the output does not match '${expected}':\n${output}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
