// Building installers: a stub executable followed by the payload archive (the entries'
// LZH streams back to back in entry order, the 428-byte records, the count). The same inputs
// always give a byte-identical installer.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumetra::ppacker {

// Raised when an installer cannot be built; the message names the file and the reason.
class EBuildError : public std::runtime_error {
 public:
  explicit EBuildError(const std::string& message) : std::runtime_error(message) {}
};

struct BuildInput {
  std::string SourcePath;  // path as the user gave it; stored as is, never made absolute
  std::string Name;        // name to install under; empty means BareFileName(SourcePath)
};

struct BuiltEntry {
  std::string Name;
  std::int64_t OriginalSize = 0;  // bytes of the file
  std::int64_t PackedSize = 0;    // EndPos - StartPos: the compressed stream, header included
};

// Called as the build goes: bytes of input read so far and the total to read.
using BuildProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// Writes StubPath, then the payload of Inputs (entry 0 first), to OutputPath (replaced;
// removed again on failure). Refuses more than 501 entries, names longer than 200 bytes or
// with characters outside the ANSI code page, names that are not bare file names, and two
// entries with the same name (compared case-insensitively, as Windows would).
// Throws EBuildError.
std::vector<BuiltEntry> BuildInstaller(const std::string& StubPath,
                                       const std::vector<BuildInput>& Inputs,
                                       const std::string& OutputPath,
                                       const BuildProgress& Progress = {});

}  // namespace lumetra::ppacker
