# Read by CPack before it makes the package: Built-Using, the source packages
# and versions of every file the linker took into the static programs (the C
# library, the compiler's runtime, any static library they come to link),
# from the maps the links wrote. The project's own objects belong to no package.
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
if(inputs)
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
  # CPack has no variable for Built-Using: the field follows Source, which
  # names the package's own source, in the control file it writes.
  set(CPACK_DEBIAN_PACKAGE_SOURCE "${CPACK_PACKAGE_NAME}\nBuilt-Using: ${built_using}")
endif()
