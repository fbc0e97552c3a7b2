// How the tests start html.cgi and html.fcgi: as they are, or in a cross
// build under the emulator that runs the build's tests. qemu-user runs the
// test program, but a program that it starts goes to the kernel, which runs a
// foreign one only where binfmt_misc names an emulator for it; the tests
// name theirs themselves and need no such setting of the machine.
#pragma once

#include <string>
#include <vector>

namespace emulator {

// The command that runs program: the emulator and its options first, if any.
inline std::vector<std::string> command(const std::string& program) {
#ifdef HTML_CGI_EMULATOR
  return {HTML_CGI_EMULATOR, program};
#else
  return {program};
#endif
}

}  // namespace emulator
