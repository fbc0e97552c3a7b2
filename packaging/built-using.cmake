# Run by CPack once it has made the package (CPACK_POST_BUILD_SCRIPTS): the
# source packages and versions of every file the linker took into the static
# programs (the C library, the compiler's runtime, any static library they
# come to link), from the maps the links wrote, go into the package's control
# file as fields of their own. Built-Using keeps those sources in the
# archive for as long as the package is (their licences ask for the source of
# what is shipped); Static-Built-Using (deb-control(5), dpkg 1.21.3 on) says
# that a fix to one of them reaches the package only through its rebuild. It
# is written where the package is built with Debian 13's dpkg (1.22) or
# later: Debian 12's lintian knows no such field and warns of it.
# CPack has neither field, so the package is unpacked, given them, and built
# again with dpkg-deb. The project's own objects belong to no package.
cmake_policy(VERSION 3.21)
set(inputs)
foreach(map IN LISTS CPACK_HTML_CGI_LINK_MAPS)
  file(STRINGS "${map}" loads REGEX "^LOAD /")
  foreach(line IN LISTS loads)
    string(REGEX REPLACE "^LOAD " "" path "${line}")
    file(REAL_PATH "${path}" path)
    cmake_path(IS_PREFIX CPACK_HTML_CGI_BUILD_DIR "${path}" own)
    if(NOT own)
      list(APPEND inputs "${path}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES inputs)
if(NOT inputs)
  return()
endif()
execute_process(COMMAND dpkg-query -S ${inputs} OUTPUT_VARIABLE owners RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "Built-Using: dpkg-query -S finds no package for some of: ${inputs}")
endif()
# "libc6-dev:amd64: /usr/lib/…", or without the architecture for a cross
# build's packages, which are Architecture: all.
string(REGEX REPLACE "(:[a-z0-9]+)?: [^\n]*" "" owners "${owners}")
string(REPLACE "\n" ";" owners "${owners}")
list(REMOVE_DUPLICATES owners)
# A cross build's libraries (libc6-dev-arm64-cross, from cross-toolchain-base)
# are built from the sources of glibc and gcc that their own Built-Using
# names: those are in the programs too. The native ones name none.
execute_process(
  COMMAND dpkg-query -W "-f=\${source:Package} (= \${source:Version})\\n\${Built-Using}\\n" ${owners}
  OUTPUT_VARIABLE sources COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "[\n,] *" ";" sources "${sources}")
list(REMOVE_ITEM sources "")
list(REMOVE_DUPLICATES sources)
list(SORT sources)
list(JOIN sources ", " built_using)

set(fields "Built-Using: ${built_using}\n")
execute_process(COMMAND dpkg-query -W -f=\${Version} dpkg OUTPUT_VARIABLE dpkg_version)
if(dpkg_version VERSION_GREATER_EQUAL 1.22)
  string(APPEND fields "Static-Built-Using: ${built_using}\n")
endif()
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "\nDescription:" "\n${fields}Description:" control "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${tree}" "${deb}" OUTPUT_QUIET
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
