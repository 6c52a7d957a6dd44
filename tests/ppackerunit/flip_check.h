// Single-bit flips of one checksummed entry of an installer: the entry's bytes (stream and
// trailer) and its record, each flip run through the installer's own extraction. Shared by
// the archive tests (a seeded sample and the flips that matter most) and bench/flips (every
// flip). No flip may install the entry with other bytes than were packed, nor install it
// without its checksum having vouched for it.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ppackerunit/builder.h"
#include "ppackerunit/checksum.h"
#include "ppackerunit/ppackerunit.h"
#include "test_support/bytes.h"

namespace lumetra::ppacker::testing::flips {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::LoadLeU32;
using test_support::ReadFile;

inline void Put(Bytes& out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline void PutText(Bytes& out, const char* text) {
  out.insert(out.end(), text, text + std::strlen(text) + 1);
}

// The first 3,000 bytes of an ELF-like x86-64 program, the same on every machine: the ELF
// header, program headers, the interpreter's path, a note, dynamic symbols and their
// names, relocations, and the zeros up to the first code page; values from a fixed seed.
inline Bytes ElfLikeFixture() {
  std::mt19937 random(3000);
  Bytes out;
  const std::uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  out.insert(out.end(), std::begin(ident), std::end(ident));
  Put(out, 3, 2);        // shared object (position-independent program)
  Put(out, 0x3E, 2);     // x86-64
  Put(out, 1, 4);
  Put(out, 0x1060, 8);   // entry point
  Put(out, 64, 8);       // program headers
  Put(out, 0x3690, 8);   // section headers
  Put(out, 0, 4);
  Put(out, 64, 2);
  Put(out, 56, 2);
  Put(out, 13, 2);
  Put(out, 64, 2);
  Put(out, 31, 2);
  Put(out, 30, 2);
  const std::uint32_t types[13] = {6, 3, 1, 1, 1, 1, 2, 4, 4, 0x6474E553, 0x6474E550, 0x6474E551, 0x6474E552};
  std::uint64_t offset = 0;
  for (const std::uint32_t type : types) {
    Put(out, type, 4);
    Put(out, type == 1 ? 4 + (random() % 3) : 4, 4);  // flags
    Put(out, offset, 8);
    Put(out, offset, 8);
    Put(out, offset, 8);
    const std::uint64_t size = 0x20 + random() % 0x600;
    Put(out, size, 8);
    Put(out, size, 8);
    Put(out, type == 1 ? 0x1000 : 8, 8);
    offset += size / 8 * 8;
  }
  PutText(out, "/lib64/ld-linux-x86-64.so.2");
  while (out.size() % 8 != 0) out.push_back(0);
  // A build-id note: 20 bytes of hash.
  Put(out, 4, 4);
  Put(out, 20, 4);
  Put(out, 3, 4);
  PutText(out, "GNU");
  for (int i = 0; i < 20; ++i) out.push_back(static_cast<std::uint8_t>(random()));
  while (out.size() % 8 != 0) out.push_back(0);
  // Dynamic symbols (24 bytes each), then their names.
  Put(out, 0, 8);  // the null symbol
  Put(out, 0, 8);
  Put(out, 0, 8);
  const char* const names[] = {"__cxa_finalize", "_ITM_registerTMCloneTable", "_ITM_deregisterTMCloneTable",
                               "__libc_start_main", "__gmon_start__", "puts", "strlen", "fopen", "fread",
                               "fclose", "malloc", "free", "memcpy", "exit"};
  std::uint32_t name_offset = 1;
  for (const char* name : names) {
    Put(out, name_offset, 4);
    out.push_back(random() % 2 == 0 ? 0x12 : 0x20);
    out.push_back(0);
    Put(out, 0, 2);
    Put(out, 0, 8);
    Put(out, 0, 8);
    name_offset += static_cast<std::uint32_t>(std::strlen(name) + 1);
  }
  out.push_back(0);
  for (const char* name : names) PutText(out, name);
  PutText(out, "libc.so.6");
  PutText(out, "GLIBC_2.2.5");
  PutText(out, "GLIBC_2.34");
  while (out.size() % 8 != 0) out.push_back(0);
  // Relocations: offset, type and symbol, addend.
  std::uint64_t at = 0x3DB8;
  for (int i = 0; i < 24; ++i) {
    Put(out, at, 8);
    Put(out, i < 16 ? 8 : (static_cast<std::uint64_t>(i - 15) << 32) | 7, 8);
    Put(out, i < 16 ? 0x1040 + 0x10 * (random() % 64) : 0, 8);
    at += 8;
  }
  out.resize(3000, 0);
  return out;
}

// An installer as `lmpack create` builds it (a stub, a small setup program as entry 0, the
// fixture as entry 1, checksum trailers), and what flipping its entry 1 may touch.
struct Subject {
  Bytes image;
  Bytes original;             // the fixture
  std::size_t entry_start = 0;  // entry 1's bytes: its stream and trailer
  std::size_t entry_end = 0;
  std::size_t record = 0;       // its record
};

inline void WriteAll(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline Subject BuildSubject(const fs::path& work) {
  fs::create_directories(work);
  Subject subject;
  subject.original = ElfLikeFixture();
  WriteAll(work / "stub.bin", Bytes{'M', 'Z', 's', 't', 'u', 'b'});
  Bytes splash(700);
  for (std::size_t i = 0; i < splash.size(); ++i) splash[i] = static_cast<std::uint8_t>("setup program "[i % 14]);
  WriteAll(work / "splash.exe", splash);
  WriteAll(work / "bin.dat", subject.original);
  BuildInstaller((work / "stub.bin").string(),
                 {{(work / "splash.exe").string(), "splash.exe"}, {(work / "bin.dat").string(), "bin.dat"}},
                 (work / "built.exe").string());
  subject.image = ReadFile(work / "built.exe");
  const std::uint32_t count = LoadLeU32(subject.image, subject.image.size() - 4);
  subject.record = subject.image.size() - 4 - sizeof(TFileEntry) * count + sizeof(TFileEntry);
  subject.entry_start = LoadLeU32(subject.image, subject.record + 16);
  subject.entry_end = LoadLeU32(subject.image, subject.record + 20);
  return subject;
}

// What extracting an installer with one flipped bit came to for entry 1.
enum class Verdict {
  Refused,           // not installed: the damage was found
  Verified,          // installed with the packed bytes, vouched for by its checksum
  UnverifiedIntact,  // installed with the packed bytes, but as an entry without a checksum
  WrongOutput,       // installed with other bytes than were packed
};

inline const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Refused: return "refused";
    case Verdict::Verified: return "verified";
    case Verdict::UnverifiedIntact: return "unverified, intact";
    case Verdict::WrongOutput: return "WRONG OUTPUT";
  }
  return "?";
}

// Runs the installer's extraction (ExtractAllEntries) of subject with the bit mask of the
// byte at offset flipped, in work.
class Runner {
 public:
  Runner(const fs::path& work, const Subject& subject)
      : work_(work), subject_(subject), path_(work / "flipped.exe"), dest_(work / "dest") {
    fs::create_directories(dest_);
  }

  Verdict Run(std::size_t offset, std::uint8_t mask) {
    Bytes image = subject_.image;
    image[offset] ^= mask;
    WriteAll(path_, image);
    for (const auto& file : fs::directory_iterator(dest_)) fs::remove_all(file.path());
    const auto owned = std::make_unique<TExtractionContext>();  // 214 KB: not on the stack
    TExtractionContext& context = *owned;
    ExtractAllEntries(context, path_.string(), dest_.string(), nullptr);
    // Entry 1's result: the last one when the extraction ran, none when it did not.
    if (context.LastEntry.Index != 1 || !context.LastEntry.Installed) return Verdict::Refused;
    if (ReadFile(dest_ / context.LastEntry.FileName) != subject_.original) return Verdict::WrongOutput;
    return context.LastEntry.Checksum == TChecksumCheck::Verified ? Verdict::Verified
                                                                  : Verdict::UnverifiedIntact;
  }

 private:
  fs::path work_;
  const Subject& subject_;
  fs::path path_;
  fs::path dest_;
};

}  // namespace lumetra::ppacker::testing::flips
