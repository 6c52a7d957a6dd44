// compress, decompress, test and advise: one compressed stream per file, gzip-style.
//
// Every output file is written under a temporary name beside its final place and renamed
// into place only when it is complete; an input is removed only after its output is in
// place, and never with -k, -c or standard output.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "codec.h"
#include "commands.h"
#include "console.h"
#include "files.h"
#include "std_stream.h"
#include "watch.h"
#include "ppackerunit/entry_order.h"

namespace lumetra::lmpack {

namespace {

constexpr const char* kSuffix = ".lmz";
constexpr const char* kStdinName = "stdin";

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string DisplayName(const std::string& path) { return path == "-" ? kStdinName : path; }

// Copies a stream that cannot tell its size (standard input, a pipe) into a file without a
// name: the stream header records the input's size before anything is coded.
std::unique_ptr<io::TFileStream> Spool(io::TStream& in, std::string& error) {
  auto file = io::TFileStream::CreateAnonymous(TempDirectory());
  if (!file) {
    error = "cannot create a temporary file in " + TempDirectory() + ": " + StreamErrorText();
    return nullptr;
  }
  std::vector<std::uint8_t> buffer(lzrw1::kChunkSize);
  std::int64_t total = 0;
  for (;;) {
    const std::int32_t got = in.Read(buffer.data(), lzrw1::kChunkSize);
    if (got < 0) {
      error = "read error: " + LastErrorText();
      return nullptr;
    }
    if (got == 0) break;
    total += got;
    if (total > std::numeric_limits<std::int32_t>::max()) {
      error = "too large: a compressed stream holds at most 2147483647 bytes";
      return nullptr;
    }
    if (file->Write(buffer.data(), got) != got) {
      error = "cannot write the temporary copy in " + TempDirectory() + ": " + StreamErrorText();
      return nullptr;
    }
  }
  if (file->Seek(0, io::SeekOrigin::Begin) != 0) {
    error = "cannot read back the temporary copy: " + StreamErrorText();
    return nullptr;
  }
  return file;
}

// How an input is read.
enum class InputKind { File, Stream };

// Checks an input path. Regular files are read as files; a FIFO or a character device
// (a pipe given as /dev/fd/N, /dev/stdin) as a stream, when streams are accepted.
// A symbolic or hard link to a regular file is refused unless links_allowed (-f, or an
// output on standard output), as the input is removed afterwards. Reports and returns
// false when the input cannot be used.
bool UsableInput(const std::string& path, bool streams_allowed, bool links_allowed, InputKind& kind) {
  kind = InputKind::File;
  switch (KindOf(path)) {
    case FileKind::Regular:
      if (links_allowed) return true;
      if (IsSymbolicLink(path)) {
        Report(path, "is a symbolic link -- ignored (use -f to follow it, or -c)");
        return false;
      }
      if (const std::uint64_t links = LinkCount(path); links > 1) {
        Report(path, "has " + std::to_string(links - 1) + " other link" + (links > 2 ? "s" : "") +
                         " -- ignored (use -f, or -c)");
        return false;
      }
      return true;
    case FileKind::Missing:
      Report(path, "No such file or directory");
      return false;
    case FileKind::Directory:
      Report(path, "is a directory -- ignored");
      return false;
    case FileKind::Fifo:
    case FileKind::CharDevice:
      if (streams_allowed) {
        kind = InputKind::Stream;
        return true;
      }
      break;
    case FileKind::Other:
      break;
  }
  Report(path, "not a regular file -- ignored");
  return false;
}

// Where an output goes.
enum class OutputKind {
  Refused,   // reported
  File,      // a temporary file beside the target, renamed onto it when complete
  Device,    // an existing character device or FIFO given with -o, written into
};

// Decides how target may be written; reports and returns Refused when it may not. A file
// that is not a regular file is never replaced: a character device or a FIFO named with
// -o is written into (so -o /dev/null works for everyone), any other kind is refused. A
// symbolic link is replaced with -f (its target is left alone), unless it leads to a
// device or FIFO named with -o.
OutputKind UsableOutput(const std::string& input, const std::string& target, bool force,
                        bool named_with_o) {
  const FileKind kind = KindOf(target);
  const bool link = IsSymbolicLink(target);
  if (kind == FileKind::Missing && !link) return OutputKind::File;
  if ((kind == FileKind::CharDevice || kind == FileKind::Fifo) && named_with_o) return OutputKind::Device;
  if (input != "-" && kind != FileKind::Missing && SameFile(input, target)) {
    Report(target, "input and output are the same file");
    return OutputKind::Refused;
  }
  if (!link) {
    if (kind == FileKind::Directory) {
      Report(target, "is a directory");
      return OutputKind::Refused;
    }
    if (kind != FileKind::Regular) {
      Report(target, std::string("is not a regular file; not replaced") +
                         (kind == FileKind::CharDevice || kind == FileKind::Fifo
                              ? " (name it with -o to write into it)"
                              : ""));
      return OutputKind::Refused;
    }
  }
  if (!force) {
    Report(target, "already exists; not overwritten (use -f to overwrite)");
    return OutputKind::Refused;
  }
  return OutputKind::File;
}

// An existing character device or FIFO, opened for writing.
class DeviceOutput {
 public:
  explicit DeviceOutput(const std::string& path) : fd_(OpenForWriting(path)) {}
  ~DeviceOutput() {
    if (fd_ >= 0) CloseDescriptor(fd_);
  }
  DeviceOutput(const DeviceOutput&) = delete;
  DeviceOutput& operator=(const DeviceOutput&) = delete;
  int Descriptor() const { return fd_; }

 private:
  int fd_;
};

// Moves a finished temporary file into place; reports and returns false on failure.
bool PutInPlace(TemporaryFile& temp, const std::string& source, const std::string& target) {
  temp.Close();
  if (source != "-") CopyFileMetadata(source, temp.Path());
  std::string error;
  if (!temp.Commit(target, error)) {
    Report(target, "cannot rename the finished output into place: " + error);
    return false;
  }
  return true;
}

// Writes an output through write: straight into standard output (to_stdout) or into the
// device or FIFO named with -o (kind Device), else into a temporary file beside target that
// is put in place once write succeeds, with the metadata of source ("-" for none). A
// terminal_refusal, when given, is reported instead of writing into a device that is a
// terminal. write reports its own failures; every other failure is reported here. Returns
// false on any failure.
bool WriteOutput(const std::string& target, bool to_stdout, OutputKind kind, const std::string& source,
                 const char* terminal_refusal, const std::function<bool(io::TStream&)>& write) {
  if (to_stdout || kind == OutputKind::Device) {
    DeviceOutput device(to_stdout ? std::string() : target);
    if (!to_stdout && device.Descriptor() < 0) {
      Report(target, "cannot open: " + LastErrorText());
      return false;
    }
    if (!to_stdout && terminal_refusal != nullptr && IsTerminal(device.Descriptor())) {
      Report(target, terminal_refusal);
      return false;
    }
    StdStream out(to_stdout ? 1 : device.Descriptor());
    return write(out);
  }
  std::string error;
  auto temp = TemporaryFile::Beside(target, error);
  if (!temp) {
    Report(target, "cannot create a temporary file beside it: " + error);
    return false;
  }
  if (!write(*temp->Stream())) return false;
  return PutInPlace(*temp, source, target);
}

bool RemoveInput(const std::string& path) {
  if (RemoveFile(path)) return true;
  Report(path, "cannot remove the input: " + LastErrorText());
  return false;
}

// ---------------------------------------------------------------------------------------

// The input to compress, ready to be read from its start with its size known: a regular
// file as it is, a pipe, device or standard input ("-") spooled first. Reports and returns
// null on failure.
std::unique_ptr<io::TFileStream> OpenToCompress(const std::string& path, InputKind input_kind,
                                                const std::string& label) {
  std::unique_ptr<io::TFileStream> input;
  std::string error;
  if (input_kind == InputKind::Stream) {
    if (path == "-") {
      StdStream in(0);
      input = Spool(in, error);
    } else {
      auto pipe = io::TFileStream::OpenRead(path);
      if (!pipe) {
        Report(label, "cannot open: " + StreamErrorText());
        return nullptr;
      }
      input = Spool(*pipe, error);
    }
    if (!input) Report(label, error);
    return input;
  }
  input = io::TFileStream::OpenRead(path);
  if (!input) Report(label, "cannot open: " + StreamErrorText());
  return input;
}

bool CompressOne(const std::string& path, const CompressOptions& options, bool out_to_stdout) {
  const bool from_stdin = path == "-";
  const std::string label = DisplayName(path);
  InputKind input_kind = InputKind::Stream;
  if (!from_stdin) {
    if (!UsableInput(path, true, options.force || out_to_stdout, input_kind)) return false;
    if (input_kind == InputKind::Stream && !out_to_stdout && options.output.empty()) {
      Report(path, "not a regular file: give -c or -o to compress it");
      return false;
    }
    if (input_kind == InputKind::File && EndsWith(path, kSuffix) && !options.force) {
      Report(path, std::string("already has the ") + kSuffix + " suffix -- unchanged (use -f)");
      return false;
    }
  }
  const std::string target = options.output.empty() ? path + kSuffix : options.output;
  OutputKind output_kind = OutputKind::File;
  if (!out_to_stdout) {
    output_kind = UsableOutput(path, target, options.force, !options.output.empty());
    if (output_kind == OutputKind::Refused) return false;
  }

  std::unique_ptr<io::TFileStream> input = OpenToCompress(path, input_kind, label);
  if (!input) return false;
  const std::int64_t size = input->Size();
  if (size < 0) {
    Report(label, "cannot take the size: " + StreamErrorText());
    return false;
  }

  StreamReport coding;
  const bool written = WriteOutput(
      target, out_to_stdout, output_kind, input_kind == InputKind::File ? path : "-",
      options.force ? nullptr : "compressed data not written to a terminal (use -f to force)",
      [&](io::TStream& out) {
        coding = CompressStream(*input, size, out, options.method, options.threshold, label);
        if (!coding.ok) Report(label, coding.reason);
        return coding.ok;
      });
  if (!written) return false;
  input.reset();

  Inform(label + ": " + std::to_string(size) + " -> " + std::to_string(coding.out_bytes) +
         " bytes (" + Percent(coding.out_bytes, size) + ")" +
         (out_to_stdout ? "" : " -> " + target));
  if (!options.keep && !out_to_stdout && output_kind == OutputKind::File &&
      input_kind == InputKind::File) {
    return RemoveInput(path);
  }
  return true;
}

// Where a decompressed or tested stream comes from: a file, a pipe, or standard input.
struct StreamSource {
  std::unique_ptr<io::TFileStream> file;
  std::unique_ptr<StdStream> std_in;
  std::int64_t size = -1;  // -1 when it cannot be known in advance
  io::TStream& Stream() {
    if (file) return *file;
    return *std_in;
  }
};

// Opens the input of decompress or test. Compressed data is never read from a terminal.
bool OpenSource(const std::string& path, InputKind kind, bool force, StreamSource& source) {
  if (path == "-") {
    if (IsTerminal(0) && !force) {
      Report(kStdinName, "compressed data not read from a terminal");
      return false;
    }
    source.std_in = std::make_unique<StdStream>(0);
    return true;
  }
  source.file = io::TFileStream::OpenRead(path);
  if (!source.file) {
    Report(path, "cannot open: " + StreamErrorText());
    return false;
  }
  if (kind == InputKind::Stream) {
    if (IsTerminalPath(path) && !force) {
      Report(path, "compressed data not read from a terminal");
      return false;
    }
    return true;
  }
  source.size = source.file->Size();
  if (source.size < 0) {
    Report(path, "cannot take the size: " + StreamErrorText());
    return false;
  }
  return true;
}

// What the streams of one input added up to.
struct Decoded {
  std::int64_t in_bytes = 0;
  std::int64_t out_bytes = 0;
  int streams = 0;
  std::string methods;  // the methods' names, joined with '+' ("LZH+LZRW1/KH")
};

// The body that method's encoder writes for an empty input, when its decoder of a stream
// that declares 0 bytes takes none of it (TMethod::EmptyBodyUnread), so that StreamLength
// ends at the header; when these bytes follow, they belong to that stream. Empty otherwise.
std::vector<std::uint8_t> UnreadEmptyBody(const lzrw1::TMethod& method) {
  if (!method.EmptyBodyUnread) return {};
  const std::string& stream = lzrw1::EmptyStream(method);
  if (stream.size() <= static_cast<std::size_t>(kStreamHeaderSize)) return {};
  return std::vector<std::uint8_t>(stream.begin() + kStreamHeaderSize, stream.end());
}

// Decodes every stream of an input into out (null: test only), one after another until the
// input ends, as gzip does with its members: each stream's end is known once it is decoded
// (Tlzrw1::StreamLength), and the bytes the component read beyond it are handed to the next
// one. Bytes after the last stream that do not begin a stream are an error. Reports and
// returns false on failure. Creates nothing: the caller owns out.
bool DecodeAll(const std::string& path, StreamSource& source, io::TStream* out, Decoded& decoded) {
  const std::string label = DisplayName(path);
  lzrw1::Tlzrw1 component;
  CallWatch watch(component);
  WatchedInput input(source.Stream());
  for (;;) {
    const std::int64_t start = input.Position();
    // Where the stream is named in a message: only once there is more than one.
    const std::string where = decoded.streams == 0
                                  ? std::string()
                                  : "stream " + std::to_string(decoded.streams + 1) + " (at byte " +
                                        std::to_string(start) + "): ";
    std::uint8_t bytes[kStreamHeaderSize];
    const std::int32_t got = input.PeekHeader(bytes);
    if (got < 0) {
      Report(label, input.Failure());
      return false;
    }
    if (got == 0 && decoded.streams > 0) return true;  // the input ends after a stream
    if (decoded.streams > 0 && !IsStreamId(bytes, got)) {
      const std::string count = source.size >= 0 ? std::to_string(source.size - start) + " bytes of " : "";
      Report(label, count + "trailing garbage after the last stream (at byte " + std::to_string(start) + ")");
      return false;
    }
    StreamHeader header;
    const std::string problem = CheckHeader(bytes, got, source.size >= 0 ? source.size - start : -1, header);
    if (!problem.empty()) {
      Report(label, where + problem);
      return false;
    }
    input.Restart();
    const StreamReport coding = DecodeStream(component, watch, input, out, header, label, source.size);
    if (!coding.ok) {
      Report(label, where + coding.reason);
      return false;
    }
    // The next stream, or whatever follows, begins right behind this one.
    if (!input.RewindTo(start + component.StreamLength())) {
      Report(label, "cannot go back to the end of stream " + std::to_string(decoded.streams + 1));
      return false;
    }
    std::int64_t length = component.StreamLength();
    const std::vector<std::uint8_t> empty_body =
        header.OriginalSize == 0 ? UnreadEmptyBody(*lzrw1::FindMethod(header.Id)) : std::vector<std::uint8_t>();
    if (!empty_body.empty()) {
      std::vector<std::uint8_t> next(empty_body.size());
      const std::int32_t n = input.Read(next.data(), static_cast<std::int32_t>(next.size()));
      if (n == static_cast<std::int32_t>(next.size()) && next == empty_body) {
        length += n;
      } else if (n < 0 || !input.RewindTo(start + length)) {
        Report(label, input.Failure().empty() ? "cannot read behind stream " + std::to_string(decoded.streams + 1)
                                              : input.Failure());
        return false;
      }
    }
    ++decoded.streams;
    decoded.in_bytes += length;
    decoded.out_bytes += coding.out_bytes;
    const std::string method = MethodName(header.Id);
    if (decoded.methods.find(method) == std::string::npos) {
      decoded.methods += (decoded.methods.empty() ? "" : "+") + method;
    }
  }
}

// Reads the first bytes of a file to check its header before an output is created.
bool HeaderLooksUsable(const std::string& path, StreamSource& source) {
  if (source.size < 0) return true;  // a stream is checked as it is decoded
  std::uint8_t bytes[kStreamHeaderSize];
  const std::int32_t got = source.file->Read(bytes, kStreamHeaderSize);
  source.file->Seek(0, io::SeekOrigin::Begin);
  StreamHeader header;
  const std::string problem = CheckHeader(bytes, got < 0 ? 0 : got, source.size, header);
  if (problem.empty()) return true;
  Report(path, problem);
  return false;
}

std::string DecodedSummary(const Decoded& decoded) {
  std::string text = std::to_string(decoded.in_bytes) + " -> " + std::to_string(decoded.out_bytes) +
                     " bytes, " + decoded.methods;
  if (decoded.streams > 1) text += ", " + std::to_string(decoded.streams) + " streams";
  return text;
}

bool DecompressOne(const std::string& path, const DecompressOptions& options, bool out_to_stdout) {
  const bool from_stdin = path == "-";
  InputKind input_kind = InputKind::Stream;
  if (!from_stdin && !UsableInput(path, true, options.force || out_to_stdout, input_kind)) return false;
  std::string target = options.output;
  if (!out_to_stdout && target.empty()) {
    if (input_kind == InputKind::Stream) {
      Report(path, "not a regular file: give -c or -o to decompress it");
      return false;
    }
    if (!EndsWith(path, kSuffix) || BaseName(path).size() <= std::string(kSuffix).size()) {
      Report(path, std::string("unknown suffix -- ignored (the name must end in ") + kSuffix +
                       ", or give -o)");
      return false;
    }
    target = path.substr(0, path.size() - std::string(kSuffix).size());
  }
  OutputKind output_kind = OutputKind::File;
  if (!out_to_stdout) {
    output_kind = UsableOutput(path, target, options.force, !options.output.empty());
    if (output_kind == OutputKind::Refused) return false;
  }
  StreamSource source;
  if (!OpenSource(path, input_kind, options.force, source)) return false;
  if (!HeaderLooksUsable(path, source)) return false;

  Decoded decoded;
  const bool written = WriteOutput(target, out_to_stdout, output_kind,
                                   input_kind == InputKind::File ? path : "-", nullptr,
                                   [&](io::TStream& out) { return DecodeAll(path, source, &out, decoded); });
  if (!written) return false;
  source.file.reset();

  Inform(DisplayName(path) + ": " + DecodedSummary(decoded) + (out_to_stdout ? "" : " -> " + target));
  if (!options.keep && !out_to_stdout && output_kind == OutputKind::File && !from_stdin &&
      input_kind == InputKind::File) {
    return RemoveInput(path);
  }
  return true;
}

bool TestOne(const std::string& path, unsigned jobs) {
  StreamSource source;
  InputKind kind = InputKind::Stream;
  if (path != "-") {
    if (!UsableInput(path, true, true, kind)) return false;
    if (kind == InputKind::File) {
      // Decide by content: a stream begins with a method's id; anything else
      // may be an installer.
      auto probe = io::TFileStream::OpenRead(path);
      std::uint8_t first[4] = {};
      const std::int32_t got = probe ? probe->Read(first, 4) : -1;
      if (got < 0) {
        Report(path, "cannot open: " + StreamErrorText());
        return false;
      }
      probe.reset();
      if (!IsStreamId(first, got)) {
        bool not_installer = false;
        const bool ok = TestInstaller(path, not_installer, jobs);
        if (not_installer) Report(path, "not a compressed stream or an installer");
        if (ok) Inform(path + ": OK");
        return ok;
      }
    }
  }
  if (!OpenSource(path, kind, false, source)) return false;
  Decoded decoded;
  if (!DecodeAll(path, source, nullptr, decoded)) return false;
  Inform(DisplayName(path) + ": OK (" + DecodedSummary(decoded) + ")");
  return true;
}

bool AdviseOne(const std::string& path, std::int32_t threshold) {
  const std::string label = DisplayName(path);
  std::unique_ptr<io::TFileStream> spool;
  if (path == "-") {
    std::string error;
    StdStream in(0);
    spool = Spool(in, error);
    if (!spool) {
      Report(label, error);
      return false;
    }
  } else {
    InputKind kind;
    if (!UsableInput(path, false, true, kind)) return false;
  }
  try {
    lzrw1::Tlzrw1 component;
    if (spool) {
      component.UseStream = true;
      component.InputStream = spool.get();
    } else {
      component.UseStream = false;
      component.InputFile = path;
    }
    component.Threshold = threshold;
    const lzrw1::TCompressMode mode = component.Advise();
    std::printf("%s: %s\n", label.c_str(), lzrw1::MethodForMode(mode).ModeName);
    std::fflush(stdout);
    return true;
  } catch (const std::exception& e) {
    Report(label, e.what());
    return false;
  }
}

void CheckStdinUse(const std::vector<std::string>& files) {
  int uses = 0;
  for (const std::string& f : files) uses += f == "-" ? 1 : 0;
  if (uses > 1) throw UsageError("standard input ('-') can be given only once");
  for (const std::string& f : files) {
    if (f.size() > 1 && f[0] == '-') throw UsageError(f + ": unknown option");
  }
}

// No FILE: standard input, when it is not a terminal.
std::vector<std::string> FilesOrStandardInput(const std::vector<std::string>& files) {
  if (!files.empty()) return files;
  if (IsTerminal(0)) throw UsageError("FILE is required (standard input is a terminal)");
  return {"-"};
}

}  // namespace

int RunCompress(const CompressOptions& given) {
  CompressOptions options = given;
  options.files = FilesOrStandardInput(options.files);
  CheckStdinUse(options.files);
  const bool to_stdout = options.to_stdout || options.output == "-" ||
                         (options.output.empty() && options.files.size() == 1 && options.files[0] == "-");
  if (to_stdout && options.files.size() > 1) {
    throw UsageError("-c takes one file: compressed streams cannot be joined");
  }
  if (!to_stdout && !options.output.empty() && options.files.size() > 1) {
    throw UsageError("-o takes one input file");
  }
  if (to_stdout && IsTerminal(1) && !options.force) {
    Report("", "compressed data not written to a terminal (use -f to force)");
    return kExitFailure;
  }
  int status = kExitOk;
  for (const std::string& file : options.files) {
    if (!CompressOne(file, options, to_stdout)) status = kExitFailure;
  }
  return status;
}

int RunDecompress(const DecompressOptions& given) {
  DecompressOptions options = given;
  options.files = FilesOrStandardInput(options.files);
  CheckStdinUse(options.files);
  const bool to_stdout = options.to_stdout || options.output == "-" ||
                         (options.output.empty() && options.files.size() == 1 && options.files[0] == "-");
  if (!to_stdout && !options.output.empty() && options.files.size() > 1) {
    throw UsageError("-o takes one input file");
  }
  int status = kExitOk;
  for (const std::string& file : options.files) {
    if (!DecompressOne(file, options, to_stdout)) status = kExitFailure;
  }
  return status;
}

int RunTest(const std::vector<std::string>& given, unsigned jobs) {
  const std::vector<std::string> files = FilesOrStandardInput(given);
  CheckStdinUse(files);
  int status = kExitOk;
  for (const std::string& file : files) {
    if (!TestOne(file, jobs)) status = kExitFailure;
  }
  return status;
}

int RunAdvise(std::int32_t threshold, const std::vector<std::string>& files) {
  CheckStdinUse(files);
  int status = kExitOk;
  for (const std::string& file : files) {
    if (!AdviseOne(file, threshold)) status = kExitFailure;
  }
  return status;
}

// ---------------------------------------------------------------------------------------

Command AddCompressCommand(CLI::App& app) {
  auto options = std::make_shared<CompressOptions>();
  CLI::App* compress = app.add_subcommand(
      "compress",
      "Compress each FILE into FILE.lmz. The input is removed once its output is complete,\n"
      "unless -k, -c or -o - is given.");
  // One flag per method of the table, and --auto; each excludes the others.
  const lzrw1::TMethod* const default_method = options->method;
  auto flags = std::make_shared<std::vector<std::pair<CLI::Option*, const lzrw1::TMethod*>>>();
  for (const lzrw1::TMethod* method : lzrw1::Methods()) {
    const std::string text = std::string(method->Name) + " method: " + method->Summary +
                             (method == default_method ? " (the default)" : "");
    flags->emplace_back(compress->add_flag(std::string("--") + method->OptionName)->description(text), method);
  }
  CLI::Option* automatic = compress->add_flag("--auto")->description("Let the advisor choose the method per file");
  flags->emplace_back(automatic, nullptr);
  for (std::size_t i = 0; i < flags->size(); ++i) {
    for (std::size_t j = i + 1; j < flags->size(); ++j) (*flags)[i].first->excludes((*flags)[j].first);
  }
  compress->add_option("--threshold", options->threshold,
                       "Advisor threshold in percent for --auto (default " +
                           std::to_string(lzrw1::kDefaultThreshold) + ")")
      ->check(CLI::Range(0, 100));
  compress->add_option("-o,--output", options->output,
                       "Write to OUT instead ('-': standard output); one FILE only");
  compress->add_flag("-k,--keep", options->keep, "Keep the input files");
  compress->add_flag("-f,--force", options->force,
                     "Overwrite existing outputs; compress .lmz files; write to a terminal");
  compress->add_flag("-c,--stdout", options->to_stdout,
                     "Write to standard output and keep the input (one FILE)");
  compress->add_option("FILE", options->files,
                       "Files to compress ('-' or none: standard input, unless it is a terminal)");
  AddSharedOptions(*compress);
  return {compress, [options, flags] {
            for (const auto& [flag, method] : *flags) {
              if (flag->count() > 0) options->method = method;
            }
            return RunCompress(*options);
          }};
}

Command AddDecompressCommand(CLI::App& app) {
  auto options = std::make_shared<DecompressOptions>();
  CLI::App* decompress = app.add_subcommand(
      "decompress",
      "Decompress each FILE.lmz into FILE. The input is removed once its output is complete,\n"
      "unless -k, -c or -o - is given. A stream is decoded only as far as its input and its\n"
      "declared size allow.");
  decompress->add_option("-o,--output", options->output,
                         "Write to OUT instead ('-': standard output); one FILE only");
  decompress->add_flag("-k,--keep", options->keep, "Keep the input files");
  decompress->add_flag("-f,--force", options->force, "Overwrite existing outputs");
  decompress->add_flag("-c,--stdout", options->to_stdout,
                       "Write to standard output and keep the inputs");
  decompress->add_option("FILE", options->files,
                         "Files ending in .lmz, or pipes with -c/-o ('-' or none: standard input)");
  AddSharedOptions(*decompress);
  return {decompress, [options] { return RunDecompress(*options); }};
}

Command AddTestCommand(CLI::App& app) {
  struct TestArguments {
    std::vector<std::string> files;
    unsigned jobs = 1;  // AddJobsOption sets the default
  };
  auto arguments = std::make_shared<TestArguments>();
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
  test->add_option("FILE", arguments->files,
                   "Compressed streams or installers ('-' or none: standard input)");
  AddJobsOption(*test, arguments->jobs,
                "Test up to N entries of an installer at once (default: the number of "
                "processors; 1: one after the other). Reports come in entry order.");
  AddSharedOptions(*test);
  return {test, [arguments] { return RunTest(arguments->files, arguments->jobs); }};
}

Command AddAdviseCommand(CLI::App& app) {
  struct AdviseArguments {
    std::vector<std::string> files;
    std::int32_t threshold = lzrw1::kDefaultThreshold;
  };
  auto arguments = std::make_shared<AdviseArguments>();
  const lzrw1::TMethod& good = lzrw1::MethodForMode(lzrw1::TCompressMode::Good);
  const lzrw1::TMethod& fast = lzrw1::MethodForMode(lzrw1::TCompressMode::Fast);
  CLI::App* advise = app.add_subcommand(
      "advise", std::string("Print which method suits each FILE: ") + good.ModeName + " (" + good.Name +
                    ") or " + fast.ModeName + " (" + fast.Name + ").");
  advise->add_option("--threshold", arguments->threshold,
                     "Threshold in percent (default " + std::to_string(lzrw1::kDefaultThreshold) + ")")
      ->check(CLI::Range(0, 100));
  advise->add_option("FILE", arguments->files, "Files to examine ('-': standard input)")->required();
  AddSharedOptions(*advise);
  return {advise, [arguments] { return RunAdvise(arguments->threshold, arguments->files); }};
}

}  // namespace lumetra::lmpack
