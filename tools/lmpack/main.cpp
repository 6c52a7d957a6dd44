// lmpack: the command line of the compression toolkit. Compresses and decompresses single
// files as compressed streams (gzip-style), and builds, lists, tests and extracts
// installers.
//
// Arguments are parsed with CLI11: header-only (nothing to build or ship, it cross-compiles
// with mingw as it is), packaged by Debian (libcli11-dev), and it gives subcommands with
// their own options, mutually exclusive flags, value checks and the generated --help of the
// tool and of every subcommand.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <map>
#include <string>

#include "commands.h"
#include "console.h"
#include "files.h"
#include "parallel.h"
#include "progress_bar.h"
#include "watch.h"

#ifndef LMPACK_VERSION
#define LMPACK_VERSION "0"
#endif

namespace lmpack = lumetra::lmpack;
using lumetra::lzrw1::TCompressMode;

namespace {

constexpr const char* kExitStatuses =
    "Exit status: 0 success; 1 a failure on some file (the other files are still\n"
    "processed; each failure is reported as 'lmpack: FILE: reason'); 2 bad usage.";

void AddConsoleFlags(CLI::App* command) {
  command->add_flag("-q,--quiet", lmpack::console.quiet, "Print nothing but errors");
  command->add_flag("-v,--verbose", lmpack::console.verbose, "Print sizes and ratios");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "lmpack " LMPACK_VERSION ": compresses files into Lumetra compressed streams (.lmz) and back,\n"
      "and builds, lists, tests and extracts Lumetra installers."};
  app.name("lmpack");
  app.set_version_flag("-V,--version", std::string("lmpack ") + LMPACK_VERSION);
  app.require_subcommand(1);
  app.footer(kExitStatuses);
  AddConsoleFlags(&app);

  // compress
  lmpack::CompressOptions compress_options;
  CLI::App* compress = app.add_subcommand(
      "compress",
      "Compress each FILE into FILE.lmz. The input is removed once its output is complete,\n"
      "unless -k, -c or -o - is given.");
  CLI::Option* fast = compress->add_flag("--fast")->description("LZRW1/KH method: fast, larger output");
  CLI::Option* good = compress->add_flag("--good")->description("LZH method: smaller output (the default)");
  CLI::Option* automatic = compress->add_flag("--auto")->description("Let the advisor choose the method per file");
  fast->excludes(good)->excludes(automatic);
  good->excludes(automatic);
  compress->add_option("--threshold", compress_options.threshold,
                       "Advisor threshold in percent for --auto (default 40)")
      ->check(CLI::Range(0, 100));
  compress->add_option("-o,--output", compress_options.output,
                       "Write to OUT instead ('-': standard output); one FILE only");
  compress->add_flag("-k,--keep", compress_options.keep, "Keep the input files");
  compress->add_flag("-f,--force", compress_options.force,
                     "Overwrite existing outputs; compress .lmz files; write to a terminal");
  compress->add_flag("-c,--stdout", compress_options.to_stdout,
                     "Write to standard output and keep the input (one FILE)");
  compress->add_option("FILE", compress_options.files,
                       "Files to compress ('-' or none: standard input, unless it is a terminal)");
  AddConsoleFlags(compress);
  compress->footer(kExitStatuses);

  // decompress
  lmpack::DecompressOptions decompress_options;
  CLI::App* decompress = app.add_subcommand(
      "decompress",
      "Decompress each FILE.lmz into FILE. The input is removed once its output is complete,\n"
      "unless -k, -c or -o - is given. A stream is decoded only as far as its input and its\n"
      "declared size allow.");
  decompress->add_option("-o,--output", decompress_options.output,
                         "Write to OUT instead ('-': standard output); one FILE only");
  decompress->add_flag("-k,--keep", decompress_options.keep, "Keep the input files");
  decompress->add_flag("-f,--force", decompress_options.force, "Overwrite existing outputs");
  decompress->add_flag("-c,--stdout", decompress_options.to_stdout,
                       "Write to standard output and keep the inputs");
  decompress->add_option("FILE", decompress_options.files,
                         "Files ending in .lmz, or pipes with -c/-o ('-' or none: standard input)");
  AddConsoleFlags(decompress);
  decompress->footer(kExitStatuses);

  // test
  std::vector<std::string> test_files;
  CLI::App* test = app.add_subcommand(
      "test",
      "Check that each FILE decodes cleanly, writing nothing. A FILE is a compressed stream\n"
      "when it starts with a method id, else it is tested as an installer.\n"
      "What passing proves: every stream decodes to exactly the size its header declares,\n"
      "with nothing left over (joined streams each in turn, no trailing bytes; each installer\n"
      "entry within its own bytes), checksums are verified where the file carries them, and\n"
      "every entry name can be installed as its own file. Where no checksum is carried, a\n"
      "change that still decodes to the declared size is not detected: an Authenticode\n"
      "signature is what proves an installer unaltered ('list -v' shows whether it has one).\n"
      "-v says per entry whether it was verified by checksum or only decoded.");
  test->add_option("FILE", test_files,
                   "Compressed streams or installers ('-' or none: standard input)");
  unsigned test_jobs = lmpack::DefaultJobs();
  test->add_option("-j,--jobs", test_jobs,
                   "Test up to N entries of an installer at once (default: the number of "
                   "processors; 1: one after the other). Reports come in entry order.")
      ->check(CLI::Range(1u, 256u))
      ->option_text("N");
  AddConsoleFlags(test);
  test->footer(kExitStatuses);

  // advise
  std::vector<std::string> advise_files;
  std::int32_t advise_threshold = 40;
  CLI::App* advise = app.add_subcommand(
      "advise", "Print which method suits each FILE: Good (LZH) or Fast (LZRW1/KH).");
  advise->add_option("--threshold", advise_threshold, "Threshold in percent (default 40)")
      ->check(CLI::Range(0, 100));
  advise->add_option("FILE", advise_files, "Files to examine ('-': standard input)")->required();
  AddConsoleFlags(advise);
  advise->footer(kExitStatuses);

  // create
  lmpack::CreateOptions create_options;
  CLI::App* create = app.add_subcommand(
      "create",
      "Build an installer: the STUB program followed by the payload, entry 0 being the splash\n"
      "program and then each FILE, compressed with LZH (or as --method says). Without --stub\n"
      "and --splash, the installed Windows programs are used: installer.exe and\n"
      "setup-splash.exe in $LUMETRA_DATA_DIR/windows when that is set, else in\n"
      "share/lumetra/windows of the tree lmpack is installed in (bin/../share/lumetra/windows).\n"
      "Each entry ends with a checksum of its data, which the installer, 'test' and 'extract'\n"
      "verify (--no-checksum: none).");
  create->add_option("-o,--output", create_options.output, "The installer to write")->required();
  create->add_option("--stub", create_options.stub,
                     "The installer program the payload is appended to (default: installer.exe)");
  create->add_option("--splash", create_options.splash,
                     "The splash program, packed as entry 0 (default: setup-splash.exe)");
  create->add_flag("-f,--force", create_options.force, "Overwrite an existing installer");
  create
      ->add_option("--method", create_options.method,
                   "Method of the FILE entries: good: LZH (the default); fast: LZRW1/KH; auto: "
                   "per file, LZRW1/KH when 'lmpack advise' says Fast or when the file is "
                   "incompressible (the fast coder's samples keep 97 % of their size or more), "
                   "else LZH")
      ->transform(CLI::CheckedTransformer(
          std::map<std::string, TCompressMode>{{"good", TCompressMode::Good},
                                               {"fast", TCompressMode::Fast},
                                               {"auto", TCompressMode::Auto}},
          CLI::ignore_case))
      ->option_text("good|fast|auto");
  create->add_flag("--no-checksum", create_options.no_checksum,
                   "Write no checksum trailers: the installer is byte for byte what lmpack\n"
                   "wrote before entries carried them");
  create->add_option("FILE", create_options.files, "Files to install, in entry order");
  AddConsoleFlags(create);
  create->footer(kExitStatuses);

  // list
  std::string list_archive;
  bool list_json = false;
  CLI::App* list = app.add_subcommand(
      "list",
      "List the entries of an installer: index, packed size, original size (from each\n"
      "stream's header), ratio (packed / original), method and name; with -v also whether the\n"
      "entry ends with a checksum.");
  list->add_option("INSTALLER", list_archive, "The installer")->required();
  list->add_flag("--json", list_json,
                 "One JSON object per line and entry: index, name, packed, original, ratio,\n"
                 "method, checksum");
  AddConsoleFlags(list);
  list->footer(kExitStatuses);

  // extract
  lmpack::ExtractOptions extract_options;
  CLI::App* extract = app.add_subcommand(
      "extract",
      "Extract all entries of an installer, or the NAMEd ones, with the installer's own\n"
      "extraction code. Each file appears only once it is complete.");
  extract->add_option("INSTALLER", extract_options.archive, "The installer")->required();
  extract->add_option("-C,--directory", extract_options.directory,
                      "Extract into DIR, which must exist (default: the current directory)");
  extract->add_flag("-f,--force", extract_options.force, "Overwrite existing files");
  extract->add_option("NAME", extract_options.names, "Entries to extract (default: all)");
  AddConsoleFlags(extract);
  extract->footer(kExitStatuses);

  // A first word that is neither an option nor a command gets a message of its own (the
  // parser would only say that a command is missing).
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    for (const CLI::App* command : app.get_subcommands({})) known = known || command->check_name(argv[1]);
    if (!known) {
      std::fprintf(stderr,
                   "lmpack: '%s' is not a command (compress, decompress, test, advise, create, "
                   "list, extract)\nRun 'lmpack --help' for usage.\n",
                   argv[1]);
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
  lmpack::InstallProgressCallback();
  lmpack::InstallInterruptCleanup();

  try {
    if (compress->parsed()) {
      compress_options.mode = fast->count() > 0       ? TCompressMode::Fast
                              : automatic->count() > 0 ? TCompressMode::Auto
                                                       : TCompressMode::Good;
      return lmpack::RunCompress(compress_options);
    }
    if (decompress->parsed()) return lmpack::RunDecompress(decompress_options);
    if (test->parsed()) return lmpack::RunTest(test_files, test_jobs);
    if (advise->parsed()) return lmpack::RunAdvise(advise_threshold, advise_files);
    if (create->parsed()) return lmpack::RunCreate(create_options);
    if (list->parsed()) return lmpack::RunList(list_archive, list_json);
    if (extract->parsed()) return lmpack::RunExtract(extract_options);
  } catch (const lmpack::UsageError& e) {
    std::fprintf(stderr, "lmpack: %s\n", e.what());
    return lmpack::kExitUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lmpack: %s\n", e.what());
    return lmpack::kExitFailure;
  }
  return lmpack::kExitUsage;
}
