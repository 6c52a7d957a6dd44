// lmpack: the command line of the compression toolkit. Compresses and decompresses single
// files as compressed streams (gzip-style), and builds, lists, tests and extracts
// installers.
//
// Arguments are parsed with CLI11: header-only (nothing to build or ship, it cross-compiles
// with mingw as it is), packaged by Debian (libcli11-dev), and it gives subcommands with
// their own options, mutually exclusive flags, value checks and the generated --help of the
// tool and of every subcommand. Each command adds itself (commands.h); this file sets up the
// tool, parses, and runs the command given.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "files.h"
#include "progress_bar.h"
#include "watch.h"

#ifndef LMPACK_VERSION
#define LMPACK_VERSION "0"
#endif

namespace lmpack = lumetra::lmpack;

int main(int argc, char** argv) {
  CLI::App app{
      "lmpack " LMPACK_VERSION ": compresses files into Lumetra compressed streams (.lmz) and back,\n"
      "and builds, lists, tests and extracts Lumetra installers."};
  app.name("lmpack");
  app.set_version_flag("-V,--version", std::string("lmpack ") + LMPACK_VERSION);
  app.require_subcommand(1);
  lmpack::AddSharedOptions(app);

  // In the order --help lists them.
  const std::vector<lmpack::Command> commands = {
      lmpack::AddCompressCommand(app), lmpack::AddDecompressCommand(app),
      lmpack::AddTestCommand(app),     lmpack::AddAdviseCommand(app),
      lmpack::AddCreateCommand(app),   lmpack::AddListCommand(app),
      lmpack::AddExtractCommand(app)};

  // A first word that is neither an option nor a command gets a message of its own (the
  // parser would only say that a command is missing).
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    for (const CLI::App* command : app.get_subcommands({})) known = known || command->check_name(argv[1]);
    if (!known) {
      std::string names;
      for (const lmpack::Command& command : commands) {
        names += (names.empty() ? "" : ", ") + command.parser->get_name();
      }
      std::fprintf(stderr, "lmpack: '%s' is not a command (%s)\nRun 'lmpack --help' for usage.\n",
                   argv[1], names.c_str());
      return lmpack::kExitUsage;
    }
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "lmpack: %s\nRun 'lmpack --help' (or 'lmpack COMMAND --help') for usage.\n",
                 e.what());
    return lmpack::kExitUsage;
  }

  lmpack::ProgressBar::Enable(lmpack::IsTerminal(2) && !lmpack::console.quiet);
  lmpack::InstallInterruptCleanup();

  try {
    for (const lmpack::Command& command : commands) {
      if (command.parser->parsed()) return command.run();
    }
  } catch (const lmpack::UsageError& e) {
    std::fprintf(stderr, "lmpack: %s\n", e.what());
    return lmpack::kExitUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lmpack: %s\n", e.what());
    return lmpack::kExitFailure;
  }
  return lmpack::kExitUsage;
}
