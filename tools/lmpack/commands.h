// The subcommands of lmpack. Each adds itself to the command line (AddCompressCommand and
// the others, in the file that runs it) and returns the exit status for its files: 0 when
// every file went well, 1 when some file failed (the others are still processed). Bad usage
// that is only found once the options are known throws UsageError (exit status 2).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "LZRW1/lzrw1.h"
#include "LZRW1/method.h"
#include "programs.h"

namespace CLI {
class App;
}

namespace lumetra::lmpack {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

// A command on the command line: its parser, and what runs it once the arguments are
// parsed (returns the exit status).
struct Command {
  CLI::App* parser = nullptr;
  std::function<int()> run;
};

// What the tool and every command take: -q and -v, and the exit statuses under the help
// (command_line.cpp).
void AddSharedOptions(CLI::App& command);
// -j/--jobs N (1 to 256) of the commands that work on entries in parallel; jobs starts at
// the number of processors. description: what N bounds, for the help.
void AddJobsOption(CLI::App& command, unsigned& jobs, const std::string& description);

// Each adds its command, with its options, to app (commands_stream.cpp).
Command AddCompressCommand(CLI::App& app);
Command AddDecompressCommand(CLI::App& app);
Command AddTestCommand(CLI::App& app);
Command AddAdviseCommand(CLI::App& app);
// (commands_archive.cpp)
Command AddCreateCommand(CLI::App& app);
Command AddListCommand(CLI::App& app);
Command AddExtractCommand(CLI::App& app);

struct CompressOptions {
  // The method (a row of the component's table); null: the advisor chooses per file.
  const lzrw1::TMethod* method = &lzrw1::MethodForMode(lzrw1::TCompressMode::Good);
  std::int32_t threshold = lzrw1::kDefaultThreshold;
  std::string output;  // -o; "-" is standard output
  bool keep = false;
  bool force = false;
  bool to_stdout = false;
  std::vector<std::string> files;  // "-" is standard input
};
int RunCompress(const CompressOptions& options);

struct DecompressOptions {
  std::string output;
  bool keep = false;
  bool force = false;
  bool to_stdout = false;
  std::vector<std::string> files;
};
int RunDecompress(const DecompressOptions& options);

// Streams and installers, told apart by their first bytes; an installer's entries are
// tested on up to jobs threads.
int RunTest(const std::vector<std::string>& files, unsigned jobs);
int RunAdvise(std::int32_t threshold, const std::vector<std::string>& files);

// Installers (commands_archive.cpp).
struct CreateOptions {
  std::string output;
  std::string stub;
  std::string splash;  // entry 0; empty: the built-in default, if there is one
  bool force = false;
  bool no_checksum = false;  // --no-checksum: no trailers, the installer as builders before them wrote it
  bool solid = false;        // --solid: entries 1... in solid blocks (--no-solid: not)
  // --block-size as given ("16M"); empty: the builder's default. Read by RunCreate.
  std::string block_size;
  std::vector<std::string> files;
  // Method of the FILE entries, a row of the component's table; null: auto, the builder's
  // choice per file (ppacker::AutoMethod). The default is LZMA (best): the smallest
  // installers. The splash program always goes in as LZH.
  const lzrw1::TMethod* method = lzrw1::FindMethod(lzrw1::IdLZMA);
  unsigned jobs = 1;  // files compressed at once; the installer is the same for every count
  bool allow_empty = false;  // --allow-empty: no FILE is not bad usage
  Arch arch = Arch::X86;     // --arch: which installed programs are packed by default
  // The product settings given on the command line, by option name without dashes
  // ("name", "product-version", "publisher", "id", "default-dir", "icon"; product_options.h),
  // and the config file that holds more (--config; empty: none).
  std::map<std::string, std::string> product;
  std::string config;
};
int RunCreate(const CreateOptions& options);
// -v and --json show the product entry 0 carries (its product block, or the default).
int RunList(const std::string& archive, bool json);
struct ExtractOptions {
  std::string archive;
  std::string directory = ".";
  bool force = false;
  std::vector<std::string> names;  // empty: every entry
  unsigned jobs = 1;  // entries extracted at once; messages stay in entry order
};
int RunExtract(const ExtractOptions& options);
// Tests every entry of an installer; false (after reporting each damaged entry) when one
// is damaged. Reports nothing and returns false with not_installer set when the file has
// no entry table. Entries are decoded on up to jobs threads; reports come in entry order.
bool TestInstaller(const std::string& path, bool& not_installer, unsigned jobs);

// The splash program that 'create' packs as entry 0 when --splash is not given, set when
// lmpack is built; empty (the default) when the installed one is looked for (programs.h).
const char* DefaultSplashProgram();

}  // namespace lumetra::lmpack
