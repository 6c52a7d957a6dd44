// The author's icon and version information in a Windows program (a PE image, 32- or
// 64-bit): what Explorer, its Details tab and the elevation prompt show for the installer
// that `lmpack create` builds.
//
// SetProductResources rebuilds the program's whole resource tree: every resource it holds
// is kept (the manifest above all) except the version information, which is replaced, and,
// when an icon is given, the program's icon (its first icon group and the images only that
// group uses), which is replaced by the icon file's images. The new tree goes into the last
// section when that section is the resource section, else into a new section ".rsrc" after
// all others (the old resource bytes stay, unused). The headers follow: the resource data
// directory, the section table, SizeOfImage, SizeOfInitializedData and the checksum.
//
// Refused, the bytes left as they were: a file that is not a PE image or whose headers or
// resources are damaged, a signed file (a certificate table: sign after this change), a file
// with bytes after its image (an installer's payload: change the bare program), and a
// program whose headers have no room for one more section header.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::lmpack {

struct TProductResources {
  // The bytes of a .ico file; absent: the program keeps its icon.
  std::optional<std::vector<std::uint8_t>> Icon;
  // The version information's strings, UTF-8; an empty one is left out. FileVersion empty:
  // ProductVersion's text. The fixed version numbers (file and product) are
  // FixedVersion(ProductVersion).
  std::string ProductName;
  std::string FileDescription;
  std::string CompanyName;
  std::string ProductVersion;
  std::string FileVersion;
};

// The resources for an installer of the product `name`, `version`, `publisher`: ProductName
// the name, FileDescription "<name> Setup", CompanyName the publisher, ProductVersion and
// FileVersion the version.
TProductResources InstallerResources(std::string_view name, std::string_view version,
                                     std::string_view publisher,
                                     std::optional<std::vector<std::uint8_t>> icon = std::nullopt);

// The four numbers of a version text, from its leading digits: up to four decimal numbers
// separated by dots, the rest 0 ("2.1.3-beta" -> 2.1.3.0, "10" -> 10.0.0.0, "v2" -> 0.0.0.0).
// A number above 65535 ends the reading (it and the rest are 0).
std::array<std::uint16_t, 4> FixedVersion(std::string_view version);

// Why `ico` cannot be a program's icon (not a .ico file, no image, an image beyond its end
// or neither a bitmap nor a PNG), or nothing when it can: the check SetProductResources
// makes, for a caller that wants to refuse a bad icon before doing anything else.
std::optional<std::string> IconProblem(const std::vector<std::uint8_t>& ico);

// Writes `resources` into the program image `pe`. Returns why it cannot (pe unchanged), or
// nothing when done.
std::optional<std::string> SetProductResources(std::vector<std::uint8_t>& pe,
                                               const TProductResources& resources);

}  // namespace lumetra::lmpack
