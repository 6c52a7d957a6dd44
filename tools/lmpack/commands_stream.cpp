// compress, decompress, test and advise: one compressed stream per file, gzip-style.
//
// Every output file is written under a temporary name beside its final place and renamed
// into place only when it is complete; an input is removed only after its output is in
// place, and never with -k, -c or standard output.
#include <cstdio>
#include <limits>
#include <memory>

#include "codec.h"
#include "commands.h"
#include "files.h"
#include "watch.h"

namespace lumetra::lmpack {

Console console;

void Report(const std::string& file, const std::string& reason) {
  if (file.empty()) {
    std::fprintf(stderr, "lmpack: %s\n", reason.c_str());
  } else {
    std::fprintf(stderr, "lmpack: %s: %s\n", file.c_str(), reason.c_str());
  }
}

void Inform(const std::string& line) {
  if (console.verbose && !console.quiet) std::fprintf(stderr, "%s\n", line.c_str());
}

std::string Percent(std::int64_t part, std::int64_t whole) {
  if (whole <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

namespace {

constexpr const char* kSuffix = ".lmz";
constexpr const char* kStdinName = "stdin";

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string DisplayName(const std::string& path) { return path == "-" ? kStdinName : path; }

// Copies standard input into a temporary file: the stream header records the input's size
// before anything is coded, and a pipe does not know its size.
std::unique_ptr<TemporaryFile> SpoolStandardInput(std::string& error) {
  auto spool = std::make_unique<TemporaryFile>(TempNameInTempDir("stdin"));
  auto file = lzrw1::TFileStream::Create(spool->Path());
  if (!file) {
    error = "cannot create a temporary file " + spool->Path() + ": " + LastErrorText();
    return nullptr;
  }
  StdStream in(0);
  std::vector<std::uint8_t> buffer(lzrw1::kChunkSize);
  for (;;) {
    const std::int32_t got = in.Read(buffer.data(), lzrw1::kChunkSize);
    if (got < 0) {
      error = "read error: " + LastErrorText();
      return nullptr;
    }
    if (got == 0) break;
    if (file->Write(buffer.data(), got) != got) {
      error = "cannot write the temporary file " + spool->Path() + ": " + LastErrorText();
      return nullptr;
    }
  }
  return spool;
}

// Checks that an input path names a regular file; reports and returns false otherwise.
bool UsableInput(const std::string& path) {
  switch (KindOf(path)) {
    case FileKind::Regular:
      return true;
    case FileKind::Missing:
      Report(path, "No such file or directory");
      return false;
    case FileKind::Directory:
      Report(path, "is a directory -- ignored");
      return false;
    case FileKind::Other:
      break;
  }
  Report(path, "not a regular file -- ignored");
  return false;
}

// Checks that target may be written; reports and returns false otherwise.
bool UsableOutput(const std::string& input, const std::string& target, bool force) {
  const FileKind kind = KindOf(target);
  if (kind == FileKind::Missing) return true;
  if (input != "-" && SameFile(input, target)) {
    Report(target, "input and output are the same file");
    return false;
  }
  if (kind == FileKind::Directory) {
    Report(target, "is a directory");
    return false;
  }
  if (!force) {
    Report(target, "already exists; not overwritten (use -f to overwrite)");
    return false;
  }
  return true;
}

// Moves a finished temporary file into place; reports and returns false on failure.
bool PutInPlace(TemporaryFile& temp, const std::string& source, const std::string& target) {
  if (source != "-") CopyFileMetadata(source, temp.Path());
  std::string error;
  if (!RenameReplace(temp.Path(), target, error)) {
    Report(target, "cannot rename the finished output into place: " + error);
    return false;
  }
  temp.Keep();
  return true;
}

bool RemoveInput(const std::string& path) {
  if (RemoveFile(path)) return true;
  Report(path, "cannot remove the input: " + LastErrorText());
  return false;
}

// ---------------------------------------------------------------------------------------

bool CompressOne(const std::string& path, const CompressOptions& options, bool out_to_stdout) {
  const bool from_stdin = path == "-";
  const std::string label = DisplayName(path);
  if (!from_stdin) {
    if (!UsableInput(path)) return false;
    if (EndsWith(path, kSuffix) && !options.force) {
      Report(path, std::string("already has the ") + kSuffix + " suffix -- unchanged (use -f)");
      return false;
    }
  }
  const std::string target = options.output.empty() ? path + kSuffix : options.output;
  if (!out_to_stdout && !UsableOutput(path, target, options.force)) return false;

  std::unique_ptr<TemporaryFile> spool;
  std::string error;
  if (from_stdin) {
    spool = SpoolStandardInput(error);
    if (!spool) {
      Report(label, error);
      return false;
    }
  }
  const std::string source = from_stdin ? spool->Path() : path;
  auto input = lzrw1::TFileStream::OpenRead(source);
  const std::int64_t size = input ? input->Size() : -1;
  if (!input || size < 0) {
    Report(label, "cannot open: " + LastErrorText());
    return false;
  }

  Outcome outcome;
  if (out_to_stdout) {
    StdStream out(1);
    outcome = CompressStream(*input, size, out, options.mode, options.threshold, label);
    if (!outcome.ok) {
      Report(label, outcome.reason);
      return false;
    }
  } else {
    TemporaryFile temp(TempNameBeside(target));
    auto out = lzrw1::TFileStream::Create(temp.Path());
    if (!out) {
      Report(target, "cannot create: " + LastErrorText());
      return false;
    }
    outcome = CompressStream(*input, size, *out, options.mode, options.threshold, label);
    out.reset();
    if (!outcome.ok) {
      Report(label, outcome.reason);
      return false;
    }
    if (!PutInPlace(temp, path, target)) return false;
  }
  input.reset();

  Inform(label + ": " + std::to_string(size) + " -> " + std::to_string(outcome.out_bytes) +
         " bytes (" + Percent(outcome.out_bytes, size) + ")" +
         (out_to_stdout ? "" : " -> " + target));
  if (!options.keep && !out_to_stdout && !from_stdin) return RemoveInput(path);
  return true;
}

// Where a decompressed or tested stream comes from: a file, or standard input.
struct StreamSource {
  std::unique_ptr<lzrw1::TFileStream> file;
  std::unique_ptr<StdStream> std_in;
  std::int64_t size = -1;  // -1 for standard input
  lzrw1::TStream& Stream() {
    if (file) return *file;
    return *std_in;
  }
};

bool OpenSource(const std::string& path, StreamSource& source) {
  if (path == "-") {
    source.std_in = std::make_unique<StdStream>(0);
    return true;
  }
  if (!UsableInput(path)) return false;
  source.file = lzrw1::TFileStream::OpenRead(path);
  if (source.file) source.size = source.file->Size();
  if (!source.file || source.size < 0) {
    Report(path, "cannot open: " + LastErrorText());
    return false;
  }
  return true;
}

// Decodes the stream of path into out (null: test only). Reports and returns false on
// failure. Creates nothing: the caller owns out.
bool DecodeOne(const std::string& path, StreamSource& source, lzrw1::TStream* out,
               Outcome& outcome) {
  const std::string label = DisplayName(path);
  lzrw1::Tlzrw1 component;
  CallWatch watch(component);
  WatchedInput input(source.Stream());
  std::uint8_t bytes[kHeaderSize];
  const std::int32_t got = input.PeekHeader(bytes);
  if (got < 0) {
    Report(label, input.Failure());
    return false;
  }
  StreamHeader header;
  const std::string problem = CheckHeader(bytes, got, source.size, header);
  if (!problem.empty()) {
    Report(label, problem);
    return false;
  }
  outcome = DecodeStream(component, watch, input, out, header, label, source.size);
  if (outcome.ok && header.id == lzrw1::IdLZRW1KH && source.size >= 0 &&
      input.Position() != source.size) {
    // An LZRW1/KH reader stops exactly behind the last block.
    outcome.ok = false;
    outcome.reason = std::to_string(source.size - input.Position()) +
                     " bytes of trailing data after the stream";
  }
  if (!outcome.ok) {
    Report(label, outcome.reason);
    return false;
  }
  return true;
}

// Reads the first bytes of a stream to check its header before an output is created.
bool HeaderLooksUsable(const std::string& path, StreamSource& source) {
  if (!source.file) return true;  // standard input is checked as it is decoded
  std::uint8_t bytes[kHeaderSize];
  const std::int32_t got = source.file->Read(bytes, kHeaderSize);
  source.file->Seek(0, lzrw1::SeekOrigin::Begin);
  StreamHeader header;
  const std::string problem = CheckHeader(bytes, got < 0 ? 0 : got, source.size, header);
  if (problem.empty()) return true;
  Report(path, problem);
  return false;
}

bool DecompressOne(const std::string& path, const DecompressOptions& options, bool out_to_stdout) {
  const bool from_stdin = path == "-";
  std::string target = options.output;
  if (!out_to_stdout && target.empty()) {
    if (!EndsWith(path, kSuffix) || BaseName(path).size() <= std::string(kSuffix).size()) {
      Report(path, std::string("unknown suffix -- ignored (the name must end in ") + kSuffix +
                       ", or give -o)");
      return false;
    }
    target = path.substr(0, path.size() - std::string(kSuffix).size());
  }
  StreamSource source;
  if (!OpenSource(path, source)) return false;
  if (!HeaderLooksUsable(path, source)) return false;

  Outcome outcome;
  if (out_to_stdout) {
    StdStream out(1);
    if (!DecodeOne(path, source, &out, outcome)) return false;
  } else {
    if (!UsableOutput(path, target, options.force)) return false;
    TemporaryFile temp(TempNameBeside(target));
    auto out = lzrw1::TFileStream::Create(temp.Path());
    if (!out) {
      Report(target, "cannot create: " + LastErrorText());
      return false;
    }
    const bool decoded = DecodeOne(path, source, out.get(), outcome);
    out.reset();
    if (!decoded || !PutInPlace(temp, path, target)) return false;
  }
  source.file.reset();

  Inform(DisplayName(path) + ": " + std::to_string(outcome.in_bytes) + " -> " +
         std::to_string(outcome.out_bytes) + " bytes, " + MethodName(outcome.id) +
         (out_to_stdout ? "" : " -> " + target));
  if (!options.keep && !out_to_stdout && !from_stdin) return RemoveInput(path);
  return true;
}

bool TestOne(const std::string& path) {
  StreamSource source;
  if (path != "-") {
    if (!UsableInput(path)) return false;
    // Decide by content: a stream begins with one of the two method ids; anything else
    // may be an installer.
    auto probe = lzrw1::TFileStream::OpenRead(path);
    std::uint8_t first[4] = {};
    const std::int32_t got = probe ? probe->Read(first, 4) : -1;
    if (got < 0) {
      Report(path, "cannot open: " + LastErrorText());
      return false;
    }
    probe.reset();
    if (!IsStreamId(first, got)) {
      bool not_installer = false;
      const bool ok = TestInstaller(path, not_installer);
      if (not_installer) Report(path, "not a compressed stream or an installer");
      if (ok) Inform(path + ": OK");
      return ok;
    }
  }
  if (!OpenSource(path, source)) return false;
  Outcome outcome;
  if (!DecodeOne(path, source, nullptr, outcome)) return false;
  Inform(DisplayName(path) + ": OK (" + MethodName(outcome.id) + ", " +
         std::to_string(outcome.out_bytes) + " bytes)");
  return true;
}

bool AdviseOne(const std::string& path, std::int32_t threshold) {
  const std::string label = DisplayName(path);
  std::unique_ptr<TemporaryFile> spool;
  std::string source = path;
  if (path == "-") {
    std::string error;
    spool = SpoolStandardInput(error);
    if (!spool) {
      Report(label, error);
      return false;
    }
    source = spool->Path();
  } else if (!UsableInput(path)) {
    return false;
  }
  try {
    lzrw1::Tlzrw1 component;
    component.UseStream = false;
    component.InputFile = source;
    component.Threshold = threshold;
    const lzrw1::TCompressMode mode = component.Advise();
    std::printf("%s: %s\n", label.c_str(), mode == lzrw1::TCompressMode::Fast ? "Fast" : "Good");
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
}

}  // namespace

int RunCompress(const CompressOptions& options) {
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

int RunDecompress(const DecompressOptions& options) {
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

int RunTest(const std::vector<std::string>& files) {
  CheckStdinUse(files);
  int status = kExitOk;
  for (const std::string& file : files) {
    if (!TestOne(file)) status = kExitFailure;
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

}  // namespace lumetra::lmpack
