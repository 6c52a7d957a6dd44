/*
 * Reads and validates a Windows icon file. ReadIconFile checks that the path names a regular file
 * no larger than kMaxIconFileSize, reads it whole, and passes the bytes to ParseIconFile.
 * ParseIconFile checks the header and the directory, checks each entry's bounds, and copies every
 * image into its own IconImage. Each failure throws std::runtime_error with a readable reason.
 * Le16 and Le32 do no bounds checks of their own, so every read happens only after a size test has
 * covered it.
 */
#include "icon.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "files.h"

namespace lumetra::lmpack {

namespace {

constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kEntrySize = 16;

std::uint16_t Le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

IconFile ParseIconFile(const std::vector<std::uint8_t>& bytes, const std::string& path) {
  if (bytes.size() < kHeaderSize)
    throw std::runtime_error("not an icon file (shorter than its 6-byte header)");
  if (Le16(bytes, 0) != 0 || Le16(bytes, 2) != 1) {
    throw std::runtime_error("not an icon file (its header does not begin 00 00 01 00)");
  }
  const std::size_t count = Le16(bytes, 4);
  if (count == 0) throw std::runtime_error("the icon file holds no image");
  // Example: a count of 3 ends the directory at 6 + 16 * 3 = 54. The count is read from 16 bits,
  // so this sum cannot overflow.
  const std::size_t directory_end = kHeaderSize + kEntrySize * count;
  if (directory_end > bytes.size()) {
    throw std::runtime_error("the icon file is cut short: its directory of " +
                             std::to_string(count) + " images runs past its end");
  }
  IconFile icon;
  icon.Path = path;
  // The result keeps a copy of the whole file, and separately a copy of each image's bytes.
  icon.Bytes = bytes;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kHeaderSize + kEntrySize * i;
    // Size and offset are widened to 64 bits so that offset + size cannot wrap, even when both are
    // near 2^32.
    const std::uint64_t size = Le32(bytes, at + 8);
    const std::uint64_t offset = Le32(bytes, at + 12);
    const std::string which = "image " + std::to_string(i + 1) + " of " + std::to_string(count);
    if (size == 0) throw std::runtime_error("the icon file's " + which + " is empty");
    // An image must begin at or after the end of the directory and must end within the file.
    // Example: with a 54-byte directory, offset 54 and size 100 need at least 154 bytes.
    if (offset < directory_end || offset + size > bytes.size()) {
      throw std::runtime_error("the icon file's " + which + " (" + std::to_string(size) +
                               " bytes at offset " + std::to_string(offset) +
                               ") lies outside the file's images");
    }
    IconImage image;
    image.Width = bytes[at];
    image.Height = bytes[at + 1];
    image.ColorCount = bytes[at + 2];
    image.Planes = Le16(bytes, at + 4);
    image.BitCount = Le16(bytes, at + 6);
    image.Bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                       bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
    icon.Images.push_back(std::move(image));
  }
  return icon;
}

IconFile ReadIconFile(const std::string& path) {
  const FileKind kind = KindOf(path);
  if (kind == FileKind::Missing) throw std::runtime_error("No such file or directory");
  if (kind != FileKind::Regular) throw std::runtime_error("not a regular file");
  const std::int64_t size = FileSize(path);
  // The size is checked before reading, so an oversized file is refused without being loaded.
  if (size > kMaxIconFileSize) {
    throw std::runtime_error("the icon file is larger than " + std::to_string(kMaxIconFileSize) +
                             " bytes");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open file: " + LastErrorText());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read file: " + LastErrorText());
  return ParseIconFile(bytes, path);
}

}  // namespace lumetra::lmpack
