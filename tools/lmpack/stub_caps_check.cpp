// create's check of the stub's capability mark (stub_caps_check.h).
#include "stub_caps_check.h"

#include <cstdio>
#include <memory>

#include "io/streams.h"
#include "ppackerunit/ppackerunit.h"
#include "ppackerunit/stub_caps.h"

namespace lumetra::lmpack {

namespace {

// Masked to the low byte with two uppercase digits: 1 -> "0x01", 0x1FF -> "0xFF".
std::string Hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
  return text;
}

// How the stub introduces itself: "it", or why it reads no more than an older program.
std::string It(const ppacker::TStubCaps& caps) {
  return caps.Marked ? "it" : "it carries no capability mark (an older installer program) and";
}

// "it reads LZRW1/KH, LZH".
std::string Reads(const ppacker::TStubCaps& caps) {
  return It(caps) + " reads " + ppacker::StubMethodNames(caps);
}

// The --method names of the table's methods the stub reads: "fast or good".
std::string OptionNamesRead(const ppacker::TStubCaps& caps) {
  std::string names;
  // The order follows lzrw1::Methods(); one method gives its name alone, none gives an empty
  // string.
  for (const lzrw1::TMethod* method : lzrw1::Methods()) {
    if (!caps.ReadsMethod(method->Id)) continue;
    if (!names.empty()) names += " or ";
    names += method->OptionName;
  }
  return names;
}

}  // namespace

const lzrw1::TMethod& SetupProgramMethod(const lzrw1::TMethod* method) {
  // A method whose Mode is Auto is used as it stands; null or any other method gives the table's
  // Good method.
  if (method != nullptr && method->Mode == lzrw1::TCompressMode::Auto) return *method;
  return lzrw1::MethodForMode(lzrw1::TCompressMode::Good);
}

std::optional<std::string> StubRefusal(const std::string& path, const lzrw1::TMethod* method,
                                       bool has_files, bool checksums, bool solid,
                                       std::vector<std::int32_t>& methods_read) {
  methods_read.clear();
  const std::unique_ptr<io::TFileStream> file = io::TFileStream::OpenRead(path);
  // A stub that cannot be opened passes, with methods_read left empty.
  if (!file) return std::nullopt;
  ppacker::TStubCaps caps;
  try {
    // The mark is read from the whole file, up to its size.
    caps = ppacker::ReadStubCaps(*file, file->Size());
  } catch (const ppacker::EStubCapsError& e) {
    return std::string("cannot tell which methods this installer program reads: ") + e.what() +
           "; give an installer.exe of a Lumetra build as --stub";
  }
  methods_read = caps.Methods;
  const std::string others = OptionNamesRead(caps);
  const lzrw1::TMethod& setup = SetupProgramMethod(method);
  // The chosen method must be readable when there are file entries, or when it is also the setup
  // program's method; with no files and a method that is not Auto, only the setup check below
  // applies.
  if (method != nullptr && (has_files || &setup == method) && !caps.ReadsMethod(method->Id)) {
    return Reads(caps) + "; it cannot install entries packed with " + method->Name + " (--method " +
           method->OptionName + "): give a newer --stub, or --method " + others;
  }
  // --method auto chooses among methods_read only (ppacker::BuildInput::AutoChoices).
  if (!caps.ReadsMethod(setup.Id)) {
    return Reads(caps) + "; it cannot install the setup program, which is packed with " + setup.Name +
           ": give another --stub";
  }
  // The solid flag counts only when there are files; checksums alone request kEntryHasTrailer.
  const unsigned flags = (checksums ? ppacker::kEntryHasTrailer : 0u) |
                        (solid && has_files ? ppacker::kEntrySolidMember : 0u);
  // The requested flags the stub's Flags lack: requesting the trailer from a stub whose Flags are
  // 0 leaves kEntryHasTrailer.
  if (const unsigned unknown = flags & ~static_cast<unsigned>(caps.Flags); unknown != 0) {
    std::string what;
    std::string instead;
    if ((unknown & ppacker::kEntryHasTrailer) != 0) {
      what = "a checksum trailer";
      instead = ", or --no-checksum";
    }
    if ((unknown & ppacker::kEntrySolidMember) != 0) {
      what += std::string(what.empty() ? "" : ", ") + "a member of a solid block";
      // With both flags unknown the advice reads ", or --no-checksum and leave out --solid".
      instead += std::string(instead.empty() ? ", or " : " and ") + "leave out --solid";
    }
    return It(caps) + " reads no entries with record flags " + Hex2(unknown) + " (" + what +
           "): give a newer --stub" + instead;
  }
  return std::nullopt;
}

std::string StubCapsText(io::TStream& installer, std::int64_t length) {
  // A malformed mark gives its error text in place of the description, so listing never fails on
  // it.
  try {
    const ppacker::TStubCaps caps = ppacker::ReadStubCaps(installer, length);
    return "reads " + ppacker::StubMethodNames(caps) + "; record flags " + Hex2(caps.Flags) +
           (caps.Marked ? " (its capability mark)" : " (no capability mark: an older installer program)");
  } catch (const ppacker::EStubCapsError& e) {
    return e.what();
  }
}

}  // namespace lumetra::lmpack
