// Hostile inputs for every decoder and reader: damaged compressed streams, damaged LZRW1/KH
// blocks, damaged archives and installers. Each row states the exact outcome: the failure
// (its message where one is raised), what the output holds afterwards, and that nothing is
// written outside the destination.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "LZRW1/lzrw1.h"
#include "LZRW1KH/lzrw1kh.h"
#include "fuzz_support.h"
#include "filesys/names.h"
#include "installer/installer.h"
#include "lzh/lzh.h"
#include "ppackerunit/builder.h"
#include "ppackerunit/ppackerunit.h"
#include "ppackerunit/solid_format.h"
#include "protocol/protocol.h"
#include "solid_assembly.h"
#include "sim_platform.h"
#include "test_support.h"

namespace lumetra::hostile {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using fuzz::CappedStream;
using lzrw1::IdLZH;
using lzrw1::IdLZRW1KH;
using lzrw1::testing::RandomBytes;
using test_support::Le32;
using test_support::LoadLe32;
using test_support::ReadFile;
using test_support::StoreLe32;
using lzrw1kh::DecodeStatus;

// ---------------------------------------------------------------------------------------
// Helpers

class TempDir {
 public:
  TempDir() : dir_("hostile") {}
  const fs::path& path() const { return dir_.Path(); }
  fs::path operator/(const std::string& name) const { return dir_.Path() / name; }

 private:
  fuzz::ScratchDir dir_;
};

void WriteFile(const fs::path& path, const Bytes& bytes) { fuzz::WriteFile(path, bytes); }

Bytes Le16(std::uint16_t value) { return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Head(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// Words from a small vocabulary: compressible, and long enough for two LZRW1/KH blocks.
Bytes Text(std::size_t size, std::uint32_t seed = 1) {
  static const char* const kWords[] = {"lumetra ", "screen ", "saver ", "engine ", "frame ",
                                       "colour ",  "0123 ",   "\r\n"};
  Bytes out;
  std::uint32_t x = seed;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    for (const char* p = kWords[(x >> 16) % 8]; *p != 0; ++p) out.push_back(static_cast<std::uint8_t>(*p));
  }
  out.resize(size);
  return out;
}

Bytes Compress(const Bytes& data, lzrw1::TCompressMode mode) {
  io::TMemoryStream in(data);
  io::TMemoryStream out;
  lzrw1::Tlzrw1 component;
  component.UseStream = true;
  component.CompressMode = mode;
  component.InputStream = &in;
  component.OutputStream = &out;
  component.Compress();
  return out.Bytes();
}

// TLZH::Decode straight on a bitstream, without the component.
// What TLZH::Decode produces from a bitstream at the end of its input, stopped as the
// component stops it: at the second request past the end (the first is the decoder's
// look-ahead). *ended tells whether it was stopped there.
Bytes DecodeLZH(const Bytes& bitstream, std::int32_t size, bool* ended = nullptr) {
  struct InputEnded {};
  struct Source {
    const Bytes& bytes;
    std::size_t pos = 0;
    int past_end = 0;
    void Get(void* buffer, std::uint16_t, std::uint16_t& actual) {
      if (past_end > 0) throw InputEnded{};
      actual = pos < bytes.size() ? 1 : 0;
      if (actual != 0) *static_cast<std::uint8_t*>(buffer) = bytes[pos++];
      if (actual == 0) ++past_end;
    }
  } source{bitstream};
  struct Sink {
    Bytes out;
    void Put(const void* buffer, std::uint16_t, std::uint16_t& actual) {
      out.push_back(*static_cast<const std::uint8_t*>(buffer));
      actual = 1;
    }
  } sink;
  lzh::TLZH coder;
  if (ended != nullptr) *ended = false;
  try {
    coder.Decode(size, lzh::TLZHGetBytes::Bind<&Source::Get>(source),
                 lzh::TLZHPutBytes::Bind<&Sink::Put>(sink));
  } catch (const InputEnded&) {
    if (ended != nullptr) *ended = true;
  }
  return sink.out;
}

const Bytes kText = Text(40000);  // two LZRW1/KH blocks: 32768 + 7232
const Bytes kLZH = Compress(kText, lzrw1::TCompressMode::Good);
const Bytes kFast = Compress(kText, lzrw1::TCompressMode::Fast);
const Bytes kLZHId = Le32(IdLZH);
const Bytes kFastId = Le32(IdLZRW1KH);
// Offset of the second LZRW1/KH block's coded length in kFast.
const std::size_t kFastSecondBlock = 8 + 2 + (kFast[8] | kFast[9] << 8);

constexpr const char* kInputPlaceholder = "{in}";

// ---------------------------------------------------------------------------------------
// Compressed streams through Decompress, in stream mode and in file mode.

struct StreamCase {
  Bytes stream;
  Bytes output;                // what stream mode leaves in the output (its result is its size)
  std::string file_failure;    // the failure file mode raises ("{in}": the input's path); "" = none
  bool output_is_prefix = false;  // output only gives the first bytes; the size is `result`
  std::int32_t result = -1;       // stream mode's result when output_is_prefix
  std::size_t output_cap = 1 << 20;  // stream mode: writes beyond this come up short
  bool run_file_mode = true;
};

// The outcome of a decode that stops wherever TLZH::Decode on its own stops.
StreamCase LZHAsDecoded(const Bytes& body, std::int32_t size) {
  StreamCase c;
  c.stream = Cat({kLZHId, Le32(size), body});
  bool ended = false;
  c.output = DecodeLZH(body, size, &ended);
  if (ended) {
    // Stopped inside the decoder: only the whole 32768-byte blocks went out.
    c.output.resize(c.output.size() / 32768 * 32768);
    c.file_failure =
        "Lzrw1 (LZH decompression) : compressed data ends before the original size is reached !";
  } else if (static_cast<std::int32_t>(c.output.size()) != size) {
    c.file_failure = "Lzrw1 (LZH decompression) : Original and compressed sizes do not match !";
  }
  return c;
}

const std::string kReadFailure = "Compression Error, reading from input file : {in}";
const std::string kKHCorrupt = "Lzrw1 (decompression LZRW1/KH) : corrupt block (";
const std::string kKHMismatch = "Lzrw1 (decompression LZRW1/KH) : Original and compressed sizes do not match !";

const std::map<std::string, std::function<StreamCase()>> kStreamCases = {
    {"IntactLZH", [] { return StreamCase{kLZH, kText, ""}; }},
    {"IntactFast", [] { return StreamCase{kFast, kText, ""}; }},
    {"Empty", [] { return StreamCase{{}, {}, kReadFailure}; }},
    {"CutInsideTheId", [] { return StreamCase{Head(kLZH, 2), {}, kReadFailure}; }},
    {"WrongIdFastIdHighByteFirst",
     [] {
       return StreamCase{Cat({Bytes{0x4C, 0x5A, 0x52, 0x57}, Head(Bytes(kFast.begin() + 4, kFast.end()), 20)}), {},
                         "{in} : Lzrw1 decompression : this file has no valid header !"};
     }},
    {"WrongIdZero", [] { return StreamCase{Bytes(16, 0), {}, "{in} : Lzrw1 decompression : this file has no valid header !"}; }},
    {"LZHCutInsideTheSize", [] { return StreamCase{Head(kLZH, 6), {}, kReadFailure}; }},
    {"FastCutInsideTheSize", [] { return StreamCase{Head(kFast, 7), {}, kReadFailure}; }},
    {"FastCutInsideACodedLength", [] { return StreamCase{Head(kFast, 9), {}, kReadFailure}; }},
    {"FastCutInsideTheFirstBlock", [] { return StreamCase{Head(kFast, 200), {}, kReadFailure}; }},
    {"FastCutInsideTheSecondCodedLength",
     [] { return StreamCase{Head(kFast, kFastSecondBlock + 1), Head(kText, 32768), kReadFailure}; }},
    {"FastCutInsideTheSecondBlock",
     [] { return StreamCase{Head(kFast, kFastSecondBlock + 40), Head(kText, 32768), kReadFailure}; }},
    {"FastCodedLength32770",
     [] {
       return StreamCase{Cat({kFastId, Le32(32768), Le16(32770), Bytes(32770, 0x80)}), {},
                         kKHCorrupt + "coded length 32770 above 32769) !"};
     }},
    {"FastCodedLength32769StoredBlock",
     [] {
       Bytes block(32769, 'z');
       block[0] = 0x80;
       return StreamCase{Cat({kFastId, Le32(32768), Le16(32769), block, Le16(1), Bytes{0x80}}),
                         Bytes(32768, 'z'), ""};
     }},
    {"FastNoFinalShortBlock",
     [] {
       // Every block decodes to 32768 bytes, so the reader asks for one more coded length.
       Bytes block(32769, 'z');
       block[0] = 0x80;
       return StreamCase{Cat({kFastId, Le32(32768), Le16(32769), block}), Bytes(32768, 'z'), kReadFailure};
     }},
    {"FastCopyBeforeTheBlockStart",
     [] {
       return StreamCase{Cat({kFastId, Le32(3), Le16(5), Bytes{0x40, 0x80, 0x00, 0x00, 0x10}}), {},
                         kKHCorrupt + "copy reaches back before the start of the block) !"};
     }},
    {"FastCopyBeforeTheBlockStartAfterLiterals",
     [] {
       return StreamCase{Cat({kFastId, Le32(6), Le16(8), Bytes{0x40, 0x10, 0x00, 'a', 'b', 'c', 0x00, 0x40}}), {},
                         kKHCorrupt + "copy reaches back before the start of the block) !"};
     }},
    {"FastRunCutShort",
     [] {
       return StreamCase{Cat({kFastId, Le32(16), Le16(6), Bytes{0x40, 0x80, 0x00, 0x00, 0x00, 0x05}}), {},
                         kKHCorrupt + "block ends inside a control word or an item) !"};
     }},
    {"FastBlockOfLength0EndsTheBody",
     [] {
       return StreamCase{Cat({Head(kFast, kFastSecondBlock), Le16(0)}), Head(kText, 32768), kKHMismatch};
     }},
    {"FastSizeOneTooLarge",
     [] {
       Bytes s = kFast;
       StoreLe32(s, 4, static_cast<std::int32_t>(kText.size() + 1));
       return StreamCase{s, kText, kKHMismatch};
     }},
    {"FastSizeNegative",
     [] {
       Bytes s = kFast;
       StoreLe32(s, 4, INT32_MIN);
       return StreamCase{s, {}, "Lzrw1 (decompression LZRW1/KH) : invalid original size (-2147483648) !"};
     }},
    {"LZHSizeMinusOneWithTinyBody",
     [] {
       return StreamCase{Cat({kLZHId, Le32(-1), Bytes{0xC5, 0x00, 0x00}}), {},
                         "Lzrw1 (LZH decompression) : invalid original size (-1) !"};
     }},
    {"LZHSize2147483647WithTinyBody",
     [] {
       // Three bytes cannot back 2 GB: the decoder stops one byte past the end of the input,
       // long before a block is full, so nothing is written.
       return LZHAsDecoded(Bytes{0xC5, 0x00, 0x00}, INT32_MAX);
     }},
    {"LZHSizeOneLargerThanCoded", [] { return LZHAsDecoded(Bytes(kLZH.begin() + 8, kLZH.end()), 40001); }},
    {"LZHBodyCutInHalf",
     [] {
       return LZHAsDecoded(Bytes(kLZH.begin() + 8, kLZH.begin() + 8 + (kLZH.size() - 8) / 2), 40000);
     }},
    {"LZHBodyOfRandomBytes", [] { return LZHAsDecoded(RandomBytes(600, 99), 1000); }},
    {"LZHBodyOfRandomBytesOvershooting",
     [] {
       // A seed whose last match runs past the size, so that the size check fails.
       for (std::uint32_t seed = 1;; ++seed) {
         StreamCase c = LZHAsDecoded(RandomBytes(100, seed), 700);
         if (!c.file_failure.empty()) return c;
       }
     }},
};

class HostileStream : public ::testing::TestWithParam<std::string> {};

TEST_P(HostileStream, DecompressOutcome) {
  const StreamCase c = kStreamCases.at(GetParam())();

  // Stream mode: nothing is raised; the output keeps what was written.
  {
    io::TMemoryStream in(c.stream);
    CappedStream out(c.output_cap);
    lzrw1::Tlzrw1 component;
    component.UseStream = true;
    component.InputStream = &in;
    component.OutputStream = &out;
    std::int32_t result = -1;
    ASSERT_NO_THROW(result = component.Decompress());
    if (c.output_is_prefix) {
      EXPECT_EQ(result, c.result);
      ASSERT_EQ(out.Contents().size(), static_cast<std::size_t>(c.result));
      EXPECT_TRUE(std::equal(c.output.begin(), c.output.end(), out.Contents().begin()));
    } else {
      EXPECT_EQ(result, static_cast<std::int32_t>(c.output.size()));
      EXPECT_TRUE(out.Contents() == c.output) << "output of " << out.Contents().size() << " bytes";
    }
  }
  if (!c.run_file_mode) return;

  // File mode: the failure passes out and the output file is gone; or the output is complete.
  TempDir dir;
  const std::string input = (dir / "in.lmz").string();
  const std::string output = (dir / "out.bin").string();
  WriteFile(input, c.stream);
  lzrw1::Tlzrw1 component;
  component.InputFile = input;
  component.OutputFile = output;
  std::optional<std::string> raised;
  try {
    component.Decompress();
  } catch (const std::exception& e) {
    raised = e.what();
  }
  if (c.file_failure.empty()) {
    EXPECT_FALSE(raised.has_value()) << *raised;
    EXPECT_TRUE(ReadFile(output) == c.output);
  } else {
    std::string expected = c.file_failure;
    if (const auto at = expected.find(kInputPlaceholder); at != std::string::npos) {
      expected.replace(at, std::strlen(kInputPlaceholder), input);
    }
    EXPECT_EQ(raised.value_or("(nothing raised)"), expected);
    EXPECT_FALSE(fs::exists(output));
  }
}

std::string ParamName(const ::testing::TestParamInfo<std::string>& param) { return param.param; }

std::vector<std::string> Names(const auto& table) {
  std::vector<std::string> names;
  for (const auto& [name, make] : table) names.push_back(name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Table, HostileStream, ::testing::ValuesIn(Names(kStreamCases)),
                         ParamName);

// ---------------------------------------------------------------------------------------
// LZRW1/KH blocks through DecompressBlock.

struct BlockCase {
  Bytes block;
  std::size_t dest_size;
  DecodeStatus status;
  Bytes produced;  // the bytes the result counts
};

Bytes Repeat(const Bytes& part, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const std::map<std::string, std::function<BlockCase()>> kBlockCases = {
    {"NoBytes", [] { return BlockCase{{}, 32768, DecodeStatus::Ok, {}}; }},
    {"FlagOnlyStored", [] { return BlockCase{{0x80}, 32768, DecodeStatus::Ok, {}}; }},
    {"FlagOnlyCompressed", [] { return BlockCase{{0x40}, 32768, DecodeStatus::Ok, {}}; }},
    {"ControlWordCutShort", [] { return BlockCase{{0x40, 0x00}, 32768, DecodeStatus::Truncated, {}}; }},
    {"CopyBeforeStart", [] { return BlockCase{{0x40, 0x80, 0x00, 0x00, 0x10}, 32768, DecodeStatus::CopyBeforeStart, {}}; }},
    {"CopyOneBeforeStartAfterLiterals",
     [] {
       return BlockCase{{0x40, 0x10, 0x00, 'a', 'b', 'c', 0x00, 0x40}, 32768, DecodeStatus::CopyBeforeStart,
                        {'a', 'b', 'c'}};
     }},
    {"CopyItemCutShort", [] { return BlockCase{{0x40, 0x80, 0x00, 0x00}, 32768, DecodeStatus::Truncated, {}}; }},
    {"RunItemCutShort",
     [] { return BlockCase{{0x40, 0x80, 0x00, 0x00, 0x00, 0x05}, 32768, DecodeStatus::Truncated, {}}; }},
    {"SecondControlWordWithoutItem",
     [] {
       Bytes b = Cat({{0x40, 0x00, 0x00}, Bytes(16, 'x'), {0xFF}});
       return BlockCase{b, 32768, DecodeStatus::Truncated, Bytes(16, 'x')};
     }},
    {"RunsPast32768",
     [] {
       // Eight runs of 4111 bytes: the eighth would end at 32888.
       return BlockCase{Cat({{0x40, 0xFF, 0x00}, Repeat({0x00, 0x0F, 0xFF, 'r'}, 8)}), 32768,
                        DecodeStatus::OutputOverrun, Bytes(7 * 4111, 'r')};
     }},
    {"StoredBlockOf32769",
     [] { return BlockCase{Cat({{0x80}, Bytes(32769, 's')}), 32768, DecodeStatus::OutputOverrun, {}}; }},
    {"StoredBlockOf32768", [] { return BlockCase{Cat({{0x80}, Bytes(32768, 's')}), 32768, DecodeStatus::Ok, Bytes(32768, 's')}; }},
    {"RunIntoSmallDestination",
     [] { return BlockCase{{0x40, 0x80, 0x00, 0x00, 0x00, 0x00, 'r'}, 10, DecodeStatus::OutputOverrun, {}}; }},
    {"LiteralsIntoSmallDestination",
     [] { return BlockCase{{0x40, 0x00, 0x00, 'a', 'b', 'c'}, 2, DecodeStatus::OutputOverrun, {'a', 'b'}}; }},
    {"CopyIntoSmallDestination",
     [] { return BlockCase{{0x40, 0x40, 0x00, 'a', 0x00, 0x1B}, 10, DecodeStatus::OutputOverrun, {'a'}}; }},
};

class HostileBlock : public ::testing::TestWithParam<std::string> {};

TEST_P(HostileBlock, DecompressBlockOutcome) {
  const BlockCase c = kBlockCases.at(GetParam())();
  // Exact sizes: a read or write past either buffer is caught by the sanitizer builds.
  const Bytes block = c.block;
  Bytes dest(c.dest_size);
  const lzrw1kh::DecodeResult result = lzrw1kh::TLZR::DecompressBlock(block, dest);
  EXPECT_EQ(result.status, c.status) << lzrw1kh::DescribeStatus(result.status);
  ASSERT_EQ(result.produced, c.produced.size());
  EXPECT_TRUE(std::equal(c.produced.begin(), c.produced.end(), dest.begin()));
}

INSTANTIATE_TEST_SUITE_P(Table, HostileBlock, ::testing::ValuesIn(Names(kBlockCases)),
                         ParamName);

// ---------------------------------------------------------------------------------------
// Archives through ReadEntryTable and ExtractAllEntries.

constexpr std::size_t kRecord = sizeof(ppacker::TFileEntry);

struct Archive {
  Bytes bytes;
  std::int32_t count() const { return LoadLe32(bytes, bytes.size() - 4); }
  std::size_t table() const { return bytes.size() - 4 - kRecord * static_cast<std::size_t>(count()); }
  std::size_t record(int i) const { return table() + kRecord * static_cast<std::size_t>(i); }
  void SetStart(int i, std::int32_t v) { StoreLe32(bytes, record(i) + 16, v); }
  void SetEnd(int i, std::int32_t v) { StoreLe32(bytes, record(i) + 20, v); }
  std::int32_t Start(int i) const { return LoadLe32(bytes, record(i) + 16); }
  std::int32_t End(int i) const { return LoadLe32(bytes, record(i) + 20); }
  std::uint8_t& Flags(int i) { return bytes[record(i) + ppacker::kEntryFlagsOffset]; }
  // The first byte of entry i's checksum trailer (its last 32 bytes).
  std::uint8_t& Trailer(int i, std::size_t at) { return bytes[static_cast<std::size_t>(End(i)) - 32 + at]; }
  void SetName(int i, const std::string& name) { SetShortString(record(i) + 24, name); }
  void SetSourcePath(int i, const std::string& path) { SetShortString(record(i) + 225, path); }
  void SetShortString(std::size_t offset, const std::string& text) {
    std::uint8_t* field = bytes.data() + offset;
    std::memset(field, 0, 201);
    field[0] = static_cast<std::uint8_t>(text.size());
    std::memcpy(field + 1, text.data(), text.size());
  }
  void SetCount(std::int32_t n) { StoreLe32(bytes, bytes.size() - 4, n); }
};

// Three entries a.txt, b.dat, c.bin behind a small stub.
const Bytes kFileA = Text(5000, 1);
const Bytes kFileB = Text(70000, 2);
const Bytes kFileC = RandomBytes(3000, 3);

Bytes BuildSampleInstaller() {
  TempDir dir;
  WriteFile(dir / "stub.exe", Bytes{'M', 'Z', 's', 't', 'u', 'b', 0, 1, 2});
  std::vector<ppacker::BuildInput> inputs;
  for (const auto& [name, data] : {std::pair{"a.txt", &kFileA}, {"b.dat", &kFileB}, {"c.bin", &kFileC}}) {
    WriteFile(dir / name, *data);
    inputs.push_back({(dir / name).string(), ""});
  }
  ppacker::BuildInstaller((dir / "stub.exe").string(), inputs, (dir / "setup.exe").string());
  // The records hold the source paths, which name the temporary directory; fixed ones keep
  // every byte of the installer the same from run to run (a damaged entry's decoder reads on
  // into the records, so its output depends on them).
  Archive archive{ReadFile(dir / "setup.exe")};
  for (int i = 0; i < 3; ++i) archive.SetSourcePath(i, "sample-" + std::to_string(i));
  return archive.bytes;
}
const Bytes kInstaller = BuildSampleInstaller();

// a.txt, an empty e.nul and c.bin: the decoder reads nothing of an empty entry's stream,
// so only its trailer tells whether it is sound.
Bytes BuildEmptyEntryInstaller() {
  TempDir dir;
  WriteFile(dir / "stub.exe", Bytes{'M', 'Z', 's', 't', 'u', 'b', 0, 1, 2});
  std::vector<ppacker::BuildInput> inputs;
  const Bytes empty;
  for (const auto& [name, data] : {std::pair{"a.txt", &kFileA}, {"e.nul", &empty}, {"c.bin", &kFileC}}) {
    WriteFile(dir / name, *data);
    inputs.push_back({(dir / name).string(), ""});
  }
  ppacker::BuildInstaller((dir / "stub.exe").string(), inputs, (dir / "setup.exe").string());
  Archive archive{ReadFile(dir / "setup.exe")};
  for (int i = 0; i < 3; ++i) archive.SetSourcePath(i, "sample-" + std::to_string(i));
  return archive.bytes;
}
const Bytes kEmptyEntryInstaller = BuildEmptyEntryInstaller();
const Bytes kNothing;

// a.txt as a classic entry, then b.dat and c.bin as one solid block (entries 1 and 2).
Bytes AssembleSolidInstaller() {
  using ppacker::testing::AssembledFile;
  return ppacker::testing::AssembleInstaller(
      Bytes{'M', 'Z', 's', 't', 'u', 'b', 0, 1, 2},
      {{{AssembledFile{"a.txt", kFileA}}, false},
       {{AssembledFile{"b.dat", kFileB}, AssembledFile{"c.bin", kFileC}}, true}});
}
const Bytes kSolidInstaller = AssembleSolidInstaller();

// The block of kSolidInstaller (entries 1 and 2): its header, its stream's header, and
// member k's descriptor, by offset within each.
std::uint8_t& BlockHeader(Archive& a, std::size_t at) { return a.bytes[static_cast<std::size_t>(a.Start(1)) + at]; }
std::size_t BlockStream(const Archive& a) { return static_cast<std::size_t>(a.Start(1)) + ppacker::kBlockHeaderSize; }
std::size_t Descriptor(const Archive& a, int k) {
  return static_cast<std::size_t>(a.End(1)) - static_cast<std::size_t>(ppacker::kMemberDescriptorSize) * (2 - k);
}
void SetLength(Archive& a, int k, std::int64_t length) {
  StoreLe32(a.bytes, Descriptor(a, k) + 8, static_cast<std::int32_t>(length));
}

struct ArchiveCase {
  std::function<void(Archive&)> damage;
  bool table;                                  // ReadEntryTable's answer
  bool extracted;                              // ExtractAllEntries' answer: all installed
  std::map<std::string, const Bytes*> files;   // exactly what dest holds afterwards
  const Bytes* base = &kInstaller;             // the installer damaged
};

const Bytes* const A = &kFileA;
const Bytes* const B = &kFileB;
const Bytes* const C = &kFileC;
const Bytes* const E = &kNothing;

const std::map<std::string, ArchiveCase> kArchiveCases = {
    {"Intact", {[](Archive&) {}, true, true, {{"a.txt", A}, {"b.dat", B}, {"c.bin", C}}}},
    {"CountZero", {[](Archive& a) { a.SetCount(0); }, false, false, {}}},
    {"Count502", {[](Archive& a) { a.SetCount(502); }, false, false, {}}},
    {"CountMinusOne", {[](Archive& a) { a.SetCount(-1); }, false, false, {}}},
    {"Count501TableBeforeTheFileStart", {[](Archive& a) { a.SetCount(501); }, false, false, {}}},
    {"TableBeforeTheFileStart",
     {[](Archive& a) { a.bytes.erase(a.bytes.begin(), a.bytes.end() - 3 * static_cast<std::ptrdiff_t>(kRecord)); },
      false, false, {}}},
    {"FileOfTwoBytes", {[](Archive& a) { a.bytes = {0x01, 0x00}; }, false, false, {}}},
    {"StartBeyondTheEndOfTheFile",
     {[](Archive& a) {
        const auto size = static_cast<std::int32_t>(a.bytes.size());
        a.SetStart(1, size + 100);
        a.SetEnd(1, size + 200);
      },
      true, false, {}}},
    // A damaged table installs nothing at all.
    {"EndOverlapsTheTable",
     {[](Archive& a) { a.SetEnd(1, static_cast<std::int32_t>(a.table()) + 10); }, true, false, {}}},
    {"EntryInsideTheTable",
     {[](Archive& a) {
        a.SetStart(2, static_cast<std::int32_t>(a.table()));
        a.SetEnd(2, static_cast<std::int32_t>(a.table()) + 100);
      },
      true, false, {}}},
    {"TwoRecordsOverOneStream",
     {[](Archive& a) {
        a.SetStart(2, a.Start(0));
        a.SetEnd(2, LoadLe32(a.bytes, a.record(0) + 20));
      },
      true, false, {}}},
    {"RecordsOverlappingByOneByte",
     {[](Archive& a) { a.SetStart(2, a.Start(2) - 1); }, true, false, {}}},
    {"StartNegative", {[](Archive& a) { a.SetStart(0, -8); }, true, false, {}}},
    {"ShorterThanAStreamHeader",
     {[](Archive& a) { a.SetEnd(0, a.Start(0) + 7); }, true, false, {}}},
    // Checksummed entries: the record's flag says that the entry ends in its trailer.
    // EndPos 32 bytes early (its bit 5, set, flipped): the entry ends with its stream, and
    // its last 32 bytes are no trailer. Before the flag this read as "no checksum".
    {"EndPosOfAChecksummedEntry32BytesEarly",
     {[](Archive& a) { a.SetEnd(1, a.End(1) - 32); }, true, false, {{"a.txt", A}, {"c.bin", C}}}},
    // Without the flag the trailer is found by its magic (installers built before it).
    {"FlagsByteCleared", {[](Archive& a) { a.Flags(1) = 0; }, true, true, {{"a.txt", A}, {"b.dat", B}, {"c.bin", C}}}},
    {"ReservedFlagSet", {[](Archive& a) { a.Flags(1) |= 0x04; }, true, false, {{"a.txt", A}, {"c.bin", C}}}},
    {"SignatureChangedFlagIgnored",
     {[](Archive& a) { a.bytes[a.record(1) + 8] ^= 0x01; a.Flags(1) = 0xFE; }, true, true,
      {{"a.txt", A}, {"b.dat", B}, {"c.bin", C}}}},
    {"EmptyEntryIntact",
     {[](Archive&) {}, true, true, {{"a.txt", A}, {"e.nul", E}, {"c.bin", C}}, &kEmptyEntryInstaller}},
    // The decoder reads nothing of an empty entry: a flipped magic used to read as an entry
    // without a checksum.
    {"EmptyEntryTrailerMagicFirstBitFlipped",
     {[](Archive& a) { a.Trailer(1, 0) ^= 0x01; }, true, false, {{"a.txt", A}, {"c.bin", C}}, &kEmptyEntryInstaller}},
    {"EmptyEntryTrailerMagicLastBitFlipped",
     {[](Archive& a) { a.Trailer(1, 6) ^= 0x80; }, true, false, {{"a.txt", A}, {"c.bin", C}}, &kEmptyEntryInstaller}},
    {"EmptyEntryTrailerKindFlipped",
     {[](Archive& a) { a.Trailer(1, 7) ^= 0x02; }, true, false, {{"a.txt", A}, {"c.bin", C}}, &kEmptyEntryInstaller}},
    {"EmptyEntryTrailerLengthFlipped",
     {[](Archive& a) { a.Trailer(1, 8) ^= 0x01; }, true, false, {{"a.txt", A}, {"c.bin", C}}, &kEmptyEntryInstaller}},
    {"NameDotDot", {[](Archive& a) { a.SetName(1, ".."); }, true, false, {{"a.txt", A}, {"c.bin", C}}}},
    {"NameDot", {[](Archive& a) { a.SetName(1, "."); }, true, false, {{"a.txt", A}, {"c.bin", C}}}},
    {"NameEmpty", {[](Archive& a) { a.SetName(1, ""); }, true, false, {{"a.txt", A}, {"c.bin", C}}}},
    {"NameEndsInASlash", {[](Archive& a) { a.SetName(1, "dir/"); }, true, false, {{"a.txt", A}, {"c.bin", C}}}},
    {"NameEndsInABackslash", {[](Archive& a) { a.SetName(1, "dir\\"); }, true, false, {{"a.txt", A}, {"c.bin", C}}}},
    {"NameWithANul", {[](Archive& a) { a.SetName(1, std::string("b\0x", 3)); }, true, false, {{"a.txt", A}, {"c.bin", C}}}},
    {"NameClimbingOut",
     {[](Archive& a) { a.SetName(1, "../../escaped.txt"); }, true, true,
      {{"a.txt", A}, {"escaped.txt", B}, {"c.bin", C}}}},
    {"NameAbsolute",
     {[](Archive& a) { a.SetName(1, "/tmp/absolute.txt"); }, true, true,
      {{"a.txt", A}, {"absolute.txt", B}, {"c.bin", C}}}},
    {"NameWithBackslashes",
     {[](Archive& a) { a.SetName(1, "..\\..\\Windows\\win.ini"); }, true, true,
      {{"a.txt", A}, {"win.ini", B}, {"c.bin", C}}}},
    {"NameWithADrive",
     {[](Archive& a) { a.SetName(1, "C:drive.txt"); }, true, true, {{"a.txt", A}, {"drive.txt", B}, {"c.bin", C}}}},
    // The installer's name rule is the same on every platform (filesys/names.h).
    {"NameOfADevice", {[](Archive& a) { a.SetName(1, "CON.txt"); }, true, false, {{"a.txt", A}, {"c.bin", C}}}},
    {"NameReservedForTheRecord", {[](Archive& a) { a.SetName(1, "Uninstall.DAT"); }, true, false, {{"a.txt", A}, {"c.bin", C}}}},
    // Names that differ only in case: the later entry fails, the earlier one's file stays.
    {"NameOfAnEarlierEntryInOtherCase", {[](Archive& a) { a.SetName(2, "A.TXT"); }, true, false, {{"a.txt", A}, {"b.dat", B}}}},
    // Solid blocks. Anything wrong with a block's header or descriptors fails every member
    // before a file is created; what is wrong with the table installs nothing.
    {"SolidIntact", {[](Archive&) {}, true, true, {{"a.txt", A}, {"b.dat", B}, {"c.bin", C}}, &kSolidInstaller}},
    {"SolidMembersNotTheRecords",
     {[](Archive& a) { BlockHeader(a, 8) = 3; }, true, false, {{"a.txt", A}}, &kSolidInstaller}},
    {"SolidFirstNotItsFirstRecord",
     {[](Archive& a) { BlockHeader(a, 12) = 0; }, true, false, {{"a.txt", A}}, &kSolidInstaller}},
    {"SolidLengthsNotTheStreamsSize",
     {[](Archive& a) { SetLength(a, 1, static_cast<std::int64_t>(kFileC.size()) + 1); }, true, false,
      {{"a.txt", A}}, &kSolidInstaller}},
    {"SolidLengthsSwapped",
     {[](Archive& a) {
        SetLength(a, 0, static_cast<std::int64_t>(kFileC.size()));
        SetLength(a, 1, static_cast<std::int64_t>(kFileB.size()));
      },
      true, false, {{"a.txt", A}}, &kSolidInstaller}},
    {"SolidStreamClaimsMoreThanItHolds",
     {[](Archive& a) {
        constexpr std::int32_t kClaimed = 0x7FFF0000;
        StoreLe32(a.bytes, BlockStream(a) + 4, kClaimed);
        SetLength(a, 0, kClaimed - static_cast<std::int64_t>(kFileC.size()));
      },
      true, false, {{"a.txt", A}}, &kSolidInstaller}},
    {"SolidFilter2", {[](Archive& a) { a.bytes[Descriptor(a, 1)] = 2; }, true, false, {{"a.txt", A}}, &kSolidInstaller}},
    {"SolidReservedByteSet",
     {[](Archive& a) { a.bytes[Descriptor(a, 0) + 3] = 1; }, true, false, {{"a.txt", A}}, &kSolidInstaller}},
    {"SolidKind2", {[](Archive& a) { BlockHeader(a, 7) = 2; }, true, false, {{"a.txt", A}}, &kSolidInstaller}},
    {"SolidMagicChanged", {[](Archive& a) { BlockHeader(a, 0) ^= 0x20; }, true, false, {{"a.txt", A}}, &kSolidInstaller}},
    {"SolidMemberAlsoAnnouncesATrailer",
     {[](Archive& a) { a.Flags(1) = 0x03; }, true, false, {{"a.txt", A}}, &kSolidInstaller}},
    {"SolidDigestChanged",
     {[](Archive& a) { a.bytes[Descriptor(a, 0) + 31] ^= 0x80; }, true, false, {{"a.txt", A}, {"c.bin", C}},
      &kSolidInstaller}},
    {"SolidMarkSetOnAClassicEntry", {[](Archive& a) { a.Flags(0) = 0x02; }, true, false,
                                     {{"b.dat", B}, {"c.bin", C}}, &kSolidInstaller}},
    {"SolidMarkClearedOnAMember", {[](Archive& a) { a.Flags(2) = 0x00; }, true, false, {}, &kSolidInstaller}},
    {"SolidRecordIntoTheMiddleOfABlock",
     {[](Archive& a) {
        a.SetStart(0, a.Start(1) + 16);
        a.SetEnd(0, a.End(1));
      },
      true, false, {}, &kSolidInstaller}},
};

class HostileArchive : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    ppacker::TableLoaded = false;
    ppacker::EntryCount = 0;
    ppacker::CurrentEntrySize = 0;
    ppacker::CurrentFileName.clear();
    lzrw1::ProgressCallback = nullptr;
  }
};

TEST_P(HostileArchive, ExtractionOutcome) {
  const ArchiveCase& c = kArchiveCases.at(GetParam());
  TempDir dir;
  const fs::path dest = dir / "parent" / "dest";
  fs::create_directories(dest);
  Archive archive{*c.base};
  c.damage(archive);
  const std::string path = (dir / "setup.exe").string();
  WriteFile(path, archive.bytes);
  const std::set<std::string> before = fuzz::ListTree(dir.path());

  EXPECT_EQ(ppacker::ReadEntryTable(path), c.table);
  if (!c.table) {
    EXPECT_EQ(ppacker::EntryCount, 0);
  }
  EXPECT_EQ(ppacker::ExtractAllEntries(path, dest.string(), nullptr), c.extracted);
  EXPECT_EQ(ppacker::Unpacker, nullptr);
  EXPECT_EQ(ppacker::ArchiveStream, nullptr);

  std::map<std::string, Bytes> found;
  for (const std::string& name : fuzz::ListDir(dest)) found[name] = ReadFile(dest / name);
  std::set<std::string> expected_names;
  for (const auto& [name, data] : c.files) {
    expected_names.insert(name);
    ASSERT_TRUE(found.count(name)) << name << " missing";
    EXPECT_TRUE(found[name] == *data) << name << " differs";
  }
  std::set<std::string> found_names;
  for (const auto& [name, data] : found) found_names.insert(name);
  EXPECT_EQ(found_names, expected_names);

  // Nothing anywhere else under the scratch directory.
  std::set<std::string> after = fuzz::ListTree(dir.path());
  for (const std::string& name : found_names) after.erase("parent/dest/" + name);
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileArchive, ::testing::ValuesIn(Names(kArchiveCases)),
                         ParamName);

TEST(HostileNames, DeviceNamesAreReservedWhateverTheHost) {
  for (const char* name : {"CON", "con.txt", "NUL .dat", "COM1", "lpt9.log", "CONIN$", "AUX"}) {
    EXPECT_TRUE(filesys::IsReservedDeviceName(name)) << name;
  }
  for (const char* name : {"CONSOLE", "COM0", "COM10", "nul_", "a.con"}) {
    EXPECT_FALSE(filesys::IsReservedDeviceName(name)) << name;
  }
}

// ---------------------------------------------------------------------------------------
// Installers on the simulated platform: start-up, then WM_COPYDATA with the destination and
// WM_UNPACK from the splash program.

using installer::testing::SimPlatform;

struct InstallerCase {
  std::function<Bytes()> make;
  int exit_code;
  bool splash_started;                         // entry 0 extracted and started
  std::optional<std::uint32_t> final_message;  // WM_UNPACKDONE / WM_UNPACKFAILED, or none
  std::map<std::string, const Bytes*> files;   // exactly what the destination holds afterwards
  const char* box = nullptr;                   // the one message box shown, if any
};

// The installer with entry 2's stream cut to its first half: the records after it are moved
// up and entry 2's end adjusted, so that the table is intact.
Bytes LastStreamCutInHalf() {
  Archive a{kInstaller};
  const std::int32_t start = a.Start(2);
  const std::int32_t end = LoadLe32(a.bytes, a.record(2) + 20);
  const std::int32_t half = (end - start) / 2;
  Bytes records(a.bytes.begin() + static_cast<std::ptrdiff_t>(a.table()), a.bytes.end());
  Archive cut{Cat({Head(a.bytes, static_cast<std::size_t>(start + half)), records})};
  cut.SetEnd(2, start + half);
  return cut.bytes;
}
const Bytes kLastStreamCut = LastStreamCutInHalf();

const std::map<std::string, InstallerCase> kInstallerCases = {
    {"Intact",
     {[] { return kInstaller; }, installer::kExitOk, true, protocol::WM_UNPACKDONE,
      {{"a.txt", A}, {"b.dat", B}, {"c.bin", C}}}},
    // A cut-short download: no table can be read, nothing is started, and the user is told.
    {"PayloadCutInsideTheFirstEntry",
     {[] { return Head(kInstaller, 200); }, installer::kExitUnpackFailed, false, std::nullopt, {},
      installer::kDamagedPayloadText}},
    {"PayloadCutInsideTheTable",
     {[] { return Head(kInstaller, kInstaller.size() - 500); }, installer::kExitUnpackFailed, false,
      std::nullopt, {}, installer::kDamagedPayloadText}},
    {"CountCutShort",
     {[] { return Head(kInstaller, kInstaller.size() - 2); }, installer::kExitUnpackFailed, false,
      std::nullopt, {}, installer::kDamagedPayloadText}},
    // The cut entry ends as damaged once its own bytes are used up: it is not installed,
    // the others are, and the splash program and the exit code say that the install failed.
    {"LastStreamCutInHalf",
     {[] { return kLastStreamCut; }, installer::kExitUnpackFailed, true, protocol::WM_UNPACKFAILED,
      {{"a.txt", A}, {"b.dat", B}}}},
};

class HostileInstaller : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ppacker::TableLoaded = false;
    ppacker::EntryCount = 0;
    ppacker::CurrentFileName.clear();
    lzrw1::ProgressCallback = nullptr;
  }
};

TEST_P(HostileInstaller, RunOutcome) {
  const InstallerCase& c = kInstallerCases.at(GetParam());
  constexpr std::uint32_t kSplash = 4242;
  TempDir dir;
  fs::create_directories(dir / "system");
  fs::create_directories(dir / "dest");
  WriteFile(dir / "setup.exe", c.make());

  SimPlatform sim;
  sim.system_dir = (dir / "system").string();
  sim.own_path = (dir / "setup.exe").string();
  sim.started_process_id = kSplash;
  sim.AddWindow(kSplash, protocol::kSplashWindowTitle);
  sim.PostDestination((dir / "dest").string());
  sim.Post(protocol::WM_UNPACK);

  EXPECT_EQ(installer::RunInstaller(sim, 0x400000, ""), c.exit_code);
  EXPECT_EQ(sim.started.size(), c.splash_started ? 1u : 0u);
  EXPECT_EQ(fs::exists(dir / "system" / "a.txt"), c.splash_started);
  if (c.box == nullptr) {
    EXPECT_TRUE(sim.boxes.empty());
  } else {
    ASSERT_EQ(sim.boxes.size(), 1u);
    EXPECT_EQ(sim.boxes[0].text, c.box);
  }

  std::vector<std::uint32_t> finals;
  for (const SimPlatform::Sent& sent : sim.sent) {
    if (sent.message != protocol::kWmCopyData) finals.push_back(sent.message);
  }
  EXPECT_EQ(finals, c.final_message ? std::vector<std::uint32_t>{*c.final_message} : std::vector<std::uint32_t>{});

  std::set<std::string> expected;
  for (const auto& [name, data] : c.files) {
    expected.insert(name);
    EXPECT_TRUE(ReadFile(dir / "dest" / name) == *data) << name;
  }
  EXPECT_EQ(fuzz::ListDir(dir / "dest"), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileInstaller, ::testing::ValuesIn(Names(kInstallerCases)),
                         ParamName);

// ---------------------------------------------------------------------------------------
// The lmpack tool on streams whose header promises more than their body can hold.

#ifdef LUMETRA_LMPACK
struct LmpackCase {
  Bytes stream;
  std::string message;  // its whole standard error
};

const std::map<std::string, LmpackCase> kLmpackCases = {
    {"LZHDeclares2GBIn20Bytes",
     {Cat({kLZHId, Le32(INT32_MAX), Bytes{0xC5, 0x00, 0x00}, Bytes(9, 0)}),
      "lmpack: in.lmz: declared size of 2147483647 bytes cannot come from 20 bytes of LZH stream\n"}},
    {"FastDeclares2GBIn11Bytes",
     {Cat({kFastId, Le32(INT32_MAX), Le16(1), Bytes{0x80}}),
      "lmpack: in.lmz: declared size of 2147483647 bytes cannot come from 11 bytes of LZRW1/KH stream\n"}},
    {"LZHDeclaresMinusOne",
     {Cat({kLZHId, Le32(-1), Bytes{0xC5, 0x00, 0x00}}), "lmpack: in.lmz: invalid declared size (-1)\n"}},
};

class HostileLmpack : public ::testing::TestWithParam<std::string> {};

// Decompressing writes no output at all (the disk does not fill), exits with 1 and says why.
TEST_P(HostileLmpack, DecompressRefuses) {
  const LmpackCase& c = kLmpackCases.at(GetParam());
  TempDir dir;
  WriteFile(dir / "in.lmz", c.stream);
  const std::string command = "cd '" + dir.path().string() + "' && '" LUMETRA_LMPACK
                              "' decompress -k in.lmz 2>stderr.txt >/dev/null";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const Bytes message = ReadFile(dir / "stderr.txt");
  EXPECT_EQ(std::string(message.begin(), message.end()), c.message);
  EXPECT_EQ(fuzz::ListDir(dir.path()), (std::set<std::string>{"in.lmz", "stderr.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Table, HostileLmpack, ::testing::ValuesIn(Names(kLmpackCases)), ParamName);
#endif

}  // namespace
}  // namespace lumetra::hostile
