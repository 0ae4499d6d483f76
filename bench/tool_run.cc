// The tool's pass, run in this process over a store of N sub-domains (10 keys each, all
// matching, each with its mapping key): the portable measure of the scan, which the Windows
// build runs under Wine for the Windows column, beside the same program natively.
//
//   bench_tool_run seed N    writes the N documents into the cache folder (unless there)
//   bench_tool_run run N     runs the tool's pass once; prints "tool_ms <wall ms>" on stderr
//   bench_tool_run clean N   removes the N documents again
//
// On POSIX the machine root is a sandbox under QEM_BENCH_DIR; under Wine the cache folder is the
// prefix's, shared with the test suites, which is why "clean" exists. A run checks the tool's
// log: one match line per sub-domain and no missing mapping, or it fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "tool/kelvane_run.h"

namespace {

std::string CacheFolder() {
  return bench::UseSystemRoot(bench::BaseFolder() / "tool-run" / "root");
}

std::string DocumentPath(const std::string& folder, int index) {
  std::string fileName;
  SLCacheStore::subDomainToFileName(bench::SubDomainName(index).c_str(), &fileName);
  return folder + platform::kPathSeparator + fileName;
}

std::string LogPath() {
  std::string folder;
  if (!platform::TempFolder(&folder)) bench::Fail("no temporary folder");
  if (!folder.empty() && folder.back() == platform::kPathSeparator[0]) folder.pop_back();
  return folder + platform::kPathSeparator + "kelvane.log";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_tool_run seed|run|clean N\n");
    return 2;
  }
  const std::string mode = argv[1];
  const int n = std::atoi(argv[2]);
  const std::string folder = CacheFolder();
  if (mode == "seed") {
    for (int i = 0; i < n; ++i) {
      if (!platform::PathExists(DocumentPath(folder, i))) bench::SeedDocument(folder, i, 10);
    }
    return 0;
  }
  if (mode == "clean") {
    for (int i = 0; i < n; ++i) platform::RemoveFile(DocumentPath(folder, i));
    return 0;
  }
  if (mode != "run") return 2;
  const std::string log = LogPath();
  platform::RemoveFile(log);
  const auto start = std::chrono::steady_clock::now();
  const int exitCode = KelvaneRun();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::ifstream in(log, std::ios::binary);
  int matches = 0, missing = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("Found a matching entry for ") != std::string::npos) ++matches;
    if (line.find("No mapping entry ") != std::string::npos) ++missing;
  }
  if (exitCode != 0 || matches != n || missing != 0) {
    std::fprintf(stderr, "tool run incomplete: exit %d, %d matches, %d missing\n", exitCode,
                 matches, missing);
    return 1;
  }
  std::fprintf(stderr, "tool_ms %.3f\n", ms);
  return 0;
}
