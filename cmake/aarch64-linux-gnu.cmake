# Cross build for arm64 with Debian's g++-aarch64-linux-gnu:
#   cmake -S . -B build-arm64 -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake
# Debian's cross packages keep arm64's headers and libraries below
# /usr/aarch64-linux-gnu, and only there are libraries and packages looked
# for; the programs the build runs (gzip, dpkg-query) are this machine's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The tests run under qemu-user (Debian's qemu-user-static) where it is
# installed: the test programs are linked dynamically against the arm64
# libraries in /usr/aarch64-linux-gnu, which -L points it at. Given on the
# command line, CMAKE_CROSSCOMPILING_EMULATOR wins.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(HTML_CGI_QEMU_AARCH64 qemu-aarch64-static)
  if(HTML_CGI_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${HTML_CGI_QEMU_AARCH64};-L;/usr/aarch64-linux-gnu")
  endif()
endif()
