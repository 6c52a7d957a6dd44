// The author's icon (create --icon FILE.ico): a Windows icon file read and checked whole,
// its images kept for the resource writer that puts them into the installer program
// (one icon resource per image, and the group that lists them).
//
// An icon file: a 6-byte header (reserved 0, type 1, the image count, each 16-bit
// little-endian), then one 16-byte directory entry per image (width, height, colour count,
// reserved, planes, bits per pixel, the image's size and its offset in the file, the last
// two 32-bit), then the images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumetra::lmpack {

// Icon files larger than this are refused (a full set of images up to 256 x 256 in every
// depth stays far below it).
inline constexpr std::int64_t kMaxIconFileSize = 4 * 1024 * 1024;

struct IconImage {
  std::uint8_t Width = 0;   // 0 means 256
  std::uint8_t Height = 0;  // 0 means 256
  std::uint8_t ColorCount = 0;
  std::uint16_t Planes = 0;
  std::uint16_t BitCount = 0;
  std::vector<std::uint8_t> Bytes;  // the image (a device-independent bitmap or a PNG)
};

struct IconFile {
  std::string Path;
  std::vector<IconImage> Images;    // in the file's order, at least one
  std::vector<std::uint8_t> Bytes;  // the whole file, as the resource writer takes it
};

// Reads and checks the icon file at path: the header is an icon's (0, 1, a count of 1 or
// more), every directory entry lies inside the file and names a non-empty image that
// lies inside the file behind the directory. Throws std::runtime_error with the reason
// (the caller names the file and the option).
IconFile ReadIconFile(const std::string& path);

// The same on bytes already read; path names them in the result.
IconFile ParseIconFile(const std::vector<std::uint8_t>& bytes, const std::string& path);

}  // namespace lumetra::lmpack
