// The operations tool: inspects, verifies, repairs, exports, imports and watches the cache
// store. The program's entry hands its arguments (UTF-8, without the program name) and its
// standard streams to RunQemcfg; tests call it directly.
#ifndef QEM_QEMCFG_QEMCFG_RUN_H_
#define QEM_QEMCFG_QEMCFG_RUN_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

// Exit codes; never negative.
enum QemcfgExitCode : int32_t {
  kQemcfgDone = 0,          // done, or nothing wrong found
  kQemcfgNotFound = 1,      // the sub-domain, key or file asked for does not exist
  kQemcfgUsage = 2,         // the command line is wrong
  kQemcfgUnavailable = 3,   // the store is missing, unreadable, or a lock was not granted in time
  kQemcfgDamage = 4,        // damage found, or a bundle refused before anything was written
  kQemcfgPartialWrite = 5,  // a write failed after others may have succeeded
};

// Runs one command line. Never throws.
int RunQemcfg(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out,
              std::ostream& err);

#endif  // QEM_QEMCFG_QEMCFG_RUN_H_
