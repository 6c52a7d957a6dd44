// The resource writer: reads a PE image's headers and its resource tree, changes the tree in
// memory, lays it out again and puts it at the end of the image (see pe_resources.h).
#include "pe_resources.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "byteorder/byteorder.h"

namespace lumetra::lmpack {
namespace {

using byteorder::LoadLe16;
using byteorder::LoadLe32;
using byteorder::StoreLe16;
using byteorder::StoreLe32;

// Why a file is refused; caught in SetProductResources, which returns the message.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Refuse(const std::string& why) { throw Refusal(why); }

// ---- Headers --------------------------------------------------------------------------------

constexpr std::size_t kDosHeaderSize = 64;
constexpr std::size_t kLfanewOffset = 0x3C;
constexpr std::size_t kCoffHeaderSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kMaxSections = 96;  // the most the Windows loader accepts
constexpr std::uint16_t kMagicPe32 = 0x10B;
constexpr std::uint16_t kMagicPe32Plus = 0x20B;
constexpr std::uint32_t kResourceDirectory = 2;
constexpr std::uint32_t kSecurityDirectory = 4;
constexpr std::uint32_t kResourceSectionFlags = 0x40000040;  // initialized data, readable

// Offsets in the COFF header (from its start) and in the optional header.
constexpr std::size_t kNumberOfSections = 2;
constexpr std::size_t kPointerToSymbolTable = 8;
constexpr std::size_t kNumberOfSymbols = 12;
constexpr std::size_t kSizeOfOptionalHeader = 16;
constexpr std::size_t kSizeOfInitializedData = 8;
constexpr std::size_t kSectionAlignment = 32;
constexpr std::size_t kFileAlignment = 36;
constexpr std::size_t kSizeOfImage = 56;
constexpr std::size_t kSizeOfHeaders = 60;
constexpr std::size_t kCheckSum = 64;

struct Section {
  std::size_t header = 0;  // file offset of its header
  std::uint32_t virtual_size = 0;
  std::uint32_t virtual_address = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_pointer = 0;

  std::uint64_t VirtualEnd() const { return std::uint64_t{virtual_address} + std::max(virtual_size, raw_size); }
};

struct Headers {
  std::size_t coff = 0;      // the COFF header, after "PE\0\0"
  std::size_t optional = 0;  // the optional header
  std::size_t directories = 0;
  std::uint32_t directory_count = 0;
  std::uint32_t section_alignment = 0;
  std::uint32_t file_alignment = 0;
  std::uint32_t headers_size = 0;
  std::size_t section_table = 0;
  std::vector<Section> sections;
  std::uint64_t image_end = 0;  // headers, sections' raw data, symbol table
};

bool PowerOfTwo(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

std::uint64_t AlignUp(std::uint64_t value, std::uint32_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

Headers ReadHeaders(const std::vector<std::uint8_t>& pe) {
  const std::size_t size = pe.size();
  if (size < kDosHeaderSize || pe[0] != 'M' || pe[1] != 'Z') Refuse("it is not a Windows program (no MZ header)");
  const std::size_t signature = LoadLe32(pe.data() + kLfanewOffset);
  if (signature > size || size - signature < 4 + kCoffHeaderSize || std::memcmp(pe.data() + signature, "PE\0\0", 4) != 0) {
    Refuse("it is not a PE program (no PE header where its MZ header points)");
  }
  Headers h;
  h.coff = signature + 4;
  h.optional = h.coff + kCoffHeaderSize;
  const std::size_t optional_size = LoadLe16(pe.data() + h.coff + kSizeOfOptionalHeader);
  if (optional_size < 2 || size - h.optional < optional_size) Refuse("its PE header is cut short");
  std::size_t count_offset = 0;
  switch (LoadLe16(pe.data() + h.optional)) {
    case kMagicPe32: count_offset = 92; break;
    case kMagicPe32Plus: count_offset = 108; break;
    default: Refuse("it is not a PE32 or PE32+ program (unknown optional header)");
  }
  if (optional_size < count_offset + 4) Refuse("its optional header is too short");
  h.directories = h.optional + count_offset + 4;
  h.directory_count = LoadLe32(pe.data() + h.optional + count_offset);
  const std::size_t directory_room = (optional_size - count_offset - 4) / 8;
  if (h.directory_count > directory_room) Refuse("its optional header holds fewer data directories than it says");
  if (h.directory_count <= kResourceDirectory) Refuse("its optional header has no resource directory entry");
  h.section_alignment = LoadLe32(pe.data() + h.optional + kSectionAlignment);
  h.file_alignment = LoadLe32(pe.data() + h.optional + kFileAlignment);
  h.headers_size = LoadLe32(pe.data() + h.optional + kSizeOfHeaders);
  if (!PowerOfTwo(h.file_alignment) || !PowerOfTwo(h.section_alignment) || h.section_alignment < h.file_alignment) {
    Refuse("its section and file alignments are not valid");
  }

  const std::size_t count = LoadLe16(pe.data() + h.coff + kNumberOfSections);
  h.section_table = h.optional + optional_size;
  if (count > kMaxSections || (size - h.section_table) / kSectionHeaderSize < count ||
      h.section_table + kSectionHeaderSize * count > h.headers_size) {
    Refuse("its section table is damaged");
  }
  h.image_end = h.headers_size;
  // The sections follow the headers and one another in memory, in the order of the table,
  // each taking at least one byte: the last in the table is the last in the image.
  std::uint64_t free_address = h.headers_size;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* s = pe.data() + h.section_table + kSectionHeaderSize * i;
    Section section{h.section_table + kSectionHeaderSize * i, LoadLe32(s + 8), LoadLe32(s + 12), LoadLe32(s + 16),
                    LoadLe32(s + 20)};
    if (section.virtual_address < free_address) Refuse("its sections overlap or are not in address order");
    free_address = std::max<std::uint64_t>(section.VirtualEnd(), std::uint64_t{section.virtual_address} + 1);
    if (section.raw_size != 0) {
      if (std::uint64_t{section.raw_pointer} + section.raw_size > size) Refuse("a section's data lies beyond the end of the file");
      h.image_end = std::max<std::uint64_t>(h.image_end, std::uint64_t{section.raw_pointer} + section.raw_size);
    }
    h.sections.push_back(section);
  }
  // A COFF symbol table (left in an unstripped program) lies behind the sections' data,
  // where the new resource section goes: the programs an installer is built from are
  // stripped.
  if (LoadLe32(pe.data() + h.coff + kPointerToSymbolTable) != 0 || LoadLe32(pe.data() + h.coff + kNumberOfSymbols) != 0) {
    Refuse("it carries a symbol table (an unstripped program): strip it first");
  }
  if (h.image_end > size) Refuse("the file is cut short: its headers describe " + std::to_string(h.image_end) + " bytes");

  if (h.directory_count > kSecurityDirectory) {
    const std::uint8_t* security = pe.data() + h.directories + 8 * kSecurityDirectory;
    if (LoadLe32(security) != 0 || LoadLe32(security + 4) != 0) {
      Refuse("it is signed (it carries a certificate table): change its resources first, then sign it");
    }
  }
  if (h.image_end < size) {
    Refuse(std::to_string(size - h.image_end) +
           " bytes follow its program image (an installer's payload or other appended data): "
           "change the resources of the bare program");
  }
  return h;
}

// The file offset of `size` bytes at `rva`, when one section's raw data holds them all.
std::optional<std::size_t> FileOffset(const Headers& h, std::uint64_t rva, std::uint64_t size) {
  for (const Section& s : h.sections) {
    if (rva >= s.virtual_address && rva + size <= std::uint64_t{s.virtual_address} + s.raw_size &&
        rva + size <= s.VirtualEnd()) {
      return static_cast<std::size_t>(rva - s.virtual_address + s.raw_pointer);
    }
  }
  return std::nullopt;
}

// ---- The resource tree ----------------------------------------------------------------------

constexpr std::uint16_t kRtIcon = 3;
constexpr std::uint16_t kRtGroupIcon = 14;
constexpr std::uint16_t kRtVersion = 16;
constexpr std::uint16_t kLanguageUsEnglish = 0x0409;
constexpr std::size_t kMaxResourceEntries = 65536;  // in the whole tree: more is not a program's
constexpr std::uint64_t kMaxResourceBytes = 256u << 20;

// A type, name or language: a number, or a name (kept exactly as stored).
struct Key {
  bool named = false;
  std::uint16_t id = 0;
  std::u16string name;

  static Key Id(std::uint16_t id) { return Key{false, id, {}}; }
  // Names come first, in the order of their code units; then numbers, in ascending order.
  bool operator<(const Key& other) const {
    if (named != other.named) return named;
    return named ? name < other.name : id < other.id;
  }
};

struct Leaf {
  std::vector<std::uint8_t> data;
  std::uint32_t code_page = 0;
};

using Languages = std::map<Key, Leaf>;
using Names = std::map<Key, Languages>;
using Tree = std::map<Key, Names>;

class TreeReader {
 public:
  TreeReader(const std::vector<std::uint8_t>& pe, const Headers& h, std::uint32_t rva, std::uint32_t size)
      : pe_(pe), h_(h), size_(size) {
    const auto at = FileOffset(h, rva, size);
    if (!at) Refuse("its resource directory lies outside its sections");
    base_ = *at;
  }

  // The three levels: type, name, language; then the data.
  Tree Read() {
    Tree tree;
    for (auto& [type, names_at] : Directory(0, false)) {
      Names& names = tree[type];
      for (auto& [name, languages_at] : Directory(names_at, false)) {
        Languages& languages = names[name];
        for (auto& [language, leaf_at] : Directory(languages_at, true)) languages[language] = ReadLeaf(leaf_at);
      }
    }
    return tree;
  }

 private:
  // The entries of the directory at `offset` (from the tree's start): each key and the offset
  // it points to, a data entry on the last level (`leaves`), a directory on the others.
  std::vector<std::pair<Key, std::uint32_t>> Directory(std::uint32_t offset, bool leaves) {
    Need(offset, 16);
    const std::uint8_t* d = pe_.data() + base_ + offset;
    const std::size_t count = std::size_t{LoadLe16(d + 12)} + LoadLe16(d + 14);
    entries_ += count;
    if (entries_ > kMaxResourceEntries) Refuse("its resource directory is damaged (too many entries)");
    Need(std::uint64_t{offset} + 16, 8 * count);
    std::vector<std::pair<Key, std::uint32_t>> entries;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = d + 16 + 8 * i;
      const std::uint32_t name = LoadLe32(e);
      const std::uint32_t target = LoadLe32(e + 4);
      if (((target & 0x80000000u) == 0) != leaves) {
        Refuse("its resource directory is damaged (not three levels: type, name, language)");
      }
      Key key;
      if (name & 0x80000000u) {
        key.named = true;
        const std::uint32_t at = name & 0x7FFFFFFFu;
        Need(at, 2);
        const std::size_t length = LoadLe16(pe_.data() + base_ + at);
        Need(std::uint64_t{at} + 2, 2 * length);
        for (std::size_t c = 0; c < length; ++c) {
          key.name.push_back(static_cast<char16_t>(LoadLe16(pe_.data() + base_ + at + 2 + 2 * c)));
        }
      } else {
        if (name > 0xFFFF) Refuse("its resource directory is damaged (an identifier above 65535)");
        key.id = static_cast<std::uint16_t>(name);
      }
      entries.emplace_back(std::move(key), target & 0x7FFFFFFFu);
    }
    return entries;
  }

  Leaf ReadLeaf(std::uint32_t offset) {
    Need(offset, 16);
    const std::uint8_t* e = pe_.data() + base_ + offset;
    const std::uint32_t rva = LoadLe32(e);
    const std::uint32_t size = LoadLe32(e + 4);
    const auto at = FileOffset(h_, rva, size);
    if (!at) Refuse("a resource's data lies outside the program's sections");
    // Entries may share their data; copied apart, they must still fit a section.
    data_bytes_ += size;
    if (data_bytes_ > kMaxResourceBytes) Refuse("its resources are too large (more than 256 MB)");
    Leaf leaf;
    leaf.data.assign(pe_.begin() + static_cast<std::ptrdiff_t>(*at),
                     pe_.begin() + static_cast<std::ptrdiff_t>(*at + size));
    leaf.code_page = LoadLe32(e + 8);
    return leaf;
  }

  void Need(std::uint64_t offset, std::uint64_t count) const {
    if (offset + count > size_) Refuse("its resource directory is damaged (an entry beyond its end)");
  }

  const std::vector<std::uint8_t>& pe_;
  const Headers& h_;
  std::uint32_t size_;
  std::size_t base_ = 0;
  std::size_t entries_ = 0;
  std::uint64_t data_bytes_ = 0;
};

// ---- Text -----------------------------------------------------------------------------------

// `text` (UTF-8) as UTF-16; refused when it is not valid UTF-8.
std::u16string Utf16(std::string_view what, std::string_view text) {
  const auto refuse = [&] { Refuse(std::string(what) + " is not valid UTF-8"); };
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    std::size_t length = 0;
    char32_t c = 0;
    if (byte < 0x80) {
      length = 1;
      c = byte;
    } else if ((byte & 0xE0) == 0xC0) {
      length = 2;
      c = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
      c = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
      c = byte & 0x07;
    } else {
      refuse();
    }
    if (text.size() - i < length) refuse();
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) refuse();
      c = c << 6 | (next & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) refuse();
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += length;
  }
  return out;
}

// ---- Version information --------------------------------------------------------------------

void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  Put16(out, static_cast<std::uint16_t>(value));
  Put16(out, static_cast<std::uint16_t>(value >> 16));
}

void PutText(std::vector<std::uint8_t>& out, const std::u16string& text) {
  for (char16_t c : text) Put16(out, static_cast<std::uint16_t>(c));
  Put16(out, 0);
}

void Pad(std::vector<std::uint8_t>& out, std::size_t alignment) {
  while (out.size() % alignment != 0) out.push_back(0);
}

// One node of the version information: its length, the length of its value (in bytes, or in
// characters for text), its type (1 text, 0 binary), its key, its value and its children,
// each starting on a 4-byte boundary. The length covers the node up to its last byte.
std::vector<std::uint8_t> VersionNode(const std::u16string& key, const std::vector<std::uint8_t>& value,
                                      std::uint16_t value_length, std::uint16_t type,
                                      const std::vector<std::vector<std::uint8_t>>& children) {
  std::vector<std::uint8_t> out;
  Put16(out, 0);
  Put16(out, value_length);
  Put16(out, type);
  PutText(out, key);
  Pad(out, 4);
  out.insert(out.end(), value.begin(), value.end());
  for (const auto& child : children) {
    Pad(out, 4);
    out.insert(out.end(), child.begin(), child.end());
  }
  if (out.size() > 0xFFFF) Refuse("the version information is too long");
  StoreLe16(out.data(), static_cast<std::uint16_t>(out.size()));
  return out;
}

std::vector<std::uint8_t> VersionInfo(const TProductResources& r) {
  const auto version = FixedVersion(r.ProductVersion);
  const std::uint32_t ms = std::uint32_t{version[0]} << 16 | version[1];
  const std::uint32_t ls = std::uint32_t{version[2]} << 16 | version[3];
  std::vector<std::uint8_t> fixed;
  for (std::uint32_t field : {0xFEEF04BDu,  // signature
                              0x00010000u,  // structure version 1.0
                              ms, ls,       // file version
                              ms, ls,       // product version
                              0x3Fu,        // flags mask
                              0u,           // flags
                              0x00040004u,  // Windows NT, 32-bit API
                              1u,           // an application
                              0u, 0u, 0u}) {
    Put32(fixed, field);
  }

  const std::pair<const char*, const std::string*> strings[] = {
      {"CompanyName", &r.CompanyName},
      {"FileDescription", &r.FileDescription},
      {"FileVersion", r.FileVersion.empty() ? &r.ProductVersion : &r.FileVersion},
      {"ProductName", &r.ProductName},
      {"ProductVersion", &r.ProductVersion},
  };
  std::vector<std::vector<std::uint8_t>> values;
  for (const auto& [key, text] : strings) {
    if (text->empty()) continue;
    const std::u16string value = Utf16(key, *text);
    std::vector<std::uint8_t> bytes;
    PutText(bytes, value);
    const std::u16string wide_key(key, key + std::strlen(key));
    values.push_back(VersionNode(wide_key, bytes, static_cast<std::uint16_t>(value.size() + 1), 1, {}));
  }
  const auto table = VersionNode(u"040904B0", {}, 0, 1, values);  // US English, UTF-16
  const auto string_info = VersionNode(u"StringFileInfo", {}, 0, 1, {table});
  std::vector<std::uint8_t> translation;
  Put16(translation, kLanguageUsEnglish);
  Put16(translation, 1200);
  const auto var = VersionNode(u"Translation", translation, 4, 0, {});
  const auto var_info = VersionNode(u"VarFileInfo", {}, 0, 1, {var});
  return VersionNode(u"VS_VERSION_INFO", fixed, static_cast<std::uint16_t>(fixed.size()), 0,
                     {string_info, var_info});
}

// ---- Icons ----------------------------------------------------------------------------------

struct IconImage {
  std::uint8_t width = 0;  // 0 means 256
  std::uint8_t height = 0;
  std::uint8_t colors = 0;
  std::uint16_t planes = 0;
  std::uint16_t bit_count = 0;
  std::vector<std::uint8_t> data;
};

constexpr std::size_t kMaxIconImages = 256;

// The images of a .ico file.
std::vector<IconImage> ReadIcon(const std::vector<std::uint8_t>& ico) {
  if (ico.size() < 6 || LoadLe16(ico.data()) != 0 || LoadLe16(ico.data() + 2) != 1) {
    Refuse("the icon is not a .ico file (no icon header)");
  }
  const std::size_t count = LoadLe16(ico.data() + 4);
  if (count == 0) Refuse("the icon file holds no image");
  if (count > kMaxIconImages) Refuse("the icon file holds more than " + std::to_string(kMaxIconImages) + " images");
  if (ico.size() < 6 + 16 * count) Refuse("the icon file is cut short (its list of images)");
  std::vector<IconImage> images;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = ico.data() + 6 + 16 * i;
    const std::uint64_t size = LoadLe32(e + 8);
    const std::uint64_t offset = LoadLe32(e + 12);
    const std::string which = "the icon file's image " + std::to_string(i + 1);
    if (size == 0 || offset + size > ico.size()) Refuse(which + " lies beyond the end of the file");
    IconImage image{e[0], e[1], e[2], LoadLe16(e + 4), LoadLe16(e + 6),
                    std::vector<std::uint8_t>(ico.begin() + static_cast<std::ptrdiff_t>(offset),
                                              ico.begin() + static_cast<std::ptrdiff_t>(offset + size))};
    static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size >= sizeof kPng && std::equal(std::begin(kPng), std::end(kPng), image.data.begin())) {
      if (image.bit_count == 0) image.bit_count = 32;
    } else if (size >= 40 && LoadLe32(image.data.data()) >= 40 && LoadLe32(image.data.data()) <= size) {
      // A bitmap: the list may leave the plane and bit counts 0; the bitmap has them.
      if (image.planes == 0) image.planes = LoadLe16(image.data.data() + 12);
      if (image.bit_count == 0) image.bit_count = LoadLe16(image.data.data() + 14);
    } else {
      Refuse(which + " is neither a bitmap nor a PNG image");
    }
    if (image.planes == 0) image.planes = 1;
    images.push_back(std::move(image));
  }
  return images;
}

// The icon numbers a group names (the last two bytes of each of its 14-byte entries).
std::vector<std::uint16_t> GroupMembers(const std::vector<std::uint8_t>& group) {
  std::vector<std::uint16_t> ids;
  if (group.size() < 6) return ids;
  const std::size_t count = std::min<std::size_t>(LoadLe16(group.data() + 4), (group.size() - 6) / 14);
  for (std::size_t i = 0; i < count; ++i) ids.push_back(LoadLe16(group.data() + 6 + 14 * i + 12));
  return ids;
}

// Replaces the program's icon (its first group, in directory order) with `images`, or adds
// it as group 1. The icon images of the old group go, unless another group names them too.
void ReplaceIcon(Tree& tree, const std::vector<IconImage>& images) {
  Names& groups = tree[Key::Id(kRtGroupIcon)];
  Names& icons = tree[Key::Id(kRtIcon)];
  Key group_key = Key::Id(1);
  Key language = Key::Id(kLanguageUsEnglish);
  std::set<std::uint16_t> old_members;
  if (!groups.empty()) {
    group_key = groups.begin()->first;
    const Languages& old = groups.begin()->second;
    if (!old.empty()) language = old.begin()->first;
    for (const auto& [lang, leaf] : old) {
      for (std::uint16_t id : GroupMembers(leaf.data)) old_members.insert(id);
    }
    groups.erase(groups.begin());
  }
  std::set<std::uint16_t> kept_members;
  for (const auto& [name, languages] : groups) {
    for (const auto& [lang, leaf] : languages) {
      for (std::uint16_t id : GroupMembers(leaf.data)) kept_members.insert(id);
    }
  }
  for (std::uint16_t id : old_members) {
    if (!kept_members.count(id)) icons.erase(Key::Id(id));
  }

  std::vector<std::uint8_t> group;
  Put16(group, 0);
  Put16(group, 1);
  Put16(group, static_cast<std::uint16_t>(images.size()));
  std::uint32_t next = 1;
  for (const IconImage& image : images) {
    while (next <= 0xFFFF && icons.count(Key::Id(static_cast<std::uint16_t>(next)))) ++next;
    if (next > 0xFFFF) Refuse("the program holds too many icon images");
    const auto id = static_cast<std::uint16_t>(next++);
    icons[Key::Id(id)][language] = Leaf{image.data, 0};
    group.push_back(image.width);
    group.push_back(image.height);
    group.push_back(image.colors);
    group.push_back(0);
    Put16(group, image.planes);
    Put16(group, image.bit_count);
    Put32(group, static_cast<std::uint32_t>(image.data.size()));
    Put16(group, id);
  }
  groups[group_key][language] = Leaf{std::move(group), 0};
}

// Replaces every version resource with one (number 1) built from `r`, in the language of
// the first one the program had (US English when it had none).
void ReplaceVersion(Tree& tree, const TProductResources& r) {
  Key language = Key::Id(kLanguageUsEnglish);
  const auto old = tree.find(Key::Id(kRtVersion));
  if (old != tree.end()) {
    if (!old->second.empty() && !old->second.begin()->second.empty()) {
      language = old->second.begin()->second.begin()->first;
    }
    tree.erase(old);
  }
  tree[Key::Id(kRtVersion)][Key::Id(1)][language] = Leaf{VersionInfo(r), 0};
}

// ---- Layout ---------------------------------------------------------------------------------

// A directory's header: how many of its entries are named and how many numbered.
template <typename Map>
void DirectoryHeader(std::vector<std::uint8_t>& out, std::size_t at, const Map& entries) {
  const auto named = std::count_if(entries.begin(), entries.end(), [](const auto& item) { return item.first.named; });
  if (entries.size() > 0xFFFF) Refuse("the program holds too many resources");
  StoreLe16(out.data() + at + 12, static_cast<std::uint16_t>(named));
  StoreLe16(out.data() + at + 14, static_cast<std::uint16_t>(entries.size() - static_cast<std::size_t>(named)));
}

// The tree as a resource section placed at `rva`: every directory first (the root, the
// types', the names', in that order), then the data entries, the names, and the data, each
// datum on an 8-byte boundary.
std::vector<std::uint8_t> LayOut(const Tree& tree, std::uint32_t rva) {
  std::size_t directories = 16 + 8 * tree.size();
  std::size_t leaves = 0;
  for (const auto& [type, names] : tree) {
    directories += 16 + 8 * names.size();
    for (const auto& [name, languages] : names) {
      directories += 16 + 8 * languages.size();
      leaves += languages.size();
    }
  }
  std::vector<std::uint8_t> out(directories + 16 * leaves, 0);

  // Entries whose keys are names get the name's offset once the names are written, below.
  std::vector<std::pair<std::size_t, const Key*>> keys;
  std::vector<std::pair<std::size_t, const Leaf*>> data;
  DirectoryHeader(out, 0, tree);
  std::size_t next_directory = 16 + 8 * tree.size();
  // Where each name directory goes: after all type directories.
  std::size_t name_directory = next_directory;
  for (const auto& [type, names] : tree) name_directory += 16 + 8 * names.size();
  std::size_t next_leaf = directories;

  std::size_t type_entry = 16;
  for (const auto& [type, names] : tree) {
    keys.emplace_back(type_entry, &type);
    StoreLe32(out.data() + type_entry + 4, 0x80000000u | static_cast<std::uint32_t>(next_directory));
    DirectoryHeader(out, next_directory, names);
    std::size_t name_entry = next_directory + 16;
    next_directory += 16 + 8 * names.size();
    for (const auto& [name, languages] : names) {
      keys.emplace_back(name_entry, &name);
      StoreLe32(out.data() + name_entry + 4, 0x80000000u | static_cast<std::uint32_t>(name_directory));
      DirectoryHeader(out, name_directory, languages);
      std::size_t language_entry = name_directory + 16;
      name_directory += 16 + 8 * languages.size();
      for (const auto& [language, leaf] : languages) {
        keys.emplace_back(language_entry, &language);
        StoreLe32(out.data() + language_entry + 4, static_cast<std::uint32_t>(next_leaf));
        data.emplace_back(next_leaf, &leaf);
        next_leaf += 16;
        language_entry += 8;
      }
      name_entry += 8;
    }
    type_entry += 8;
  }

  std::map<std::u16string, std::uint32_t> name_offsets;
  for (const auto& [at, key] : keys) {
    if (!key->named) {
      StoreLe32(out.data() + at, key->id);
      continue;
    }
    auto found = name_offsets.find(key->name);
    if (found == name_offsets.end()) {
      if (key->name.size() > 0xFFFF) Refuse("a resource name is too long");
      found = name_offsets.emplace(key->name, static_cast<std::uint32_t>(out.size())).first;
      Put16(out, static_cast<std::uint16_t>(key->name.size()));
      for (char16_t c : key->name) Put16(out, static_cast<std::uint16_t>(c));
    }
    StoreLe32(out.data() + at, 0x80000000u | found->second);
  }
  for (const auto& [at, leaf] : data) {
    Pad(out, 8);
    if (out.size() + leaf->data.size() > 0x7FFFFFFFu) Refuse("the resources are too large");
    StoreLe32(out.data() + at, rva + static_cast<std::uint32_t>(out.size()));
    StoreLe32(out.data() + at + 4, static_cast<std::uint32_t>(leaf->data.size()));
    StoreLe32(out.data() + at + 8, leaf->code_page);
    out.insert(out.end(), leaf->data.begin(), leaf->data.end());
  }
  Pad(out, 8);
  return out;
}

// ---- The image ------------------------------------------------------------------------------

// The optional header's checksum: the file's 16-bit words added with their carries folded
// back in (the 4 bytes of the checksum field counting as 0), plus the file's length.
std::uint32_t Checksum(std::vector<std::uint8_t> pe, std::size_t field) {
  StoreLe32(pe.data() + field, 0);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < pe.size(); i += 2) {
    sum += pe[i] | (i + 1 < pe.size() ? std::uint32_t{pe[i + 1]} << 8 : 0u);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint32_t>(sum + pe.size());
}

void WriteResources(std::vector<std::uint8_t>& pe, const Headers& h, const Tree& tree) {
  const std::uint32_t old_rva = LoadLe32(pe.data() + h.directories + 8 * kResourceDirectory);

  // The last section (by address, as by place in the table): rewritten in place when the
  // resource tree begins it and its data end the file.
  const Section* last = h.sections.empty() ? nullptr : &h.sections.back();
  const bool in_place = last != nullptr && old_rva != 0 && old_rva == last->virtual_address && last->raw_size != 0 &&
                        std::uint64_t{last->raw_pointer} + last->raw_size == pe.size();

  std::vector<std::uint8_t> out = pe;
  std::size_t header = 0;
  std::uint32_t rva = 0;
  std::uint64_t raw_pointer = 0;
  std::uint32_t old_raw_size = 0;
  if (in_place) {
    header = last->header;
    rva = last->virtual_address;
    raw_pointer = last->raw_pointer;
    old_raw_size = last->raw_size;
  } else {
    const std::size_t count = h.sections.size();
    if (count + 1 > kMaxSections) Refuse("it already has the most sections a program may have");
    header = h.section_table + kSectionHeaderSize * count;
    std::uint64_t first_data = h.headers_size;
    for (const Section& s : h.sections) {
      if (s.raw_size != 0) first_data = std::min<std::uint64_t>(first_data, s.raw_pointer);
    }
    if (header + kSectionHeaderSize > first_data ||
        !std::all_of(pe.begin() + static_cast<std::ptrdiff_t>(header),
                     pe.begin() + static_cast<std::ptrdiff_t>(header + kSectionHeaderSize),
                     [](std::uint8_t b) { return b == 0; })) {
      Refuse("its headers have no room for one more section header");
    }
    std::uint64_t end = h.headers_size;
    for (const Section& s : h.sections) end = std::max({end, s.VirtualEnd(), std::uint64_t{s.virtual_address} + 1});
    const std::uint64_t address = AlignUp(end, h.section_alignment);
    if (address > 0x7FFFFFFFu) Refuse("its image is too large for one more section");
    rva = static_cast<std::uint32_t>(address);
    raw_pointer = AlignUp(pe.size(), h.file_alignment);
    std::memcpy(out.data() + header, ".rsrc\0\0\0", 8);
    // Tools that look for the resources by section name find the new ones: the old section
    // of that name becomes ".oldrsrc".
    for (const Section& s : h.sections) {
      if (std::memcmp(out.data() + s.header, ".rsrc\0\0\0", 8) == 0) std::memcpy(out.data() + s.header, ".oldrsrc", 8);
    }
    StoreLe32(out.data() + header + 36, kResourceSectionFlags);
    StoreLe16(out.data() + h.coff + kNumberOfSections, static_cast<std::uint16_t>(count + 1));
  }

  const std::vector<std::uint8_t> section = LayOut(tree, rva);
  const std::uint64_t raw_size = AlignUp(section.size(), h.file_alignment);
  const std::uint64_t image_size = AlignUp(std::uint64_t{rva} + section.size(), h.section_alignment);
  if (raw_pointer + raw_size > 0xFFFFFFFFu || image_size > 0xFFFFFFFFu) Refuse("the program would be too large");
  out.resize(static_cast<std::size_t>(raw_pointer), 0);
  out.insert(out.end(), section.begin(), section.end());
  out.resize(static_cast<std::size_t>(raw_pointer + raw_size), 0);

  StoreLe32(out.data() + header + 8, static_cast<std::uint32_t>(section.size()));
  StoreLe32(out.data() + header + 12, rva);
  StoreLe32(out.data() + header + 16, static_cast<std::uint32_t>(raw_size));
  StoreLe32(out.data() + header + 20, static_cast<std::uint32_t>(raw_pointer));
  std::uint8_t* opt = out.data() + h.optional;
  StoreLe32(opt + kSizeOfImage, static_cast<std::uint32_t>(image_size));
  // An informative sum: never wraps, whatever the program held there.
  const std::uint32_t initialized = LoadLe32(opt + kSizeOfInitializedData);
  const std::uint64_t sum = std::uint64_t{initialized >= old_raw_size ? initialized - old_raw_size : 0u} + raw_size;
  StoreLe32(opt + kSizeOfInitializedData, static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, 0xFFFFFFFFu)));
  std::uint8_t* entry = out.data() + h.directories + 8 * kResourceDirectory;
  StoreLe32(entry, rva);
  StoreLe32(entry + 4, static_cast<std::uint32_t>(section.size()));
  StoreLe32(opt + kCheckSum, Checksum(out, h.optional + kCheckSum));
  pe = std::move(out);
}

}  // namespace

TProductResources InstallerResources(std::string_view name, std::string_view version, std::string_view publisher,
                                     std::optional<std::vector<std::uint8_t>> icon) {
  TProductResources r;
  r.Icon = std::move(icon);
  r.ProductName = std::string(name);
  r.FileDescription = std::string(name) + " Setup";
  r.CompanyName = std::string(publisher);
  r.ProductVersion = std::string(version);
  r.FileVersion = std::string(version);
  return r;
}

std::array<std::uint16_t, 4> FixedVersion(std::string_view version) {
  std::array<std::uint16_t, 4> numbers{};
  std::size_t i = 0;
  for (std::size_t part = 0; part < numbers.size(); ++part) {
    if (i >= version.size() || version[i] < '0' || version[i] > '9') break;
    std::uint32_t value = 0;
    while (i < version.size() && version[i] >= '0' && version[i] <= '9') {
      value = value * 10 + static_cast<std::uint32_t>(version[i] - '0');
      if (value > 0xFFFF) return numbers;
      ++i;
    }
    numbers[part] = static_cast<std::uint16_t>(value);
    if (i >= version.size() || version[i] != '.') break;
    ++i;
  }
  return numbers;
}

std::optional<std::string> IconProblem(const std::vector<std::uint8_t>& ico) {
  try {
    ReadIcon(ico);
    return std::nullopt;
  } catch (const Refusal& refusal) {
    return std::string(refusal.what());
  }
}

std::optional<std::string> SetProductResources(std::vector<std::uint8_t>& pe, const TProductResources& resources) {
  try {
    const Headers h = ReadHeaders(pe);
    const std::uint8_t* directory = pe.data() + h.directories + 8 * kResourceDirectory;
    Tree tree;
    if (LoadLe32(directory) != 0) tree = TreeReader(pe, h, LoadLe32(directory), LoadLe32(directory + 4)).Read();
    if (resources.Icon) ReplaceIcon(tree, ReadIcon(*resources.Icon));
    ReplaceVersion(tree, resources);
    // A type left without resources (the icon images of a replaced group) goes too.
    for (auto type = tree.begin(); type != tree.end();) type = type->second.empty() ? tree.erase(type) : std::next(type);
    WriteResources(pe, h, tree);
    return std::nullopt;
  } catch (const Refusal& refusal) {
    return std::string(refusal.what());
  }
}

}  // namespace lumetra::lmpack
