// Building an installer: the stub executable, the entries' compressed streams back to back
// in entry order, zero padding, the 428-byte records and the entry count.
//
// Everything that can be checked before writing is checked first (count, names, paths,
// sizes), so a refused build writes nothing. The output is written under a temporary name
// beside OutputPath and renamed over it only when complete; on any failure the temporary
// file is removed and OutputPath is left as it was.
//
// Each file is compressed by the component in stream mode with its method; the component's
// outcome says whether the call coded the whole file. Unless told otherwise, each stream is
// followed by its checksum trailer (checksum.h), whose digest is taken from the bytes as the
// component reads them; the entry's EndPos lies behind the trailer, and the flags byte of
// its record (right after the signature) announces it.
//
// With solid blocks, entries 1... are cut into blocks (PlanUnits) and each block is one LZMA
// stream of its members' bytes back to back, behind the block's header and followed by its
// members' descriptors (PackBlock; solid_format.h). A unit, an entry of its own or a block,
// is what one component codes at a time and what the workers of a parallel build share out.
//
// The padding (0 to 7 zero bytes between the last stream and the records) makes the file's
// length a multiple of 8. A code signer pads an unaligned file to 8 bytes before it appends
// the certificate table; that padding would sit between the entry count and the table and
// hide the count. With an aligned file nothing is inserted and the archive still ends with
// its count where the certificate table begins.
#include "ppackerunit/builder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "LZMA/lzma.h"
#include "LZMA/x86_filter.h"
#include "LZRW1/lzrw1.h"
#include "LZRW1/method.h"
#include "io/streams.h"
#include "LZRW1KH/lzrw1kh.h"
#include "byteorder/byteorder.h"
#include "filesys/names.h"
#include "filesys/replace_file.h"
#include "threads/threads.h"
#include "ppackerunit/checksum.h"
#include "ppackerunit/entry_order.h"
#include "ppackerunit/ppackerunit.h"
#include "ppackerunit/solid_format.h"

namespace lumetra::ppacker {

using io::SeekOrigin;
using io::TFileStream;
using io::TStream;

namespace {

constexpr std::int64_t kMaxArchiveBytes = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kFileAlignment = 8;
constexpr std::int32_t kCopyPiece = 65536;

struct PlannedEntry {
  std::string SourcePath;
  std::string Name;
  std::int64_t Size = 0;
  lzrw1::TCompressMode Mode = lzrw1::TCompressMode::Good;
  const lzrw1::TMethod* Method = nullptr;  // null: as Mode says
  std::vector<std::int32_t> AutoChoices;   // BuildInput::AutoChoices
};

// Why Name cannot be installed by the installer on Windows, or empty when it can: what the
// record can hold and what the installer would cut into a shorter name are the builder's own
// checks; the rest is the installer's name rule (filesys/names.h).
std::string NameProblem(std::string_view name) {
  if (name.size() > kNameCapacity) {
    return "the name is longer than " + std::to_string(kNameCapacity) + " bytes";
  }
  if (!name.empty() && name != "." && name != ".." &&
      name.find_first_of(":\\/") != std::string_view::npos) {
    return "the name \"" + std::string(name) +
           "\" is not a bare file name (the installer takes ':', '\\' and '/' as folder "
           "separators and would install it as \"" +
           BareFileName(name) + "\")";
  }
#ifndef _WIN32
  // Names are stored as ANSI bytes for the target machine; which code page that is
  // cannot be known here, so only ASCII is taken.
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return "the name \"" + std::string(name) + "\" holds a byte outside ASCII";
    }
  }
#endif
  const std::string problem = filesys::InstallNameProblem(name);
  // "the name holds ..." names the name: "the name "a*.dat" holds ...".
  constexpr std::string_view kSubject = "the name ";
  if (name.empty() || problem.rfind(kSubject, 0) != 0) return problem;
  return "the name \"" + std::string(name) + "\" " + problem.substr(kSubject.size());
}

std::vector<PlannedEntry> PlanEntries(const std::vector<BuildInput>& inputs,
                                      const std::string& output_path) {
  if (inputs.empty()) throw EBuildError(output_path + ": no files to pack");
  if (inputs.size() > static_cast<std::size_t>(kMaxEntries)) {
    throw EBuildError(output_path + ": " + std::to_string(inputs.size()) +
                      " files given; an installer holds at most " + std::to_string(kMaxEntries));
  }

  std::vector<PlannedEntry> plan;
  filesys::TNameSet names;  // compared as the installer compares them: case ignored
  plan.reserve(inputs.size());
  for (const BuildInput& input : inputs) {
    // The path is read, never stored (the record's SourcePath holds the entry's name), so
    // any path the system opens will do.
    const std::string& source = input.SourcePath;
    PlannedEntry entry;
    entry.SourcePath = source;
    entry.Mode = input.Mode;
    entry.Method = input.Method;
    entry.AutoChoices = input.AutoChoices;
    entry.Name = input.Name.empty() ? SourceFileName(source) : input.Name;
    if (const std::string problem = NameProblem(entry.Name); !problem.empty()) {
      throw EBuildError(source + ": " + problem);
    }
    if (const std::ptrdiff_t earlier = names.AddOrFind(entry.Name); earlier >= 0) {
      throw EBuildError(source + ": the name \"" + entry.Name + "\" is already used by " +
                        plan[static_cast<std::size_t>(earlier)].SourcePath +
                        " (names are compared ignoring case)");
    }
    entry.Size = io::FileSizeByName(source);
    if (entry.Size < 0) throw EBuildError(source + ": cannot open file: " + io::LastStreamError());
    if (entry.Size > kMaxArchiveBytes) {
      throw EBuildError(source + ": the file is larger than " + std::to_string(kMaxArchiveBytes) +
                        " bytes");
    }
    plan.push_back(std::move(entry));
  }
  return plan;
}

// What one component codes at a time: entries First .. First + Count - 1 of the plan,
// either an entry of its own (Count 1, Block -1) or solid block number Block.
struct PlannedUnit {
  std::int32_t First = 0;
  std::int32_t Count = 1;
  std::int32_t Block = -1;
  std::int64_t Size = 0;  // original bytes of its entries
};

// A name's key in a solid block: names with an extension first, by extension, then by name,
// ASCII letters folded to lower case; then the name as given.
struct MemberKey {
  bool NoExtension = false;
  std::string Extension;
  std::string Folded;
  const std::string* Name = nullptr;

  bool operator<(const MemberKey& other) const {
    if (NoExtension != other.NoExtension) return other.NoExtension;
    if (Extension != other.Extension) return Extension < other.Extension;
    if (Folded != other.Folded) return Folded < other.Folded;
    return *Name < *other.Name;
  }
};

std::string AsciiFolded(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// The extension is what follows the last '.' of the name's last part (after any '/' or
// '\\'), when that '.' is not the part's first character: "Setup.EXE" -> "exe", ".profile"
// and "README" have none.
MemberKey KeyOf(const std::string& name) {
  MemberKey key;
  key.Name = &name;
  key.Folded = AsciiFolded(name);
  const std::size_t part = name.find_last_of("/\\");
  const std::size_t start = part == std::string::npos ? 0 : part + 1;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot <= start) {
    key.NoExtension = true;
  } else {
    key.Extension = AsciiFolded(std::string_view(name).substr(dot + 1));
  }
  return key;
}

// Cuts the plan into units. Without solid blocks every entry is a unit. With them, entry 0
// is a unit of its own and entries 1... are cut in the order given: a block takes the next
// files while their sizes add up to at most block_size; a file larger than block_size, and
// a block of a single file, are units of their own. The members of each block are put in
// MemberKey order (stable) in the plan itself, which is the table's order.
std::vector<PlannedUnit> PlanUnits(std::vector<PlannedEntry>& plan, const BuildOptions& options) {
  const auto count = static_cast<std::int32_t>(plan.size());
  std::vector<PlannedUnit> units;
  const auto size_of = [&](std::int32_t i) { return plan[static_cast<std::size_t>(i)].Size; };
  if (!options.Solid) {
    for (std::int32_t i = 0; i < count; ++i) units.push_back({i, 1, -1, size_of(i)});
    return units;
  }
  units.push_back({0, 1, -1, size_of(0)});
  std::int32_t blocks = 0;
  std::int32_t first = 1;
  std::int32_t members = 0;
  std::int64_t sum = 0;
  const auto close = [&] {
    if (members == 1) {
      units.push_back({first, 1, -1, sum});
    } else if (members > 1) {
      std::vector<MemberKey> keys;
      std::vector<std::int32_t> order;
      for (std::int32_t k = 0; k < members; ++k) {
        keys.push_back(KeyOf(plan[static_cast<std::size_t>(first + k)].Name));
        order.push_back(k);
      }
      std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        return keys[static_cast<std::size_t>(a)] < keys[static_cast<std::size_t>(b)];
      });
      std::vector<PlannedEntry> sorted;
      sorted.reserve(order.size());
      for (const std::int32_t k : order) sorted.push_back(plan[static_cast<std::size_t>(first + k)]);
      std::move(sorted.begin(), sorted.end(), plan.begin() + first);
      units.push_back({first, members, blocks++, sum});
    }
    members = 0;
    sum = 0;
  };
  for (std::int32_t i = 1; i < count; ++i) {
    const std::int64_t size = size_of(i);
    if (size > options.BlockSize) {
      close();
      units.push_back({i, 1, -1, size});
      continue;
    }
    if (members > 0 && sum + size > options.BlockSize) close();
    if (members == 0) first = i;
    ++members;
    sum += size;
  }
  close();
  return units;
}

void CheckOptions(const BuildOptions& options, const std::string& output_path) {
  if (options.Solid && (options.BlockSize < kMinBlockSize || options.BlockSize > kMaxBlockSize)) {
    throw EBuildError(output_path + ": a solid block size of " + std::to_string(options.BlockSize) +
                      " bytes; it must lie between " + std::to_string(kMinBlockSize) + " and " +
                      std::to_string(kMaxBlockSize));
  }
}

using byteorder::StoreLe32;

void StoreShortString(std::uint8_t* field, std::string_view text) {
  field[0] = static_cast<std::uint8_t>(text.size());
  std::memcpy(field + 1, text.data(), text.size());
}

// One record as stored: every byte not named here stays zero. flags: the flags byte after
// the signature (kEntryHasTrailer for an entry that ends in a checksum trailer,
// kEntrySolidMember for a member of a solid block).
void StoreRecord(std::uint8_t* record, const PlannedEntry& entry, std::int32_t start,
                 std::int32_t end, std::uint8_t flags) {
  std::memset(record, 0, kRecordSize);
  StoreShortString(record + kSignatureOffset, kEntrySignature);
  record[kSignatureOffset + kEntryFlagsOffset] = flags;
  StoreLe32(record + kStartPosOffset, start);
  StoreLe32(record + kEndPosOffset, end);
  StoreShortString(record + kFileNameOffset, entry.Name);
  // The name again, not the path it was read from: the installer never reads the field, and
  // the bytes must not depend on where (or how deep) the author built.
  StoreShortString(record + kSourcePathOffset, entry.Name);
}

// What the caller's Progress hears. With one job everything happens on the calling thread.
// With more, each worker adds the bytes its component has read to done (an atomic), and
// whoever reports, a worker or the calling thread, does so under the lock with the sum of
// that moment and only when it grew: the calls come one at a time and done never goes back.
class BuildMeter {
 public:
  BuildMeter(const BuildProgress& progress, std::int64_t total, bool parallel)
      : progress_(progress), total_(total), parallel_(parallel) {}
  BuildMeter(const BuildMeter&) = delete;
  BuildMeter& operator=(const BuildMeter&) = delete;

  bool Wanted() const { return static_cast<bool>(progress_) && !failed_.load(std::memory_order_acquire); }
  bool Parallel() const { return parallel_; }

  // One job: reports done as it is.
  void Report(std::int64_t done) {
    if (!Wanted()) return;
    Call(done);
  }
  // More jobs: count more bytes read by a worker, then report the sum.
  void Add(std::int64_t bytes) {
    done_.fetch_add(bytes, std::memory_order_relaxed);
    ReportSum();
  }
  void ReportSum() {
    if (!Wanted()) return;
    threads::Lock hold(lock_);
    // Another report may have failed while this one waited.
    if (failed_.load(std::memory_order_acquire)) return;
    const std::int64_t done = done_.load(std::memory_order_relaxed);
    if (done <= reported_) return;
    reported_ = done;
    Call(done);
  }

 private:
  void Call(std::int64_t done) {
    try {
      progress_(done, total_);
    } catch (...) {
      failed_.store(true, std::memory_order_release);  // no report after a failed one
      throw;
    }
  }

  const BuildProgress& progress_;
  const std::int64_t total_;
  const bool parallel_;
  std::atomic<std::int64_t> done_{0};  // more jobs: bytes read so far, over every worker
  std::atomic<bool> failed_{false};    // Progress threw
  threads::Mutex lock_;
  std::int64_t reported_ = 0;          // the last sum reported (under lock_)
};

// The file one component is packing, as its progress sink sees it.
struct EntryMeter {
  explicit EntryMeter(BuildMeter& build) : meter(&build) {}
  BuildMeter* meter;
  std::int64_t done_before = 0;  // one job: bytes of the files already packed
  std::int64_t size = 0;         // of the file being packed
  std::int64_t counted = 0;      // more jobs: bytes of it already added to the build's sum
  std::exception_ptr failure;    // what the caller's Progress threw
};

// The component's progress sink during a build: the bytes read of the file being packed.
void ReportComponentProgress(void* user, const lzrw1::TProgress& progress) {
  EntryMeter& entry = *static_cast<EntryMeter*>(user);
  BuildMeter& meter = *entry.meter;
  if (entry.failure || !meter.Wanted()) return;
  const std::int64_t read = std::clamp<std::int64_t>(progress.BytesRead, 0, entry.size);
  try {
    if (meter.Parallel()) {
      meter.Add(read - entry.counted);
      entry.counted = read;
    } else {
      meter.Report(entry.done_before + read);
    }
  } catch (...) {
    // Stops the component (which may drop the exception in stream mode); rethrown once
    // the component has returned.
    entry.failure = std::current_exception();
    throw;
  }
}

void WriteAll(TStream& out, const void* bytes, std::int64_t count, const std::string& path) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (count > 0) {
    const auto piece = static_cast<std::int32_t>(std::min<std::int64_t>(count, kCopyPiece));
    if (out.Write(p, piece) != piece) throw EBuildError(path + ": cannot write: " + io::LastStreamError());
    p += piece;
    count -= piece;
  }
}

// Copies the stub; returns its length.
std::int64_t CopyStub(const std::string& stub_path, TStream& out, const std::string& out_path) {
  auto stub = TFileStream::OpenRead(stub_path);
  if (!stub) throw EBuildError(stub_path + ": cannot open file: " + io::LastStreamError());
  std::vector<std::uint8_t> piece(kCopyPiece);
  std::int64_t copied = 0;
  for (;;) {
    const std::int32_t got = stub->Read(piece.data(), kCopyPiece);
    if (got < 0) throw EBuildError(stub_path + ": cannot read file: " + io::LastStreamError());
    if (got == 0) break;
    WriteAll(out, piece.data(), got, out_path);
    copied += got;
    if (copied > kMaxArchiveBytes) {
      throw EBuildError(stub_path + ": the stub is larger than " +
                        std::to_string(kMaxArchiveBytes) + " bytes");
    }
  }
  return copied;
}

// Passes reads and writes on and keeps the system's reason for the first that failed,
// before later calls overwrite it.
class ReasonKeeper final : public TStream {
 public:
  explicit ReasonKeeper(TStream& base) : base_(base) {}
  std::int32_t Read(void* buffer, std::int32_t count) override {
    // A short read is the end of the input, no failure.
    return Keep(base_.Read(buffer, count), 0);
  }
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    return Keep(base_.Write(buffer, count), count);
  }
  std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override { return base_.Seek(offset, origin); }
  std::int64_t Size() override { return base_.Size(); }
  std::string Reason() const { return reason_.empty() ? "unknown error" : reason_; }

 private:
  std::int32_t Keep(std::int32_t result, std::int32_t count) {
    if ((result < 0 || result < count) && reason_.empty()) reason_ = io::LastStreamError();
    return result;
  }
  TStream& base_;
  std::string reason_;
};

// Whether the fast coder leaves the samples of input (at its start) incompressible.
bool Incompressible(TStream& input, std::int64_t size) {
  constexpr std::int64_t kPiece = lzrw1::kChunkSize;
  std::int64_t positions[2] = {0, kPiece};
  int pieces = size > kPiece ? 2 : 1;
  if (size >= lzrw1::kSmallestSampledInput) {
    // The advisor's samples.
    const std::array<std::int64_t, 2> advisor = lzrw1::AdviseSamplePositions(size);
    positions[0] = advisor[0];
    positions[1] = advisor[1];
  }
  std::vector<std::uint8_t> sample(static_cast<std::size_t>(kPiece));
  std::vector<std::uint8_t> coded(lzrw1kh::CompressBound(static_cast<std::size_t>(kPiece)));
  lzrw1kh::TLZR coder;
  std::int64_t sampled = 0;
  std::int64_t packed = 0;
  for (int i = 0; i < pieces; ++i) {
    if (input.Seek(positions[i], SeekOrigin::Begin) != positions[i]) return false;
    const std::int32_t got = input.Read(sample.data(), static_cast<std::int32_t>(kPiece));
    if (got <= 0) break;
    sampled += got;
    packed += coder.CompressBlock(
        std::span<const std::uint8_t>(sample.data(), static_cast<std::size_t>(got)), coded);
  }
  return sampled > 0 && packed * 100 >= sampled * kIncompressiblePercent;
}

}  // namespace

lzrw1::TCompressMode AutoMode(lzrw1::Tlzrw1& component, TStream& input) {
  io::TStream* const saved_stream = component.InputStream;
  const bool saved_use_stream = component.UseStream;
  component.UseStream = true;
  component.InputStream = &input;
  lzrw1::TCompressMode advice = lzrw1::TCompressMode::Good;
  try {
    advice = component.Advise();
  } catch (...) {
    component.InputStream = saved_stream;
    component.UseStream = saved_use_stream;
    throw;
  }
  component.InputStream = saved_stream;
  component.UseStream = saved_use_stream;
  if (advice == lzrw1::TCompressMode::Fast) return advice;

  const std::int64_t position = input.Seek(0, SeekOrigin::Current);
  const std::int64_t size = input.Size();
  if (position < 0 || size <= 0) return lzrw1::TCompressMode::Good;
  const bool incompressible = Incompressible(input, size);
  input.Seek(position, SeekOrigin::Begin);
  return incompressible ? lzrw1::TCompressMode::Fast : lzrw1::TCompressMode::Good;
}

namespace {

// The samples a choice between methods codes: the advisor's two pieces
// (lzrw1::AdviseSamplePositions), or for a shorter file its first one or two pieces, one
// after the other. The input's position is restored; a piece that cannot be read ends them.
std::vector<std::uint8_t> Samples(TStream& input, std::int64_t size) {
  constexpr std::int64_t kPiece = lzrw1::kChunkSize;
  std::vector<std::uint8_t> samples;
  const std::int64_t position = input.Seek(0, SeekOrigin::Current);
  if (position < 0 || size <= 0) return samples;
  std::int64_t positions[2] = {0, kPiece};
  const int pieces = size > kPiece ? 2 : 1;
  if (size >= lzrw1::kSmallestSampledInput) {
    const std::array<std::int64_t, 2> advisor = lzrw1::AdviseSamplePositions(size);
    positions[0] = advisor[0];
    positions[1] = advisor[1];
  }
  for (int i = 0; i < pieces; ++i) {
    if (input.Seek(positions[i], SeekOrigin::Begin) != positions[i]) break;
    const std::size_t at = samples.size();
    samples.resize(at + static_cast<std::size_t>(kPiece));
    const std::int32_t got = input.Read(samples.data() + at, static_cast<std::int32_t>(kPiece));
    samples.resize(at + static_cast<std::size_t>(std::max(got, 0)));
    if (got <= 0) break;
  }
  input.Seek(position, SeekOrigin::Begin);
  return samples;
}

// The length of the body that method codes samples into, in memory, on this thread.
std::int64_t CodedLength(const lzrw1::TMethod& method, const std::vector<std::uint8_t>& samples) {
  lzrw1::Tlzrw1 coder;
  io::TMemoryStream in(samples);
  io::TMemoryStream out;
  coder.UseStream = true;
  coder.Method = &method;
  coder.SearchAhead = false;
  coder.OnProgress = {};
  coder.InputStream = &in;
  coder.OutputStream = &out;
  coder.Compress();
  if (!coder.Result().Ok()) throw lzrw1::ELzrw1Exception(coder.OutcomeMessage());
  return static_cast<std::int64_t>(out.Bytes().size()) - lzrw1::kStreamHeaderSize;
}

}  // namespace

const lzrw1::TMethod& AutoMethod(lzrw1::Tlzrw1& component, TStream& input) {
  const lzrw1::TCompressMode mode = AutoMode(component, input);
  const lzrw1::TMethod* choice = &lzrw1::MethodForMode(mode);
  const std::int64_t size = input.Size();
  if (size <= 0) return *choice;
  const std::vector<std::uint8_t> samples = Samples(input, size);
  if (samples.empty()) return *choice;
  std::int64_t coded = CodedLength(*choice, samples);
  // Fast for what the fast coder shrinks (the advisor's Fast) stays: it decodes fastest.
  if (mode == lzrw1::TCompressMode::Fast &&
      coded * 100 < static_cast<std::int64_t>(samples.size()) * kIncompressiblePercent) {
    return *choice;
  }
  // The table lists the methods from the fastest to decode to the smallest output: each one
  // behind the choice so far takes over when it saves kAutoGainPercent of its samples.
  bool behind = false;
  for (const lzrw1::TMethod* method : lzrw1::Methods()) {
    if (method == choice) {
      behind = true;
      continue;
    }
    if (!behind) continue;
    const std::int64_t length = CodedLength(*method, samples);
    if (length * 100 <= coded * (100 - kAutoGainPercent)) {
      choice = method;
      coded = length;
    }
  }
  return *choice;
}

const lzrw1::TMethod& MethodOfFile(const lzrw1::TMethod& method, TStream& input) {
  if (!method.FastForIncompressible) return method;
  const std::vector<std::uint8_t> samples = Samples(input, input.Size());
  if (samples.empty()) return method;  // an empty file, or one that cannot be sampled
  const std::int64_t coded = CodedLength(method, samples);
  const bool shrinks = coded * 100 < static_cast<std::int64_t>(samples.size()) * kIncompressiblePercent;
  return shrinks ? method : lzrw1::MethodForMode(lzrw1::TCompressMode::Fast);
}

namespace {

// Compresses one file at the output's current end, followed by its checksum trailer when
// checksum is set; returns the length of both. The digest is taken from the bytes as the
// component reads them, so the file is read once.
std::int64_t PackEntry(lzrw1::Tlzrw1& component, EntryMeter& meter, const PlannedEntry& entry,
                       TStream& out, const std::string& out_name, bool checksum) {
  auto file = TFileStream::OpenRead(entry.SourcePath);
  if (!file) throw EBuildError(entry.SourcePath + ": cannot open file: " + io::LastStreamError());
  const std::int64_t size = file->Size();
  if (size != entry.Size) throw EBuildError(entry.SourcePath + ": the file changed during the build");

  ReasonKeeper input(*file);
  ReasonKeeper output(out);
  DigestingStream digesting(&input);
  component.OutputStream = &output;
  // The entry's method: its own (MethodOfFile), or the table's for its mode (Auto: the one
  // AutoMethod says).
  const lzrw1::TMethod* method = entry.Method;
  try {
    if (method != nullptr) {
      method = &MethodOfFile(*method, input);
    } else if (entry.Mode == lzrw1::TCompressMode::Auto) {
      method = &AutoMethod(component, input);
    } else {
      method = &lzrw1::MethodForMode(entry.Mode);
    }
  } catch (const lzrw1::ELzrw1Exception& e) {
    throw EBuildError(entry.SourcePath + ": " + e.what());
  }
  // Auto chooses only among the methods the stub reads.
  if (entry.Method == nullptr && entry.Mode == lzrw1::TCompressMode::Auto && !entry.AutoChoices.empty() &&
      std::find(entry.AutoChoices.begin(), entry.AutoChoices.end(), method->Id) == entry.AutoChoices.end()) {
    method = &lzrw1::MethodForMode(lzrw1::TCompressMode::Good);
  }
  component.Method = method;
  meter.size = size;
  meter.counted = 0;
  component.OnProgress = {&ReportComponentProgress, &meter};
  std::int32_t length = 0;
  try {
    // The method is settled above, on the file itself (the advisor samples it out of
    // order), so that the digest sees the bytes once and in order, as the coder reads them.
    component.InputStream = &digesting;
    length = component.Compress();
  } catch (const lzrw1::ELzrw1Exception& e) {
    throw EBuildError(entry.SourcePath + ": " + e.what());
  }
  component.InputStream = nullptr;
  component.OutputStream = nullptr;
  if (meter.failure) std::rethrow_exception(meter.failure);
  switch (component.Outcome()) {
    case lzrw1::TOutcome::Ok: break;
    case lzrw1::TOutcome::ReadFailed:
      throw EBuildError(entry.SourcePath + ": cannot read file: " + input.Reason());
    case lzrw1::TOutcome::SizeMismatch:
      throw EBuildError(entry.SourcePath + ": the file changed during the build");
    case lzrw1::TOutcome::WriteFailed:
      throw EBuildError(out_name + ": cannot write: " + output.Reason());
    default: throw EBuildError(entry.SourcePath + ": " + component.OutcomeMessage());
  }
  if (!checksum) return length;

  // The digest must describe exactly the bytes that were coded: all of the file, in order.
  if (!digesting.Sequential() || digesting.Length() != static_cast<std::uint64_t>(size)) {
    throw EBuildError(entry.SourcePath + ": the file changed during the build");
  }
  const auto trailer = StoreTrailer(digesting.Result());
  WriteAll(out, trailer.data(), kTrailerSize, out_name);
  return length + kTrailerSize;
}

// The input of a solid block's stream: its members' files one after the other, read once
// and in order. Each member is digested as it is read (its original bytes); a member that
// begins like an x86 PE image is passed through the x86 branch filter, its positions counted
// from its first byte (up to 4 bytes of an operand not complete yet wait for the next
// piece). A file whose size differs from the planned one, grows or ends early while it is
// read, is "the file changed during the build". A failure is kept (Failure()) and the read
// returns -1, which the component ends its call with; Seek only tells the position.
class BlockInput final : public TStream {
 public:
  BlockInput(const std::vector<PlannedEntry>& plan, const PlannedUnit& unit)
      : plan_(plan), unit_(unit), piece_(static_cast<std::size_t>(kPiece) + 8) {}

  std::int32_t Read(void* buffer, std::int32_t count) override {
    if (!failure_.empty() || count < 0) return -1;
    auto* to = static_cast<std::uint8_t*>(buffer);
    std::int32_t copied = 0;
    try {
      while (copied < count) {
        if (ready_ == ready_end_ && !Refill()) break;
        const auto take = static_cast<std::int32_t>(
            std::min<std::size_t>(ready_end_ - ready_, static_cast<std::size_t>(count - copied)));
        std::memcpy(to + copied, piece_.data() + ready_, static_cast<std::size_t>(take));
        ready_ += static_cast<std::size_t>(take);
        copied += take;
      }
    } catch (const EBuildError& e) {
      failure_ = e.what();
      return -1;
    }
    position_ += copied;
    return copied;
  }
  std::int32_t Write(const void*, std::int32_t) override { return -1; }
  std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override {
    if (offset == 0 && origin == SeekOrigin::Current) return position_;
    if (origin == SeekOrigin::Begin && offset == position_) return position_;
    return -1;
  }
  std::int64_t Size() override { return unit_.Size; }

  // Why the block cannot be read; empty when nothing failed.
  const std::string& Failure() const { return failure_; }
  // The file being read (or the last one), for the component's own failures.
  const std::string& Current() const { return Entry(std::max(next_ - 1, 0)).SourcePath; }

  // Once the stream is coded: every member read whole. Returns their descriptors.
  std::vector<TMemberDescriptor> Finish() {
    while (Refill()) {
      if (ready_end_ > ready_) throw EBuildError(Current() + ": the file changed during the build");
    }
    if (static_cast<std::int32_t>(descriptors_.size()) != unit_.Count || position_ != unit_.Size) {
      throw EBuildError(Current() + ": the file changed during the build");
    }
    return std::move(descriptors_);
  }

 private:
  static constexpr std::int32_t kPiece = 65536;
  static constexpr std::size_t kHead = 4096;  // what LooksLikeX86PE is shown

  const PlannedEntry& Entry(std::int32_t k) const {
    return plan_[static_cast<std::size_t>(unit_.First + k)];
  }

  // Makes the next bytes ready; false at the end of the block.
  bool Refill() {
    // An operand that waited goes to the front.
    if (carry_ > 0) std::memmove(piece_.data(), piece_.data() + ready_end_, carry_);
    ready_ = 0;
    ready_end_ = 0;
    for (;;) {
      if (!file_) {
        if (next_ == unit_.Count) return false;
        Open(next_++);
      }
      if (read_ == size_) {
        Close();
        continue;
      }
      const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(kPiece, size_ - read_));
      // The first piece is read whole up to the head the filter's choice looks at.
      const std::int32_t got = ReadSome(piece_.data() + carry_, want);
      if (read_ == 0 && filter_ == TMemberFilter::None) {
        const std::size_t head = std::min<std::size_t>(static_cast<std::size_t>(got), kHead);
        if (lzma::LooksLikeX86PE({piece_.data(), head})) filter_ = TMemberFilter::X86;
      }
      digester_->Update(piece_.data() + carry_, static_cast<std::size_t>(got));
      read_ += got;
      const std::size_t have = carry_ + static_cast<std::size_t>(got);
      std::size_t final = have;
      if (filter_ == TMemberFilter::X86) {
        final = lzma::ConvertX86({piece_.data(), have}, static_cast<std::uint32_t>(converted_),
                                 lzma::TX86Direction::Encode, read_ == size_);
      }
      converted_ += static_cast<std::int64_t>(final);
      carry_ = have - final;
      ready_end_ = final;
      if (final > 0) return true;
    }
  }

  // Reads want bytes (fewer only at the file's end, which is a change: the size was known).
  std::int32_t ReadSome(std::uint8_t* to, std::int32_t want) {
    std::int32_t got = 0;
    while (got < want) {
      const std::int32_t n = file_->Read(to + got, want - got);
      if (n < 0) throw EBuildError(Entry(next_ - 1).SourcePath + ": cannot read file: " + io::LastStreamError());
      if (n == 0) throw EBuildError(Entry(next_ - 1).SourcePath + ": the file changed during the build");
      got += n;
    }
    return got;
  }

  void Open(std::int32_t k) {
    const PlannedEntry& entry = Entry(k);
    file_ = TFileStream::OpenRead(entry.SourcePath);
    if (!file_) throw EBuildError(entry.SourcePath + ": cannot open file: " + io::LastStreamError());
    if (file_->Size() != entry.Size) throw EBuildError(entry.SourcePath + ": the file changed during the build");
    size_ = entry.Size;
    read_ = 0;
    converted_ = 0;
    carry_ = 0;
    filter_ = TMemberFilter::None;
    digester_ = std::make_unique<Digester>();
  }

  // The member read whole: nothing may follow its planned size.
  void Close() {
    std::uint8_t probe = 0;
    const std::int32_t n = file_->Read(&probe, 1);
    const std::string& source = Entry(next_ - 1).SourcePath;
    if (n < 0) throw EBuildError(source + ": cannot read file: " + io::LastStreamError());
    if (n > 0 || carry_ != 0) throw EBuildError(source + ": the file changed during the build");
    const EntryTrailer result = digester_->Result();
    descriptors_.push_back({filter_, result.Length, result.Digest});
    file_.reset();
  }

  const std::vector<PlannedEntry>& plan_;
  const PlannedUnit& unit_;
  std::vector<std::uint8_t> piece_;  // the piece being handed out, then what waits
  std::size_t ready_ = 0;            // piece_[ready_, ready_end_): final bytes not handed out
  std::size_t ready_end_ = 0;
  std::size_t carry_ = 0;            // bytes behind ready_end_ not final yet
  std::int64_t position_ = 0;        // bytes handed out
  std::int32_t next_ = 0;            // the member to open next
  std::unique_ptr<TFileStream> file_;
  std::int64_t size_ = 0;
  std::int64_t read_ = 0;
  std::int64_t converted_ = 0;       // the member's bytes made final
  TMemberFilter filter_ = TMemberFilter::None;
  std::unique_ptr<Digester> digester_;
  std::vector<TMemberDescriptor> descriptors_;
  std::string failure_;
};

// Codes a solid block at the output's current end: its header, one LZMA stream of the
// members' bytes without a filter of its own, the members' descriptors. Returns the length
// of all three.
std::int64_t PackBlock(lzrw1::Tlzrw1& component, EntryMeter& meter, const std::vector<PlannedEntry>& plan,
                       const PlannedUnit& unit, TStream& out, const std::string& out_name) {
  const auto header = StoreBlockHeader({static_cast<std::uint32_t>(unit.Count), static_cast<std::uint32_t>(unit.First)});
  WriteAll(out, header.data(), kBlockHeaderSize, out_name);

  BlockInput input(plan, unit);
  ReasonKeeper output(out);
  component.Method = lzrw1::FindMethod(lzma::IdLZMA);
  component.BodyFilter = false;
  component.InputStream = &input;
  component.OutputStream = &output;
  meter.size = unit.Size;
  meter.counted = 0;
  component.OnProgress = {&ReportComponentProgress, &meter};
  std::int32_t length = 0;
  try {
    length = component.Compress();
  } catch (const lzrw1::ELzrw1Exception& e) {
    component.BodyFilter = true;
    component.InputStream = nullptr;
    component.OutputStream = nullptr;
    throw EBuildError(input.Current() + ": " + e.what());
  }
  component.BodyFilter = true;
  component.InputStream = nullptr;
  component.OutputStream = nullptr;
  if (meter.failure) std::rethrow_exception(meter.failure);
  if (!input.Failure().empty()) throw EBuildError(input.Failure());
  switch (component.Outcome()) {
    case lzrw1::TOutcome::Ok: break;
    case lzrw1::TOutcome::SizeMismatch:
      throw EBuildError(input.Current() + ": the file changed during the build");
    case lzrw1::TOutcome::WriteFailed:
      throw EBuildError(out_name + ": cannot write: " + output.Reason());
    default: throw EBuildError(input.Current() + ": " + component.OutcomeMessage());
  }
  const std::vector<TMemberDescriptor> descriptors = input.Finish();
  for (const TMemberDescriptor& descriptor : descriptors) {
    const auto bytes = StoreMemberDescriptor(descriptor);
    WriteAll(out, bytes.data(), kMemberDescriptorSize, out_name);
  }
  return kBlockHeaderSize + length + kMemberDescriptorSize * unit.Count;
}

// Codes one unit at the output's current end; returns its length.
std::int64_t PackUnit(lzrw1::Tlzrw1& component, EntryMeter& meter, const std::vector<PlannedEntry>& plan,
                      const PlannedUnit& unit, TStream& out, const std::string& out_name, bool checksum) {
  if (unit.Block >= 0) return PackBlock(component, meter, plan, unit, out, out_name);
  return PackEntry(component, meter, plan[static_cast<std::size_t>(unit.First)], out, out_name, checksum);
}

// Length rounded up to a multiple of the file alignment.
std::int64_t PaddedLength(std::int64_t length) {
  return (length + kFileAlignment - 1) / kFileAlignment * kFileAlignment;
}

}  // namespace

std::string SourceFileName(const std::string& SourcePath) {
#ifdef _WIN32
  const std::size_t cut = SourcePath.find_last_of("/\\:");
#else
  const std::size_t cut = SourcePath.rfind('/');
#endif
  return cut == std::string::npos ? SourcePath : SourcePath.substr(cut + 1);
}

namespace {

// The directory a path lies in ("." for a bare name), where the compressed files of a
// parallel build wait.
std::string DirectoryOf(const std::string& path) {
#ifdef _WIN32
  const std::size_t cut = path.find_last_of("/\\:");
#else
  const std::size_t cut = path.rfind('/');
#endif
  if (cut == std::string::npos) return ".";
  // The root ("/", "C:\\") and a drive's current directory ("C:") keep their separator.
  if (cut == 0 || path[cut] == ':' || (cut > 0 && path[cut - 1] == ':')) return path.substr(0, cut + 1);
  return path.substr(0, cut);
}

// One file compressed by a worker of a parallel build: its stream (and trailer) at the
// start of an unnamed file.
struct PackedFile {
  std::unique_ptr<TFileStream> file;
  std::int64_t length = 0;
};

// What each worker of a parallel build owns.
struct PackWorker {
  explicit PackWorker(BuildMeter& build) : meter(build) {
    component.UseStream = true;
    component.SearchAhead = false;
  }
  lzrw1::Tlzrw1 component;
  EntryMeter meter;
};

// Appends length bytes from the start of packed to out.
void AppendPacked(PackedFile& packed, const std::string& temp_name, TStream& out,
                  const std::string& out_name) {
  if (packed.file->Seek(0, SeekOrigin::Begin) != 0) {
    throw EBuildError(temp_name + ": cannot read file: " + io::LastStreamError());
  }
  std::vector<std::uint8_t> piece(kCopyPiece);
  std::int64_t left = packed.length;
  while (left > 0) {
    const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(left, kCopyPiece));
    if (packed.file->Read(piece.data(), want) != want) {
      throw EBuildError(temp_name + ": cannot read file: " + io::LastStreamError());
    }
    WriteAll(out, piece.data(), want, out_name);
    left -= want;
  }
}

}  // namespace

namespace {

// The entry table of the installer being built, filled in as the entries are appended after
// the stub: where each one starts and ends, the installer's size limit checked as each is
// added, and the progress reported after each.
class BuiltTable {
 public:
  BuiltTable(const std::vector<PlannedEntry>& plan, const std::string& output_name,
             bool checksums, BuildMeter& meter, bool parallel, std::int64_t stub_end)
      : plan_(plan),
        output_name_(output_name),
        checksums_(checksums),
        meter_(meter),
        parallel_(parallel),
        count_(static_cast<std::int32_t>(plan.size())),
        table_bytes_(kRecordSize * count_ + kCountSize),
        records_(static_cast<std::size_t>(table_bytes_), 0),
        position_(stub_end) {}

  // Bytes of the files already appended.
  std::int64_t DoneBefore() const { return done_before_; }

  // Records the entries of unit, packed from the end of the previous unit to length bytes
  // further: an entry of its own, or every member of a block with the block's whole run.
  void Add(const PlannedUnit& unit, std::int64_t length) {
    const std::int64_t start = position_;
    position_ += length;
    if (PaddedLength(position_ + table_bytes_) > kMaxArchiveBytes) {
      throw EBuildError(output_name_ + ": the installer would be larger than " +
                        std::to_string(kMaxArchiveBytes) + " bytes (at " +
                        plan_[static_cast<std::size_t>(unit.First)].SourcePath + ")");
    }
    const std::uint8_t flags =
        unit.Block >= 0 ? kEntrySolidMember : (checksums_ ? kEntryHasTrailer : std::uint8_t{0});
    for (std::int32_t i = unit.First; i < unit.First + unit.Count; ++i) {
      const PlannedEntry& entry = plan_[static_cast<std::size_t>(i)];
      StoreRecord(records_.data() + kRecordSize * i, entry, static_cast<std::int32_t>(start),
                  static_cast<std::int32_t>(position_), flags);
      built_.push_back({entry.Name, entry.Size, position_ - start, unit.Block});
    }
    done_before_ += unit.Size;
    if (parallel_) {
      meter_.ReportSum();  // the workers' sum, which has counted this unit whole already
    } else {
      meter_.Report(done_before_);
    }
  }

  // Writes the padding and the records after the last entry; returns what was built.
  std::vector<BuiltEntry> Finish(TStream& out) {
    const std::int64_t padding = PaddedLength(position_ + table_bytes_) - (position_ + table_bytes_);
    const std::uint8_t zeros[kFileAlignment] = {};
    WriteAll(out, zeros, padding, output_name_);
    StoreLe32(records_.data() + kRecordSize * count_, count_);
    WriteAll(out, records_.data(), table_bytes_, output_name_);
    return std::move(built_);
  }

 private:
  const std::vector<PlannedEntry>& plan_;
  const std::string& output_name_;
  bool checksums_;
  BuildMeter& meter_;
  bool parallel_;
  std::int32_t count_;
  std::int64_t table_bytes_;
  std::vector<std::uint8_t> records_;
  std::int64_t position_;
  std::int64_t done_before_ = 0;
  std::vector<BuiltEntry> built_;
};

// Packs the units one after the other straight into out.
void PackInOrder(const std::vector<PlannedEntry>& plan, const std::vector<PlannedUnit>& units,
                 BuildMeter& meter, TStream& out, const std::string& output_name, bool checksums,
                 BuiltTable& table) {
  lzrw1::Tlzrw1 component;
  component.UseStream = true;
  EntryMeter entry_meter(meter);
  for (const PlannedUnit& unit : units) {
    entry_meter.done_before = table.DoneBefore();
    table.Add(unit, PackUnit(component, entry_meter, plan, unit, out, output_name, checksums));
  }
}

// Workers compress into unnamed files beside the output; this thread appends them to out in
// unit order. The progress counts the bytes the workers' components have read, summed over
// all of them, as they read them.
void PackInParallel(const std::vector<PlannedEntry>& plan, const std::vector<PlannedUnit>& units,
                    unsigned jobs, BuildMeter& meter, TStream& out, const std::string& output_name,
                    bool checksums, BuiltTable& table) {
  const std::string work_dir = DirectoryOf(output_name);
  // The waiting files take room in the output's file system: their failures are the
  // output's.
  const std::string& temp_name = output_name;
  ForEachInOrder<PackedFile>(
      static_cast<std::int32_t>(units.size()), jobs,
      [&meter] { return std::make_unique<PackWorker>(meter); },
      [&](PackWorker& worker, int u) {
        PackedFile packed;
        packed.file = TFileStream::CreateAnonymous(work_dir);
        if (!packed.file) {
          throw EBuildError(work_dir + ": cannot create a temporary file: " +
                            io::LastStreamError());
        }
        packed.length = PackUnit(worker.component, worker.meter, plan, units[static_cast<std::size_t>(u)],
                                 *packed.file, temp_name, checksums);
        return packed;
      },
      [&](int u, PackedFile packed) {
        AppendPacked(packed, temp_name, out, output_name);
        table.Add(units[static_cast<std::size_t>(u)], packed.length);
      });
}

}  // namespace

std::vector<BuiltEntry> BuildInstallerInto(const std::string& StubPath,
                                           const std::vector<BuildInput>& Inputs, TStream& Out,
                                           const std::string& OutputName,
                                           const BuildProgress& Progress, const BuildOptions& Options) {
  CheckOptions(Options, OutputName);
  std::vector<PlannedEntry> plan = PlanEntries(Inputs, OutputName);
  const std::vector<PlannedUnit> units = PlanUnits(plan, Options);
  std::int64_t total = 0;
  for (const PlannedEntry& entry : plan) total += entry.Size;
  const bool parallel = Options.Jobs > 1 && units.size() > 1;
  BuildMeter meter(Progress, total, parallel);

  BuiltTable table(plan, OutputName, Options.Checksums, meter, parallel, CopyStub(StubPath, Out, OutputName));
  meter.Report(0);
  if (parallel) {
    PackInParallel(plan, units, Options.Jobs, meter, Out, OutputName, Options.Checksums, table);
  } else {
    PackInOrder(plan, units, meter, Out, OutputName, Options.Checksums, table);
  }
  return table.Finish(Out);
}

std::vector<BuiltEntry> BuildInstaller(const std::string& StubPath,
                                       const std::vector<BuildInput>& Inputs,
                                       const std::string& OutputPath,
                                       const BuildProgress& Progress, const BuildOptions& Options) {
  // Refused inputs create nothing.
  CheckOptions(Options, OutputPath);
  PlanEntries(Inputs, OutputPath);
  std::string temp_path;
  std::string error;
  std::unique_ptr<TFileStream> out = filesys::CreateTemporaryBeside(OutputPath, temp_path, error);
  if (!out) throw EBuildError(temp_path + ": cannot create file: " + error);

  std::vector<BuiltEntry> built;
  try {
    built = BuildInstallerInto(StubPath, Inputs, *out, OutputPath, Progress, Options);
    out.reset();
    // The temporary file was made 0600; the installer gets the usual mode of a new file.
    filesys::GiveNewFileMode(temp_path);
    if (!filesys::ReplaceByRename(temp_path, OutputPath, error)) {
      throw EBuildError(OutputPath + ": cannot replace file: " + error);
    }
  } catch (...) {
    out.reset();
    io::DeleteFileByName(temp_path);
    throw;
  }
  return built;
}

}  // namespace lumetra::ppacker
