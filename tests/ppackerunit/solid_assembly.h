// Installers assembled by hand around solid blocks, for the archive, hostile-input and fuzz
// tests: what the reader is given, apart from the builder.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "LZMA/lzma.h"
#include "LZMA/x86_filter.h"
#include "ppackerunit/checksum.h"
#include "ppackerunit/ppackerunit.h"
#include "ppackerunit/solid_format.h"
#include "test_support/bytes.h"

namespace lumetra::ppacker::testing {

using test_support::Bytes;

// Installers assembled by hand, so that solid blocks can be tested apart from the builder:
// the stub, then each unit's bytes, zero padding to a multiple of 8, the records and the
// count. A classic unit is one LZMA stream with its checksum trailer (flags 01); a solid
// unit is a block (flags 02 on each member record, the block's run as their range): the
// 16-byte header, one LZMA stream (body filter 0) of the members' bytes one after the
// other, each x86-filtered on its own when asked, and a 32-byte descriptor per member.
struct AssembledFile {
  std::string name;
  Bytes data;
  bool x86 = false;  // a member whose bytes pass the x86 filter on their own
};
struct AssembledUnit {
  std::vector<AssembledFile> files;
  bool solid = false;
};
// Where each unit's bytes lie in the assembled installer.
struct AssembledRun {
  std::int64_t start = 0;
  std::int64_t stream = 0;       // a block: where its stream begins
  std::int64_t descriptors = 0;  // a block: where its descriptors begin
  std::int64_t end = 0;
};

inline EntryDigest DigestOf(const Bytes& data) {
  Digester digester;
  digester.Update(data.data(), data.size());
  return digester.Result().Digest;
}

inline Bytes AssembleInstaller(const Bytes& stub, const std::vector<AssembledUnit>& units,
                               std::vector<AssembledRun>* runs = nullptr) {
  Bytes out = stub;
  struct Record {
    std::string name;
    std::uint8_t flags;
    std::int64_t start;
    std::int64_t end;
  };
  std::vector<Record> records;
  std::uint32_t index = 0;
  for (const AssembledUnit& unit : units) {
    AssembledRun run;
    run.start = static_cast<std::int64_t>(out.size());
    if (!unit.solid) {
      for (const AssembledFile& f : unit.files) {
        const std::int64_t start = static_cast<std::int64_t>(out.size());
        const Bytes stream = lzma::EncodeStream(f.data, lzma::TFilter::None);
        out.insert(out.end(), stream.begin(), stream.end());
        const auto trailer = StoreTrailer(EntryTrailer{f.data.size(), DigestOf(f.data)});
        out.insert(out.end(), trailer.begin(), trailer.end());
        records.push_back({f.name, kEntryHasTrailer, start, static_cast<std::int64_t>(out.size())});
        ++index;
      }
      run.end = static_cast<std::int64_t>(out.size());
      if (runs != nullptr) runs->push_back(run);
      continue;
    }
    const auto header = StoreBlockHeader(
        TBlockHeader{static_cast<std::uint32_t>(unit.files.size()), index});
    out.insert(out.end(), header.begin(), header.end());
    Bytes joined;
    for (const AssembledFile& f : unit.files) {
      Bytes piece = f.data;
      if (f.x86) lzma::EncodeX86(piece);
      joined.insert(joined.end(), piece.begin(), piece.end());
    }
    run.stream = static_cast<std::int64_t>(out.size());
    const Bytes stream = lzma::EncodeStream(joined, lzma::TFilter::None);
    out.insert(out.end(), stream.begin(), stream.end());
    run.descriptors = static_cast<std::int64_t>(out.size());
    for (const AssembledFile& f : unit.files) {
      const auto d = StoreMemberDescriptor(TMemberDescriptor{f.x86 ? TMemberFilter::X86 : TMemberFilter::None,
                                                             f.data.size(), DigestOf(f.data)});
      out.insert(out.end(), d.begin(), d.end());
    }
    run.end = static_cast<std::int64_t>(out.size());
    for (const AssembledFile& f : unit.files) {
      records.push_back({f.name, kEntrySolidMember, run.start, run.end});
      ++index;
    }
    if (runs != nullptr) runs->push_back(run);
  }
  while ((out.size() + kRecordSize * records.size() + kCountSize) % 8 != 0) out.push_back(0);
  for (const Record& r : records) {
    TFileEntry entry{};
    entry.Signature[0] = static_cast<std::uint8_t>(kEntrySignature.size());
    std::memcpy(entry.Signature + 1, kEntrySignature.data(), kEntrySignature.size());
    entry.Signature[kEntryFlagsOffset] = r.flags;
    entry.StartPos = static_cast<std::int32_t>(r.start);
    entry.EndPos = static_cast<std::int32_t>(r.end);
    entry.FileName[0] = static_cast<std::uint8_t>(r.name.size());
    std::memcpy(entry.FileName + 1, r.name.data(), r.name.size());
    std::memcpy(entry.SourcePath, entry.FileName, sizeof entry.FileName);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&entry);
    out.insert(out.end(), bytes, bytes + sizeof entry);
  }
  const std::size_t count_at = out.size();
  out.resize(out.size() + 4);
  test_support::StoreLe32(out, count_at, static_cast<std::int32_t>(records.size()));
  return out;
}

}  // namespace lumetra::ppacker::testing
