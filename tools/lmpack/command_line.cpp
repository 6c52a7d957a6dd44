// The options that the tool and every one of its commands share.
#include <CLI/CLI.hpp>

#include "commands.h"
#include "console.h"
#include "ppackerunit/entry_order.h"

namespace lumetra::lmpack {

namespace {

// These statuses appear under the help of the tool and of each command that AddSharedOptions is
// given.
constexpr const char* kExitStatuses =
    "Exit status: 0 success; 1 a failure on some file (the other files are still\n"
    "processed; each failure is reported as 'lmpack: FILE: reason'); 2 bad usage.";

}  // namespace

void AddSharedOptions(CLI::App& command) {
  // Every command writes into the same console fields, so -q and -v mean the same wherever they
  // are given.
  command.add_flag("-q,--quiet", console.quiet, "Print nothing but errors");
  command.add_flag("-v,--verbose", console.verbose, "Print sizes and ratios");
  command.footer(kExitStatuses);
}

void AddJobsOption(CLI::App& command, unsigned& jobs, const std::string& description) {
  // Jobs is set before the option is registered, so it keeps this value when -j is absent. Values
  // outside 1 to 256 are refused while parsing.
  jobs = ppacker::DefaultJobs();
  command.add_option("-j,--jobs", jobs, description)
      ->check(CLI::Range(1u, 256u))
      ->option_text("N");
}

}  // namespace lumetra::lmpack
