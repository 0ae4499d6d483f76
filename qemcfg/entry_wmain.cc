// The wide-character entry point of the Windows build: arguments arrive as UTF-16 and are
// handed on as UTF-8; standard streams carry bytes as they stand and the console shows UTF-8.
#include <iostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "qemcfg/qemcfg_run.h"

int wmain(int argc, wchar_t** argv, wchar_t** /*envp*/) {
  platform::UseBinaryUtf8StandardStreams();
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    // wchar_t holds UTF-16 on this target.
    arguments.push_back(platform::Utf16ToUtf8(reinterpret_cast<const char16_t*>(argv[i])));
  }
  return RunQemcfg(arguments, std::cin, std::cout, std::cerr);
}
