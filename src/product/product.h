// The product an installer installs, as its author describes it: the name, version and
// publisher the end user sees, the identifier its registration is kept under, and the folder
// offered by default. `lmpack create` appends them to the setup program's bytes as a product
// block before the program is compressed as entry 0 (so the entry's checksum covers them and
// the installer itself never reads them); the setup program reads the block from the end of
// its own file. A setup program without a block is the default product, "Lumetra".
//
// The block (docs/formats/product.md), at the very end of the program file:
//
//   body    "Lumetra product 1\n", then one "key=value\n" line per detail (UTF-8)
//   length  4 bytes, little-endian: the body's length
//   magic   8 bytes "LMPRODCT"
//
// Keys: name, version, publisher, id, default-dir. Unknown keys are skipped (later versions may
// add some); a missing key keeps its default. Values hold no control characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::product {

inline constexpr char kBlockMagic[] = "LMPRODCT";        // 8 bytes, no terminator stored
inline constexpr std::size_t kFooterSize = 12;            // length + magic
inline constexpr std::size_t kMaxBodySize = 16 * 1024;    // a larger length is not a block
inline constexpr char kBodyHeader[] = "Lumetra product 1";
inline constexpr std::size_t kMaxIdLength = 64;
inline constexpr std::size_t kMaxTextLength = 255;        // name, version, publisher
inline constexpr char kProgramFilesPlaceholder[] = "{ProgramFiles}";

// The version of this build of the project ("0.1.0").
const char* ProjectVersion();

struct TProductDetails {
  std::string Name = "Lumetra";
  std::string Version = ProjectVersion();
  std::string Publisher = "Lumetra";
  std::string Id = "Lumetra";
  std::string DefaultDir = "{ProgramFiles}\\Lumetra";

  bool operator==(const TProductDetails&) const = default;
};

// ---- Checks -----------------------------------------------------------------------------------

// The identifier derived from a name: its ASCII letters, digits, '.', '-' and '_', in order,
// cut to kMaxIdLength characters. Empty when the name holds none of them.
std::string DeriveId(std::string_view name);

// Why `id` cannot identify a product, or empty when it can: 1..kMaxIdLength characters, each an
// ASCII letter, digit, '.', '-' or '_', and not only dots. Two ids name the same product when
// they are equal ignoring ASCII case (registry keys ignore case).
std::string IdProblem(std::string_view id);
bool SameId(std::string_view a, std::string_view b);

// Why `text` cannot be a name, version or publisher, or empty when it can: not empty (a
// version may be), valid UTF-8, no control characters, at most kMaxTextLength bytes.
std::string TextProblem(std::string_view what, std::string_view text, bool may_be_empty);

// The folder offered when the author names none: "{ProgramFiles}\<name>", the name without the
// characters a folder name cannot hold (< > : " / \ | ? * and control characters) and without
// trailing dots and blanks; the id when nothing is left.
std::string DefaultDirFor(std::string_view name, std::string_view id);

// Why `dir` cannot be the default folder, or empty when it can: "{ProgramFiles}" (any case)
// alone or followed by "\..." , or a complete path ("C:\..." or "\\server\share\..."); valid
// UTF-8 without control characters or < > " | ? *, no "." or ".." component, '/' taken as '\'.
std::string DefaultDirProblem(std::string_view dir);

// `dir` with a leading "{ProgramFiles}" (any case) replaced by `program_files` (by
// "C:\Program Files" when that is empty), '/' turned into '\'.
std::string ExpandDefaultDir(std::string_view dir, std::string_view program_files);

// The setup program's name in the system folder and in the installation folder for a product
// with this id: "<id>-setup.exe". Distinct ids that are not SameId give distinct names.
std::string SetupProgramName(std::string_view id);

// ---- The block --------------------------------------------------------------------------------

// The block for `details`, to append to the setup program. REQUIRES: details that pass the
// checks above (the block refuses nothing; `lmpack create` checks first).
std::vector<std::uint8_t> EncodeBlock(const TProductDetails& details);

enum class TBlockStatus {
  Absent,   // the bytes do not end in a block: the default product
  Found,
  Damaged,  // they end in the magic, but the length or the body is not a block's
};

struct TBlockRead {
  TBlockStatus Status = TBlockStatus::Absent;
  TProductDetails Details;          // Found: the details; otherwise the defaults
  std::size_t BlockSize = 0;        // Found: the bytes the block takes at the end
  std::string Problem;              // Damaged: why
};

// Reads the block at the end of `file` (a setup program's bytes, or just their last
// kFooterSize + kMaxBodySize bytes).
TBlockRead ReadBlock(std::span<const std::uint8_t> file);

}  // namespace lumetra::product
