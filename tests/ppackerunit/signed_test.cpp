// Tests of the archive end of signed installers: a PE image whose certificate table ends
// exactly at the end of the file ends its archive where that table begins. Synthetic PE
// headers cover the rule field by field; a real stub signed with osslsigncode covers what a
// signer actually writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "archive_support.h"

namespace lumetra::ppacker::testing {
namespace {

constexpr std::size_t kPeOffset = 0x80;
constexpr std::size_t kOptionalHeader = kPeOffset + 24;

using test_support::StoreLe16;

// The headers of a PE image without sections: DOS header with e_lfanew, "PE\0\0", COFF
// header, optional header with 16 data directories, all zero.
Bytes MinimalPe(std::uint16_t magic, std::size_t size = 512) {
  Bytes pe(size, 0);
  pe[0] = 'M';
  pe[1] = 'Z';
  StoreLe32(pe, 0x3C, static_cast<std::int32_t>(kPeOffset));
  std::memcpy(pe.data() + kPeOffset, "PE\0\0", 4);
  const bool plus = magic == 0x20B;
  StoreLe16(pe, kPeOffset + 4, plus ? 0x8664 : 0x14C);                       // Machine
  StoreLe16(pe, kPeOffset + 4 + 16, plus ? 240 : 224);                         // SizeOfOptionalHeader
  StoreLe16(pe, kOptionalHeader, magic);                                       // Magic
  StoreLe32(pe, kOptionalHeader + (plus ? 108 : 92), 16);                      // NumberOfRvaAndSizes
  return pe;
}

std::size_t SecurityDirectory(const Bytes& pe) {
  const bool plus = pe[kOptionalHeader] == 0x0B && pe[kOptionalHeader + 1] == 0x02;
  return kOptionalHeader + (plus ? 112 : 96) + 4 * 8;
}

void SetSecurityDirectory(Bytes& pe, std::int64_t offset, std::int64_t size) {
  StoreLe32(pe, SecurityDirectory(pe), static_cast<std::int32_t>(offset));
  StoreLe32(pe, SecurityDirectory(pe) + 4, static_cast<std::int32_t>(size));
}

// PE headers, then 100 bytes of archive, then a 24-byte certificate table at offset 612.
Bytes SignedImage(std::uint16_t magic) {
  Bytes file = MinimalPe(magic);
  file.resize(file.size() + 100, 0x33);
  SetSecurityDirectory(file, static_cast<std::int64_t>(file.size()), 24);
  file.resize(file.size() + 24, 0x77);
  return file;
}

std::int64_t EndOf(const Bytes& file) {
  io::TMemoryStream stream(file);
  return ArchiveEnd(stream);
}

TArchiveExtent ExtentOf(const Bytes& file) {
  io::TMemoryStream stream(file);
  return FindArchiveExtent(stream);
}

TEST(ArchiveEndTest, EndsWhereATrailingCertificateTableBegins) {
  EXPECT_EQ(EndOf(SignedImage(0x10B)), 612) << "PE32";
  EXPECT_EQ(EndOf(SignedImage(0x20B)), 612) << "PE32+";
  EXPECT_EQ(ExtentOf(SignedImage(0x20B)).Signature, TSignatureState::Signed);

  struct Case {
    const char* what;
    void (*edit)(Bytes&);
  };
  // No certificate table: the archive is the whole file.
  const Case whole_file[] = {
      {"security directory zero", [](Bytes& f) { SetSecurityDirectory(f, 0, 0); }},
      {"no MZ", [](Bytes& f) { f[1] = 'X'; }},
      {"no PE signature", [](Bytes& f) { f[kPeOffset + 2] = 'X'; }},
      {"unknown optional header magic", [](Bytes& f) { StoreLe16(f, kOptionalHeader, 0x107); }},
      {"only four data directories", [](Bytes& f) { StoreLe32(f, kOptionalHeader + 92, 4); }},
      {"optional header too short for the directory", [](Bytes& f) { StoreLe16(f, kPeOffset + 20, 128); }},
      {"e_lfanew beyond the file", [](Bytes& f) { StoreLe32(f, 0x3C, 0x7FFFFFF0); }},
      {"e_lfanew near the top of the range", [](Bytes& f) { StoreLe32(f, 0x3C, -4); }},
  };
  for (const Case& c : whole_file) {
    Bytes file = SignedImage(0x10B);
    c.edit(file);
    EXPECT_EQ(EndOf(file), static_cast<std::int64_t>(file.size())) << c.what;
    EXPECT_EQ(ExtentOf(file).Signature, TSignatureState::Unsigned) << c.what;
  }
  EXPECT_EQ(EndOf(Bytes{}), 0);
  EXPECT_EQ(EndOf(Bytes{'M', 'Z'}), 2);

  // A certificate table that does not end the file: no archive may be read from it.
  struct Refused {
    const char* what;
    void (*edit)(Bytes&);
    TSignatureState state;
    const char* problem;
  };
  const Refused refused[] = {
      {"bytes appended after the table", [](Bytes& f) { f.resize(f.size() + 100, 0x41); },
       TSignatureState::BytesAfterSignature,
       "100 bytes follow the certificate table of its signature: the file was altered after it was signed"},
      {"table ends before the end of the file", [](Bytes& f) { SetSecurityDirectory(f, 612, 23); },
       TSignatureState::BytesAfterSignature, "1 bytes follow the certificate table"},
      {"table reaches beyond the end of the file (cut short)", [](Bytes& f) { SetSecurityDirectory(f, 612, 25); },
       TSignatureState::SignatureDamaged, "runs past the end of the file (the file is incomplete)"},
      {"table of size 0", [](Bytes& f) { SetSecurityDirectory(f, 636, 0); }, TSignatureState::SignatureDamaged,
       "names an empty certificate table"},
      {"table at offset 0", [](Bytes& f) { SetSecurityDirectory(f, 0, 636); }, TSignatureState::SignatureDamaged,
       "names an empty certificate table"},
  };
  for (const Refused& c : refused) {
    Bytes file = SignedImage(0x10B);
    c.edit(file);
    const TArchiveExtent extent = ExtentOf(file);
    EXPECT_LT(extent.Length, 0) << c.what;
    EXPECT_EQ(EndOf(file), extent.Length) << c.what;
    EXPECT_EQ(extent.Signature, c.state) << c.what;
    EXPECT_NE(extent.Problem.find(c.problem), std::string::npos) << c.what << ": " << extent.Problem;
  }
}

TEST(ArchiveEndTest, LeavesThePositionWhereItWas) {
  io::TMemoryStream stream(SignedImage(0x20B));
  ASSERT_EQ(stream.Seek(77, io::SeekOrigin::Begin), 77);
  EXPECT_EQ(ArchiveEnd(stream), 612);
  EXPECT_EQ(stream.Position(), 77);
}

using SignedArchiveTest = ArchiveTest;

TEST_F(SignedArchiveTest, ReadsAndExtractsTheArchiveInFrontOfACertificateTable) {
  const std::vector<SampleFile> files = {{"engine.scr", SampleData(60000, 21)},
                                         {"notes.txt", SampleData(900, 22)}};
  const std::string installer = BuildSample(dir_, files, MinimalPe(0x10B));
  Bytes bytes = ReadFile(installer);
  const auto archive_length = static_cast<std::int64_t>(bytes.size());
  // A certificate table whose last four bytes are zero: read as the archive's own end it
  // would give an entry count of 0.
  Bytes certificate(24, 0x5C);
  std::fill(certificate.end() - 4, certificate.end(), 0);
  SetSecurityDirectory(bytes, archive_length, 24);
  bytes.insert(bytes.end(), certificate.begin(), certificate.end());
  WriteFile(installer, bytes);

  ASSERT_TRUE(ReadEntryTable(installer));
  EXPECT_EQ(EntryCount, 2);
  fs::create_directories(dir_.path() / "dest");
  ASSERT_TRUE(ExtractAllEntries(installer, dir_ / "dest", nullptr));
  for (const SampleFile& f : files) EXPECT_EQ(ReadFile(dir_ / ("dest/" + f.name)), f.data) << f.name;

  // A whole payload appended behind the certificate table, outside what the signature
  // covers (built with the signed file as its stub, so its offsets are right): the
  // installer is refused whole, nothing is read from it.
  TempDir other;
  const std::string altered = BuildSample(other, {{"planted.exe", SampleData(5000, 23)}}, bytes);
  fs::copy_file(altered, installer, fs::copy_options::overwrite_existing);
  EXPECT_FALSE(ReadEntryTable(installer));
  EXPECT_EQ(TableStatus, TTableStatus::AlteredAfterSigning);
  EXPECT_NE(TableProblem.find("altered after it was signed"), std::string::npos) << TableProblem;
  fs::remove_all(dir_.path() / "dest");
  fs::create_directories(dir_.path() / "dest");
  EXPECT_FALSE(ExtractAllEntries(installer, dir_ / "dest", nullptr));
  EXPECT_TRUE(fs::is_empty(dir_.path() / "dest"));
}

[[maybe_unused]] int RunQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

TEST_F(SignedArchiveTest, SurvivesSigningWithOsslsigncode) {
#if !defined(LUMETRA_SIGNING_STUB)
  GTEST_SKIP() << "no x86_64-w64-mingw32-g++ at configure time, so no real PE stub to sign";
#elif !defined(LUMETRA_OSSLSIGNCODE) || !defined(LUMETRA_OPENSSL)
  GTEST_SKIP() << "osslsigncode or openssl not found at configure time";
#else
  const Bytes stub = ReadFile(LUMETRA_SIGNING_STUB);
  ASSERT_GT(stub.size(), 1024u);
  const std::vector<SampleFile> files = {{"engine.scr", SampleData(80000, 31)},
                                         {"odd.txt", SampleData(333, 32)}};
  const std::string installer = BuildSample(dir_, files, stub);
  const Bytes unsigned_bytes = ReadFile(installer);

  const std::string key = dir_ / "key.pem";
  const std::string cert = dir_ / "cert.pem";
  const std::string signed_path = dir_ / "signed.exe";
  ASSERT_EQ(RunQuietly(std::string(LUMETRA_OPENSSL) + " req -x509 -newkey rsa:2048 -nodes -days 2" +
                " -subj /CN=Lumetra-test -keyout " + key + " -out " + cert),
            0);
  ASSERT_EQ(RunQuietly(std::string(LUMETRA_OSSLSIGNCODE) + " sign -certs " + cert + " -key " + key +
                " -in " + installer + " -out " + signed_path),
            0);
  ASSERT_EQ(RunQuietly(std::string(LUMETRA_OSSLSIGNCODE) + " verify -CAfile " + cert + " -in " + signed_path), 0);

  const Bytes signed_bytes = ReadFile(signed_path);
  ASSERT_GT(signed_bytes.size(), unsigned_bytes.size());
  auto stream = io::TFileStream::OpenRead(signed_path);
  ASSERT_TRUE(stream);
  EXPECT_EQ(ArchiveEnd(*stream), static_cast<std::int64_t>(unsigned_bytes.size()))
      << "the signer inserted nothing between the count and its table";
  EXPECT_TRUE(std::equal(unsigned_bytes.begin() + static_cast<std::ptrdiff_t>(stub.size()),
                         unsigned_bytes.end(), signed_bytes.begin() + static_cast<std::ptrdiff_t>(stub.size())));

  ASSERT_TRUE(ReadEntryTable(signed_path));
  EXPECT_EQ(EntryCount, 2);
  fs::create_directories(dir_.path() / "dest");
  ASSERT_TRUE(ExtractAllEntries(signed_path, dir_ / "dest", nullptr));
  for (const SampleFile& f : files) EXPECT_EQ(ReadFile(dir_ / ("dest/" + f.name)), f.data) << f.name;

  // A payload appended behind the signature: the signer's own check fails, and so does ours.
  TempDir other;
  const std::string altered = BuildSample(other, {{"planted.exe", SampleData(5000, 33)}}, signed_bytes);
  EXPECT_NE(RunQuietly(std::string(LUMETRA_OSSLSIGNCODE) + " verify -CAfile " + cert + " -in " + altered), 0);
  EXPECT_FALSE(ReadEntryTable(altered));
  EXPECT_EQ(TableStatus, TTableStatus::AlteredAfterSigning);
#endif
}

}  // namespace
}  // namespace lumetra::ppacker::testing
