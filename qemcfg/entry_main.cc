// The narrow entry point of the POSIX build: arguments are UTF-8 bytes as they stand.
#include <iostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "qemcfg/qemcfg_run.h"

int main(int argc, char** argv) {
  platform::UseBinaryUtf8StandardStreams();
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return RunQemcfg(arguments, std::cin, std::cout, std::cerr);
}
