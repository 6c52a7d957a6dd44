// Building installers: a stub executable followed by the payload archive (the entries'
// compressed streams back to back in entry order, the 428-byte records, the count). The same inputs
// always give a byte-identical installer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "error/error.h"
#include "LZRW1/lzrw1.h"
#include "LZRW1/method.h"
#include "io/streams.h"

namespace lumetra::ppacker {

// Raised when an installer cannot be built; the message names the file and the reason.
class EBuildError : public error::TError {
 public:
  explicit EBuildError(const std::string& message) : error::TError(message) {}
};

struct BuildInput {
  std::string SourcePath;  // the file to read, a path of any length; never stored
  std::string Name;        // name to install under; empty means BareFileName(SourcePath)
  // Good: LZH; Fast: LZRW1/KH; Auto: chosen per file by AutoMethod. Used when Method is null.
  lzrw1::TCompressMode Mode = lzrw1::TCompressMode::Good;
  // A method of the table (LZRW1/method.h), whatever Mode says, as MethodOfFile applies it
  // (LZMA: the Fast method for a file it does not shrink); null: as Mode says.
  const lzrw1::TMethod* Method = nullptr;
  // The method ids Auto may choose among (the stub's, stub_caps.h); empty: any. A file
  // whose choice is not among them gets the Good method, which must be.
  std::vector<std::int32_t> AutoChoices = {};
};

// The fast coder's share of its samples, in percent, from which a file counts as
// incompressible for AutoMode.
inline constexpr int kIncompressiblePercent = 97;

// The method an Auto entry gets. Fast when the component's Advise says Fast (the fast coder
// shrinks its two samples below Threshold %, default lzrw1::kDefaultThreshold); Fast also
// when the file is incompressible: the fast coder's samples come to kIncompressiblePercent %
// of their length or more (already-compressed images, archives, installers, random data),
// where LZH gains at most a few percent but installs many times slower. Otherwise Good. The
// samples are the advisor's (lzrw1::AdviseSamplePositions); a file shorter than
// lzrw1::kSmallestSampledInput, which the advisor does not sample, is sampled from its start
// (its first one or two pieces); an empty file is Good. Input is the file at any position,
// which is restored; component is used for Advise (which may set its CompressMode).
lzrw1::TCompressMode AutoMode(lzrw1::Tlzrw1& component, io::TStream& input);

// A method that follows AutoMode's Good takes over from it when its coding of the samples
// is at least this many percent shorter.
inline constexpr int kAutoGainPercent = 10;

// The method an Auto entry gets, among all methods of the table. AutoMode's Fast stays Fast
// when the fast coder shrinks the samples (as AutoMode takes them) below
// kIncompressiblePercent % (the advisor's Fast): it decodes fastest. Otherwise the samples
// are coded with AutoMode's method (Good, or Fast for what the fast coder cannot shrink) and
// with every method the table lists behind it (slower to decode, smaller output: LZH, LZMA);
// each takes over from the choice so far when its coding of the samples is at least
// kAutoGainPercent % shorter. An empty file gets Good. Input is the file at any position, which is restored. Throws
// lzrw1::ELzrw1Exception when a sample cannot be coded.
const lzrw1::TMethod& AutoMethod(lzrw1::Tlzrw1& component, io::TStream& input);

// The method an entry of method gets: method itself, unless its row says
// FastForIncompressible and its coding of the file's samples (as AutoMode takes them) keeps
// kIncompressiblePercent % of them or more; then the Fast method. Input as for AutoMethod.
const lzrw1::TMethod& MethodOfFile(const lzrw1::TMethod& method, io::TStream& input);

struct BuiltEntry {
  std::string Name;
  std::int64_t OriginalSize = 0;  // bytes of the file
  std::int64_t PackedSize = 0;    // EndPos - StartPos: the compressed stream, header included,
                                  // and its checksum trailer when there is one; for a member
                                  // of a solid block the block's whole run, which its
                                  // members share
  std::int32_t Block = -1;        // the number of its solid block (0, 1, ... in table order),
                                  // or -1 for an entry of its own
};

// Solid blocks: the least, default and most original bytes a block may hold (BlockSize).
inline constexpr std::int64_t kMinBlockSize = std::int64_t{64} << 10;   // 64 KiB
inline constexpr std::int64_t kDefaultBlockSize = std::int64_t{16} << 20;  // 16 MiB
inline constexpr std::int64_t kMaxBlockSize = std::int64_t{1} << 30;    // 1 GiB

struct BuildOptions {
  // Each entry of its own ends in its 32-byte checksum trailer (checksum.h); false: none,
  // the installer byte for byte what builders before the trailer wrote. The members of a
  // solid block carry their checksums in the block whatever this says.
  bool Checksums = true;
  // Units (entries of their own and solid blocks) compressed at once; see BuildInstaller.
  unsigned Jobs = 1;
  // Entries 1... go into solid blocks (solid_format.h, docs/formats/archive.md): see
  // BuildInstaller.
  bool Solid = false;
  // The most original bytes of one solid block, kMinBlockSize .. kMaxBlockSize.
  std::int64_t BlockSize = kDefaultBlockSize;
};

// Called as the build goes: bytes of input read so far and the total to read.
using BuildProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// Writes StubPath, then the payload of Inputs (entry 0 first), to OutputPath. The payload
// is each file's stream, each followed by its 32-byte checksum trailer when
// Options.Checksums is set (checksum.h; without, the installer is byte for byte what builders before the
// trailer wrote), back to back; 0-7 zero bytes that make the file's length a
// multiple of 8 (so that a code signer appends its certificate table without padding);
// the records; the count. The output is written to a new temporary file beside OutputPath
// (created exclusively under an unpredictable name, TFileStream::CreateNew) and renamed
// over OutputPath when complete; on failure the temporary file is removed and OutputPath
// is left as it was. No other name is touched.
//
// Refuses (EBuildError, the message naming the file and the reason), before writing
// anything: no inputs or more than 501; a name longer than 200 bytes or holding ':' '\' or
// '/'; on builds other than Windows a name with a byte outside ASCII (the target's ANSI code
// page is unknown there); a name the installer's name rule refuses (filesys/names.h: empty,
// "." or "..", '<' '>' '"' '|' '?' '*' or a control character, a trailing '.' or ' ', a
// device name reserved by Windows such as CON, NUL, COM1, or a name Lumetra reserves,
// uninstall.dat and .lumetra-*.tmp); two names the same when case is ignored (as
// filesys::SameName compares them); an input that cannot be opened or holds 2^31 bytes or
// more. A record's SourcePath field holds the entry's name, not the path it was read from, so
// the installer is the same wherever the inputs lie. While writing: an unreadable stub or input, a failed write, and
// an installer that would exceed 2^31 - 1 bytes (the record offsets are int32).
//
// Options.Solid: entry 0 (the setup program) is an entry of its own; entries 1... are cut,
// in the order given, into solid blocks of at most Options.BlockSize original bytes in all:
// a block takes the next files while their sizes add up to no more. A file larger than
// BlockSize, and a block that would hold a single file, are entries of their own, packed as
// without Solid. Inside a block the files are put in the order (extension of the name with
// ASCII letters folded to lower case, then the folded name, then the name as given; names
// without an extension after the others), stable, and the table lists them in that order:
// the order in which the block's stream holds them. A block is one LZMA stream without a
// filter of its own (its dictionary as the LZMA row chooses for the block's total), coded
// whatever the files' Mode or Method say; each member that begins like an x86 PE image
// (lzma::LooksLikeX86PE on its first 4 KiB) is coded through the x86 branch filter, its
// positions counted from its first byte. The block's run is its header, the stream and one
// descriptor per member (length, filter, XXH3-128 of its original bytes); every member's
// record has flags kEntrySolidMember alone and the block's whole run as its range.
// Refused (EBuildError, before writing anything): a BlockSize outside kMinBlockSize ..
// kMaxBlockSize.
//
// Jobs above 1 compresses up to Jobs units (entries of their own and solid blocks) at once,
// each on a thread of its own with its own component (its SearchAhead off, so that the
// threads do not multiply) into a file without a name in the directory of OutputPath; the
// calling thread appends them to the installer in entry order. At most 2 x Jobs compressed
// units wait for their turn, on disk. The installer is byte for byte the one Jobs 1 builds,
// and a failure is the one Jobs 1 would report first. Each solid block's LZMA encoder takes
// about 100 MiB (8 MiB dictionary) while it runs.
//
// Progress is called with (0, total) once the stub is copied, then as the files are read
// (at every progress point of the component: every 32768 bytes) and after each file, with
// the bytes of input read so far; done never goes back and ends at total. With Jobs 1 all
// calls come from the calling thread. With Jobs above 1 done is the sum over every worker,
// and the calls come from the workers as well as from the calling thread, but one at a
// time (under a lock), so a Progress that is not thread-safe needs nothing more; a call
// whose sum has not grown since the last one is left out. An exception thrown by Progress
// stops the build and passes on; Progress is not called again. The component's
// process-wide ProgressCallback is neither called nor changed.
std::vector<BuiltEntry> BuildInstaller(const std::string& StubPath,
                                       const std::vector<BuildInput>& Inputs,
                                       const std::string& OutputPath,
                                       const BuildProgress& Progress = {},
                                       const BuildOptions& Options = {});

// The same into Out, an empty stream positioned at its start, for callers that manage the
// output file themselves. OutputName names the output in messages ("OutputName: cannot
// write: No space left on device"); with Jobs above 1 the compressed units wait in the
// directory of OutputName. On failure Out holds a partial installer.
std::vector<BuiltEntry> BuildInstallerInto(const std::string& StubPath,
                                           const std::vector<BuildInput>& Inputs,
                                           io::TStream& Out, const std::string& OutputName,
                                           const BuildProgress& Progress = {},
                                           const BuildOptions& Options = {});

// The name an input is installed under when none is given: the last part of SourcePath as
// this platform splits paths (after the last '/', and on Windows after '\' or ':' too).
// Unlike the installer's BareFileName it keeps ':' and '\' on POSIX, so that a file whose
// name holds them is refused rather than silently stored under a shorter name.
std::string SourceFileName(const std::string& SourcePath);

}  // namespace lumetra::ppacker
