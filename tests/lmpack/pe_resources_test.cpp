// The PE resource writer: small program images built here (32- and 64-bit, the resource
// section in the middle, last, or absent) are rewritten, then read back with a reader of this
// test's own: the image must still be one Windows loads (section table, sizes, checksum),
// every resource the program had must be there byte for byte (the manifest above all), and
// the version information and icon must be the product's. Files the writer must refuse are
// a table. When the dev build names a Windows build, its real installer.exe is rewritten too.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "pe_resources.h"

namespace {

using lumetra::lmpack::FixedVersion;
using lumetra::lmpack::IconProblem;
using lumetra::lmpack::InstallerResources;
using lumetra::lmpack::SetProductResources;
using lumetra::lmpack::TProductResources;
using Bytes = std::vector<std::uint8_t>;

std::uint32_t Get16(const Bytes& b, std::size_t at) { return b.at(at) | b.at(at + 1) << 8; }
std::uint32_t Get32(const Bytes& b, std::size_t at) { return Get16(b, at) | Get16(b, at + 2) << 16; }
void Set16(Bytes& b, std::size_t at, std::uint32_t v) {
  b.at(at) = static_cast<std::uint8_t>(v);
  b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}
void Set32(Bytes& b, std::size_t at, std::uint32_t v) {
  Set16(b, at, v & 0xFFFF);
  Set16(b, at + 2, v >> 16);
}
void Add16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Add32(Bytes& b, std::uint32_t v) {
  Add16(b, v & 0xFFFF);
  Add16(b, v >> 16);
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---- A resource's place: type, name, language; a number or a name --------------------------

struct Id {
  std::uint16_t number = 0;
  std::u16string name;  // set: a named entry
  bool operator<(const Id& o) const {
    if (name.empty() != o.name.empty()) return !name.empty();
    return name.empty() ? number < o.number : name < o.name;
  }
  bool operator==(const Id& o) const = default;
};
Id N(std::uint16_t n) { return Id{n, {}}; }
Id S(const char16_t* s) { return Id{0, s}; }

using Resources = std::map<std::tuple<Id, Id, Id>, Bytes>;

constexpr std::uint16_t kIcon = 3, kRcData = 10, kGroupIcon = 14, kVersion = 16, kManifest = 24;
constexpr std::uint16_t kEnglish = 0x409;

const std::string kManifestText =
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\"><trustInfo/></assembly>";

// A resource section for `resources` at `rva`, laid out as a resource compiler does: root,
// one directory per type, one per name, then the data entries, the names, the data.
Bytes ResourceSection(const Resources& resources, std::uint32_t rva) {
  std::map<Id, std::map<Id, std::map<Id, const Bytes*>>> tree;
  for (const auto& [key, data] : resources) tree[std::get<0>(key)][std::get<1>(key)][std::get<2>(key)] = &data;
  Bytes out;
  std::vector<std::pair<std::size_t, const Id*>> names;        // entries naming a string
  std::vector<std::pair<std::size_t, const Bytes*>> leaves;    // entries naming data
  auto directory = [&](const auto& map) {
    const std::size_t at = out.size();
    out.resize(at + 16 + 8 * map.size());
    std::size_t named = 0;
    std::size_t e = at + 16;
    for (const auto& [id, sub] : map) {
      if (!id.name.empty()) ++named;
      names.emplace_back(e, &id);
      e += 8;
    }
    Set16(out, at + 12, static_cast<std::uint32_t>(named));
    Set16(out, at + 14, static_cast<std::uint32_t>(map.size() - named));
    return at + 16;
  };
  std::size_t e = directory(tree);
  for (const auto& [type, by_name] : tree) {
    Set32(out, e + 4, 0x80000000u | static_cast<std::uint32_t>(out.size()));
    std::size_t n = directory(by_name);
    for (const auto& [name, by_language] : by_name) {
      Set32(out, n + 4, 0x80000000u | static_cast<std::uint32_t>(out.size()));
      std::size_t l = directory(by_language);
      for (const auto& [language, data] : by_language) {
        leaves.emplace_back(l, data);
        l += 8;
      }
      n += 8;
    }
    e += 8;
  }
  for (auto& [entry, data] : leaves) {
    Set32(out, entry + 4, static_cast<std::uint32_t>(out.size()));
    out.resize(out.size() + 16);
  }
  for (auto& [entry, id] : names) {
    if (id->name.empty()) {
      Set32(out, entry, id->number);
      continue;
    }
    Set32(out, entry, 0x80000000u | static_cast<std::uint32_t>(out.size()));
    Add16(out, static_cast<std::uint32_t>(id->name.size()));
    for (char16_t c : id->name) Add16(out, c);
  }
  for (auto& [entry, data] : leaves) {
    while (out.size() % 4) out.push_back(0);
    const std::size_t data_entry = Get32(out, entry + 4);
    Set32(out, data_entry, rva + static_cast<std::uint32_t>(out.size()));
    Set32(out, data_entry + 4, static_cast<std::uint32_t>(data->size()));
    out.insert(out.end(), data->begin(), data->end());
  }
  return out;
}

// ---- A small program image -----------------------------------------------------------------

enum class Place { Middle, Last, None };

struct ImageLayout {
  bool pe32plus = false;
  Place resources = Place::Middle;
  std::uint32_t headers_size = 0x400;
};

constexpr std::uint32_t kSectionAlignment = 0x1000, kFileAlignment = 0x200;

// Old icon: group 1 naming images 1 and 2; a second group 7 naming image 2 as well.
Resources ProgramResources() {
  Resources r;
  r[{N(kManifest), N(1), N(kEnglish)}] = Text(kManifestText);
  r[{N(kRcData), S(u"LICENSE"), N(0)}] = Text("permission is granted");
  r[{S(u"SOUND"), N(5), N(kEnglish)}] = Text("not a real sound");
  r[{N(kIcon), N(1), N(kEnglish)}] = Text("old image one");
  r[{N(kIcon), N(2), N(kEnglish)}] = Text("old image two");
  Bytes group;
  for (std::uint32_t v : {0u, 1u, 2u}) Add16(group, v);
  group.insert(group.end(), {16, 16, 0, 0, 1, 0, 32, 0, 13, 0, 0, 0, 1, 0});
  group.insert(group.end(), {32, 32, 0, 0, 1, 0, 32, 0, 13, 0, 0, 0, 2, 0});
  Bytes group7;
  for (std::uint32_t v : {0u, 1u, 1u}) Add16(group7, v);
  group7.insert(group7.end(), {32, 32, 0, 0, 1, 0, 32, 0, 13, 0, 0, 0, 2, 0});
  r[{N(kGroupIcon), N(1), N(kEnglish)}] = group;
  r[{N(kGroupIcon), N(7), N(kEnglish)}] = group7;
  r[{N(kVersion), N(1), N(kEnglish)}] = Text("an old version resource");
  return r;
}

struct Image {
  Bytes bytes;
  std::vector<std::pair<std::string, Bytes>> sections;  // name, raw bytes, as built
};

Image BuildImage(const ImageLayout& layout) {
  const std::size_t pe = 0x80;
  const std::size_t optional = pe + 24;
  const std::size_t optional_size = layout.pe32plus ? 240 : 224;
  const std::size_t directories = optional + (layout.pe32plus ? 112 : 96);
  std::vector<std::pair<std::string, Bytes>> sections;
  Bytes text(0x300, 0xCC);
  Bytes relocations(0x40, 0x5A);
  sections.emplace_back(".text", text);
  if (layout.resources == Place::Middle) sections.emplace_back(".rsrc", Bytes{});
  sections.emplace_back(".reloc", relocations);
  if (layout.resources == Place::Last) sections.emplace_back(".rsrc", Bytes{});

  Bytes b(layout.headers_size, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Set32(b, 0x3C, pe);
  std::memcpy(b.data() + pe, "PE\0\0", 4);
  Set16(b, pe + 4, layout.pe32plus ? 0x8664 : 0x14C);
  Set16(b, pe + 6, static_cast<std::uint32_t>(sections.size()));
  Set16(b, pe + 20, static_cast<std::uint32_t>(optional_size));
  Set16(b, pe + 22, 0x0102);
  Set16(b, optional, layout.pe32plus ? 0x20B : 0x10B);
  Set32(b, optional + 16, 0x1000);  // entry point
  Set32(b, optional + 32, kSectionAlignment);
  Set32(b, optional + 36, kFileAlignment);
  Set16(b, optional + 40, 6);       // system 6.0
  Set16(b, optional + 48, 6);
  Set32(b, optional + 60, layout.headers_size);
  Set16(b, optional + 68, 2);       // GUI
  Set32(b, directories - 4, 16);

  std::uint32_t rva = kSectionAlignment;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    auto& [name, raw] = sections[i];
    if (name == ".rsrc") {
      raw = ResourceSection(ProgramResources(), rva);
      Set32(b, directories + 16, rva);
      Set32(b, directories + 20, static_cast<std::uint32_t>(raw.size()));
    }
    if (name == ".reloc") {
      Set32(b, directories + 40, rva);
      Set32(b, directories + 44, static_cast<std::uint32_t>(raw.size()));
    }
    const std::size_t header = optional + optional_size + 40 * i;
    std::memcpy(b.data() + header, name.data(), name.size());
    Set32(b, header + 8, static_cast<std::uint32_t>(raw.size()));
    Set32(b, header + 12, rva);
    const std::size_t raw_size = (raw.size() + kFileAlignment - 1) / kFileAlignment * kFileAlignment;
    Set32(b, header + 16, static_cast<std::uint32_t>(raw_size));
    Set32(b, header + 20, static_cast<std::uint32_t>(b.size()));
    Set32(b, header + 36, name == ".text" ? 0x60000020u : 0x40000040u);
    b.insert(b.end(), raw.begin(), raw.end());
    b.resize(b.size() + raw_size - raw.size(), 0);
    rva += static_cast<std::uint32_t>((raw.size() + kSectionAlignment - 1) / kSectionAlignment * kSectionAlignment);
  }
  Set32(b, optional + 56, rva);
  return Image{b, sections};
}

// ---- This test's reader --------------------------------------------------------------------

struct SectionView {
  std::string name;
  std::uint32_t virtual_size, rva, raw_size, raw_pointer;
};

struct Parsed {
  bool pe32plus = false;
  std::size_t optional = 0, directories = 0;
  std::vector<SectionView> sections;
  Resources resources;
};

std::uint32_t Checksum(Bytes b, std::size_t field) {
  Set32(b, field, 0);
  std::uint64_t sum = 0;
  if (b.size() % 2) b.push_back(0);
  for (std::size_t i = 0; i < b.size(); i += 2) {
    sum += Get16(b, i);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint32_t>(sum + b.size());
}

std::size_t Offset(const Parsed& p, std::uint32_t rva, std::uint32_t size) {
  for (const auto& s : p.sections) {
    if (rva >= s.rva && rva + size <= s.rva + std::max(s.virtual_size, s.raw_size) && rva + size <= s.rva + s.raw_size) {
      return rva - s.rva + s.raw_pointer;
    }
  }
  ADD_FAILURE() << "RVA " << rva << " (" << size << " bytes) outside every section";
  return 0;
}

// Reads the image back, checking on the way what the loader checks.
Parsed Parse(const Bytes& b) {
  Parsed p;
  const std::size_t pe = Get32(b, 0x3C);
  p.optional = pe + 24;
  p.pe32plus = Get16(b, p.optional) == 0x20B;
  p.directories = p.optional + (p.pe32plus ? 112 : 96);
  const std::size_t count = Get16(b, pe + 6);
  const std::size_t table = p.optional + Get16(b, pe + 20);
  const std::uint32_t section_alignment = Get32(b, p.optional + 32);
  const std::uint32_t file_alignment = Get32(b, p.optional + 36);
  const std::uint32_t headers_size = Get32(b, p.optional + 60);
  EXPECT_LE(table + 40 * count, headers_size) << "section headers beyond SizeOfHeaders";
  std::uint32_t expected_rva = (headers_size + section_alignment - 1) / section_alignment * section_alignment;
  std::size_t file_end = headers_size;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t h = table + 40 * i;
    SectionView s{std::string(reinterpret_cast<const char*>(b.data() + h), strnlen(reinterpret_cast<const char*>(b.data() + h), 8)),
                  Get32(b, h + 8), Get32(b, h + 12), Get32(b, h + 16), Get32(b, h + 20)};
    EXPECT_EQ(s.rva, expected_rva) << s.name << ": sections must follow one another in memory";
    EXPECT_EQ(s.raw_pointer % file_alignment, 0u) << s.name;
    EXPECT_EQ(s.raw_size % file_alignment, 0u) << s.name;
    EXPECT_LE(std::size_t{s.raw_pointer} + s.raw_size, b.size()) << s.name;
    file_end = std::max<std::size_t>(file_end, std::size_t{s.raw_pointer} + s.raw_size);
    expected_rva = s.rva + (std::max(s.virtual_size, s.raw_size) + section_alignment - 1) / section_alignment * section_alignment;
    p.sections.push_back(s);
  }
  EXPECT_EQ(Get32(b, p.optional + 56), expected_rva) << "SizeOfImage";
  EXPECT_EQ(file_end, b.size()) << "bytes after the image";
  EXPECT_EQ(Get32(b, p.optional + 64), Checksum(b, p.optional + 64)) << "CheckSum";

  const std::uint32_t rva = Get32(b, p.directories + 16);
  if (rva == 0) return p;
  const std::size_t base = Offset(p, rva, Get32(b, p.directories + 20));
  std::function<void(std::size_t, int, std::vector<Id>)> walk = [&](std::size_t dir, int level, std::vector<Id> path) {
    const std::size_t named = Get16(b, base + dir + 12), numbered = Get16(b, base + dir + 14);
    std::optional<Id> previous;
    for (std::size_t i = 0; i < named + numbered; ++i) {
      const std::size_t e = base + dir + 16 + 8 * i;
      const std::uint32_t key = Get32(b, e), target = Get32(b, e + 4);
      Id id;
      if (key & 0x80000000u) {
        EXPECT_LT(i, named) << "a named entry among the numbered ones";
        const std::size_t at = base + (key & 0x7FFFFFFF);
        for (std::size_t c = 0; c < Get16(b, at); ++c) id.name.push_back(static_cast<char16_t>(Get16(b, at + 2 + 2 * c)));
      } else {
        EXPECT_GE(i, named) << "a numbered entry among the named ones";
        id.number = static_cast<std::uint16_t>(key);
      }
      if (previous) {
        EXPECT_TRUE(*previous < id) << "entries out of order: the loader searches them by halves";
      }
      previous = id;
      auto here = path;
      here.push_back(id);
      if (level < 2) {
        ASSERT_TRUE(target & 0x80000000u);
        walk(target & 0x7FFFFFFF, level + 1, here);
      } else {
        ASSERT_FALSE(target & 0x80000000u);
        const std::uint32_t data_rva = Get32(b, base + target), size = Get32(b, base + target + 4);
        EXPECT_EQ(data_rva % 4, 0u) << "resource data must be aligned";
        const std::size_t at = Offset(p, data_rva, size);
        p.resources[{here[0], here[1], here[2]}] = Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
                                                         b.begin() + static_cast<std::ptrdiff_t>(at + size));
      }
    }
  };
  walk(0, 0, {});
  return p;
}

struct Version {
  std::array<std::uint32_t, 4> file{}, product{};
  std::map<std::u16string, std::u16string> strings;
  std::uint32_t translation = 0;
};

// VS_VERSIONINFO: nodes of (length, value length, type, key, value, children), 4-aligned.
Version ParseVersion(const Bytes& v) {
  Version out;
  auto key_at = [&](std::size_t at, std::size_t& after) {
    std::u16string key;
    std::size_t k = at + 6;
    while (Get16(v, k) != 0) key.push_back(static_cast<char16_t>(Get16(v, k))), k += 2;
    after = (k + 2 + 3) / 4 * 4;
    return key;
  };
  std::size_t value = 0;
  EXPECT_EQ(key_at(0, value), u"VS_VERSION_INFO");
  EXPECT_EQ(Get16(v, 0), v.size());
  EXPECT_EQ(Get32(v, value), 0xFEEF04BDu);
  out.file = {Get32(v, value + 8) >> 16, Get32(v, value + 8) & 0xFFFF, Get32(v, value + 12) >> 16, Get32(v, value + 12) & 0xFFFF};
  out.product = {Get32(v, value + 16) >> 16, Get32(v, value + 16) & 0xFFFF, Get32(v, value + 20) >> 16, Get32(v, value + 20) & 0xFFFF};
  std::function<void(std::size_t, std::size_t, int)> children = [&](std::size_t at, std::size_t end, int depth) {
    while (at < end) {
      const std::size_t length = Get16(v, at);
      std::size_t after = 0;
      const std::u16string key = key_at(at, after);
      if (depth == 2 && Get16(v, at + 4) == 1) {
        std::u16string text;
        for (std::size_t c = 0; c + 1 < Get16(v, at + 2); ++c) text.push_back(static_cast<char16_t>(Get16(v, after + 2 * c)));
        out.strings[key] = text;
      } else if (key == u"Translation") {
        out.translation = Get32(v, after);
      } else {
        children(after, at + length, depth + 1);
      }
      at = (at + length + 3) / 4 * 4;
    }
  };
  children((value + 52 + 3) / 4 * 4, v.size(), 0);
  return out;
}

// ---- The icon given: three 32-bit bitmaps --------------------------------------------------

Bytes IconFile(const std::vector<int>& sizes) {
  Bytes ico;
  for (std::uint32_t v : {0u, 1u, static_cast<std::uint32_t>(sizes.size())}) Add16(ico, v);
  std::vector<Bytes> images;
  for (int s : sizes) {
    Bytes image;
    for (std::uint32_t v : {40u, static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(2 * s)}) Add32(image, v);
    Add16(image, 1);
    Add16(image, 32);
    image.resize(40, 0);
    const std::size_t mask_row = (s + 31) / 32 * 4;
    image.resize(40 + 4 * s * s + mask_row * s, static_cast<std::uint8_t>(s));
    images.push_back(image);
  }
  std::size_t offset = 6 + 16 * sizes.size();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Planes and bit count left 0, as some icon editors write them: the bitmaps have them.
    ico.insert(ico.end(), {static_cast<std::uint8_t>(sizes[i]), static_cast<std::uint8_t>(sizes[i]), 0, 0, 0, 0, 0, 0});
    Add32(ico, static_cast<std::uint32_t>(images[i].size()));
    Add32(ico, static_cast<std::uint32_t>(offset));
    offset += images[i].size();
  }
  for (const auto& image : images) ico.insert(ico.end(), image.begin(), image.end());
  return ico;
}

struct GroupEntry {
  int width, bits;
  std::uint32_t bytes;
  std::uint16_t id;
};

std::vector<GroupEntry> ParseGroup(const Bytes& g) {
  std::vector<GroupEntry> out;
  EXPECT_EQ(Get16(g, 2), 1u);
  for (std::size_t i = 0; i < Get16(g, 4); ++i) {
    const std::size_t e = 6 + 14 * i;
    EXPECT_EQ(Get16(g, e + 4), 1u) << "planes";
    out.push_back({g.at(e), static_cast<int>(Get16(g, e + 6)), Get32(g, e + 8), static_cast<std::uint16_t>(Get16(g, e + 12))});
  }
  return out;
}

TProductResources Acme(bool with_icon) {
  return InstallerResources("Acme Viewer \xC3\xBC \xE2\x82\xAC \xF0\x9F\x93\xB7", "2.1.3-beta", "Acme Corp.",
                            with_icon ? std::optional<Bytes>(IconFile({16, 32, 48})) : std::nullopt);
}

// The resources the program had, unchanged, apart from the version and (given an icon) the
// first icon group and the image only it used.
void ExpectKeptResources(const Resources& after, bool icon_replaced) {
  for (const auto& [key, data] : ProgramResources()) {
    const std::uint16_t type = std::get<0>(key).number;
    if (type == kVersion) continue;
    const bool replaced = icon_replaced && ((type == kGroupIcon && std::get<1>(key).number == 1) ||
                                            (type == kIcon && std::get<1>(key).number == 1));
    if (replaced) continue;
    const auto found = after.find(key);
    ASSERT_NE(found, after.end()) << "lost: type " << type << " name " << std::get<1>(key).number;
    EXPECT_EQ(found->second, data) << "changed: type " << type;
  }
}

void ExpectProductVersion(const Resources& after) {
  const auto version = after.find({N(kVersion), N(1), N(kEnglish)});
  ASSERT_NE(version, after.end());
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const auto& r) { return std::get<0>(r.first).number == kVersion; }), 1);
  const Version v = ParseVersion(version->second);
  const std::u16string name = u"Acme Viewer \u00FC \u20AC \U0001F4F7";
  EXPECT_EQ(v.strings.at(u"ProductName"), name);
  EXPECT_EQ(v.strings.at(u"FileDescription"), name + u" Setup");
  EXPECT_EQ(v.strings.at(u"CompanyName"), u"Acme Corp.");
  EXPECT_EQ(v.strings.at(u"ProductVersion"), u"2.1.3-beta");
  EXPECT_EQ(v.strings.at(u"FileVersion"), u"2.1.3-beta");
  EXPECT_EQ(v.file, (std::array<std::uint32_t, 4>{2, 1, 3, 0}));
  EXPECT_EQ(v.product, v.file);
  EXPECT_EQ(v.translation, 0x04B00409u);
}

// ---- Rewriting -----------------------------------------------------------------------------

struct Case {
  const char* what;
  ImageLayout layout;
  bool icon;
  std::size_t added_sections;
};

// GoogleTest names a parameter in its messages; printed as raw bytes, the struct's padding
// would be read uninitialised.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class Rewrite : public testing::TestWithParam<Case> {};

TEST_P(Rewrite, KeepsTheProgramAndEveryOtherResource) {
  const Case& c = GetParam();
  const Image image = BuildImage(c.layout);
  Bytes pe = image.bytes;
  const auto problem = SetProductResources(pe, Acme(c.icon));
  ASSERT_FALSE(problem) << *problem;
  const Parsed p = Parse(pe);
  ASSERT_EQ(p.sections.size(), image.sections.size() + c.added_sections);
  EXPECT_EQ(p.pe32plus, c.layout.pe32plus);
  // The code and relocations stay where they were, byte for byte, and so does their entry.
  for (std::size_t i = 0; i < image.sections.size(); ++i) {
    const auto& [name, raw] = image.sections[i];
    if (name == ".rsrc") continue;
    EXPECT_EQ(p.sections[i].name, name);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), pe.begin() + p.sections[i].raw_pointer)) << name;
  }
  EXPECT_EQ(Get32(pe, p.directories + 40), p.sections[1 + (c.layout.resources == Place::Middle)].rva) << "relocations";
  EXPECT_EQ(Get32(pe, p.directories + 16), p.sections.back().rva) << "the resources are the last section";
  // Tools that look for the resources by section name find the new ones.
  EXPECT_EQ(p.sections.back().name, ".rsrc");
  EXPECT_EQ(std::count_if(p.sections.begin(), p.sections.end(), [](const auto& s) { return s.name == ".rsrc"; }), 1);

  if (c.layout.resources != Place::None) ExpectKeptResources(p.resources, c.icon);
  ExpectProductVersion(p.resources);
  const auto group = p.resources.find({N(kGroupIcon), N(1), N(kEnglish)});
  if (!c.icon) {
    if (c.layout.resources == Place::None) {
      EXPECT_EQ(group, p.resources.end());
    }
    return;
  }
  ASSERT_NE(group, p.resources.end()) << "the product's icon is group 1";
  const auto entries = ParseGroup(group->second);
  ASSERT_EQ(entries.size(), 3u);
  const Bytes ico = IconFile({16, 32, 48});
  const int widths[] = {16, 32, 48};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].width, widths[i]);
    EXPECT_EQ(entries[i].bits, 32);
    const auto data = p.resources.find({N(kIcon), N(entries[i].id), N(kEnglish)});
    ASSERT_NE(data, p.resources.end()) << "group names a missing image " << entries[i].id;
    EXPECT_EQ(entries[i].bytes, data->second.size());
    const std::size_t at = Get32(ico, 6 + 16 * i + 12);
    EXPECT_TRUE(std::equal(data->second.begin(), data->second.end(), ico.begin() + static_cast<std::ptrdiff_t>(at)));
  }
  if (c.layout.resources != Place::None) {
    // The old image 1 belonged to the replaced group alone; image 2 is group 7's as well.
    std::size_t images = 0;
    for (const auto& [key, data] : p.resources) {
      if (std::get<0>(key).number != kIcon) continue;
      ++images;
      EXPECT_NE(data, Text("old image one"));
    }
    EXPECT_EQ(images, 4u) << "three new images and the shared old one";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Images, Rewrite,
    testing::Values(Case{"pe32_middle_icon", {false, Place::Middle}, true, 1},
                    Case{"pe32plus_middle_icon", {true, Place::Middle}, true, 1},
                    Case{"pe32_last_icon", {false, Place::Last}, true, 0},
                    Case{"pe32plus_last_version_only", {true, Place::Last}, false, 0},
                    Case{"pe32_middle_version_only", {false, Place::Middle}, false, 1},
                    Case{"pe32_no_resources_icon", {false, Place::None}, true, 1},
                    Case{"pe32plus_no_resources_version_only", {true, Place::None}, false, 1}),
    [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.what); });

TEST(RewriteAgain, ReplacesItsOwnSectionInsteadOfAddingOne) {
  Bytes pe = BuildImage({false, Place::Middle}).bytes;
  ASSERT_FALSE(SetProductResources(pe, Acme(true)));
  const std::size_t size = pe.size();
  const std::size_t sections = Parse(pe).sections.size();
  TProductResources other = InstallerResources("Other", "7", "Someone");
  other.Icon = IconFile({32});
  ASSERT_FALSE(SetProductResources(pe, other));
  const Parsed p = Parse(pe);
  EXPECT_EQ(p.sections.size(), sections);
  EXPECT_LE(pe.size(), size);
  const Version v = ParseVersion(p.resources.at({N(kVersion), N(1), N(kEnglish)}));
  EXPECT_EQ(v.strings.at(u"ProductName"), u"Other");
  EXPECT_EQ(v.file, (std::array<std::uint32_t, 4>{7, 0, 0, 0}));
  EXPECT_EQ(ParseGroup(p.resources.at({N(kGroupIcon), N(1), N(kEnglish)})).size(), 1u);
  EXPECT_EQ(p.resources.at({N(kManifest), N(1), N(kEnglish)}), Text(kManifestText));
}

TEST(Version, EmptyStringsAreLeftOut) {
  Bytes pe = BuildImage({false, Place::None}).bytes;
  TProductResources r;
  r.ProductName = "Tool";
  ASSERT_FALSE(SetProductResources(pe, r));
  const Version v = ParseVersion(Parse(pe).resources.at({N(kVersion), N(1), N(kEnglish)}));
  EXPECT_EQ(v.strings, (std::map<std::u16string, std::u16string>{{u"ProductName", u"Tool"}}));
  EXPECT_EQ(v.file, (std::array<std::uint32_t, 4>{}));
}

TEST(FixedVersionTest, LeadingNumbers) {
  const std::pair<const char*, std::array<std::uint16_t, 4>> cases[] = {
      {"2.1.3-beta", {2, 1, 3, 0}},    {"1.2.3.4", {1, 2, 3, 4}},         {"1.2.3.4.5", {1, 2, 3, 4}},
      {"10", {10, 0, 0, 0}},           {"", {0, 0, 0, 0}},                {"v2.1", {0, 0, 0, 0}},
      {"3.", {3, 0, 0, 0}},            {"3..4", {3, 0, 0, 0}},            {"1.65535", {1, 65535, 0, 0}},
      {"1.65536.2", {1, 0, 0, 0}},     {"2024.10.05 rc", {2024, 10, 5, 0}}, {"0.1.0", {0, 1, 0, 0}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(FixedVersion(text), expected) << text;
}

// ---- Refusals ------------------------------------------------------------------------------

struct Refusal {
  const char* what;
  std::function<void(Bytes&, TProductResources&)> spoil;
  const char* says;
};

std::size_t OptionalAt(const Bytes& pe) { return Get32(pe, 0x3C) + 24; }

TEST(Refuses, WhatItCannotChangeAndSaysWhy) {
  const Refusal cases[] = {
      {"empty file", [](Bytes& pe, auto&) { pe.clear(); }, "not a Windows program"},
      {"no MZ", [](Bytes& pe, auto&) { pe[0] = 'X'; }, "not a Windows program"},
      {"no PE signature", [](Bytes& pe, auto&) { pe[0x80] = 'X'; }, "not a PE program"},
      {"PE header beyond the file", [](Bytes& pe, auto&) { Set32(pe, 0x3C, 0x7FFFFFF0); }, "not a PE program"},
      {"ROM image magic", [](Bytes& pe, auto&) { Set16(pe, OptionalAt(pe), 0x107); }, "not a PE32 or PE32+"},
      {"two data directories", [](Bytes& pe, auto&) { Set32(pe, OptionalAt(pe) + 92, 2); }, "no resource directory entry"},
      {"sections out of address order", [](Bytes& pe, auto&) {
         Set32(pe, OptionalAt(pe) + 224 + 12, 0x3000);  // .text where .reloc is
         Set32(pe, OptionalAt(pe) + 224 + 80 + 12, 0x1000);
       }, "not in address order"},
      {"overlapping sections", [](Bytes& pe, auto&) { Set32(pe, OptionalAt(pe) + 224 + 8, 0x1001); },
       "sections overlap"},
      {"an empty section where the next one begins", [](Bytes& pe, auto&) {
         Set32(pe, OptionalAt(pe) + 224 + 40 + 8, 0);  // .rsrc without size, at .reloc's address
         Set32(pe, OptionalAt(pe) + 224 + 40 + 16, 0);
         Set32(pe, OptionalAt(pe) + 224 + 40 + 12, 0x3000);
       }, "sections overlap"},
      {"file alignment 0", [](Bytes& pe, auto&) { Set32(pe, OptionalAt(pe) + 36, 0); }, "alignments"},
      {"section beyond the file", [](Bytes& pe, auto&) { Set32(pe, OptionalAt(pe) + 224 + 20, 0x100000); }, "beyond the end"},
      {"cut short", [](Bytes& pe, auto&) { pe.resize(pe.size() - 0x200); }, "beyond the end"},
      {"symbol table inside the headers", [](Bytes& pe, auto&) { Set32(pe, 0x80 + 4 + 8, 0x202); },
       "unstripped program"},
      {"symbol table behind the sections", [](Bytes& pe, auto&) {
         Set32(pe, 0x80 + 4 + 8, static_cast<std::uint32_t>(pe.size()));
         Set32(pe, 0x80 + 4 + 12, 1);
         pe.resize(pe.size() + 18 + 4, 0);
       }, "unstripped program"},
      {"signed", [](Bytes& pe, auto&) {
         Set32(pe, OptionalAt(pe) + 96 + 32, static_cast<std::uint32_t>(pe.size()));
         Set32(pe, OptionalAt(pe) + 100 + 32, 8);
         pe.resize(pe.size() + 8, 0);
       }, "signed"},
      {"payload appended", [](Bytes& pe, auto&) { pe.resize(pe.size() + 100, 7); }, "100 bytes follow its program image"},
      {"bytes where the next section header goes", [](Bytes& pe, auto&) { pe[OptionalAt(pe) + 224 + 40 * 3 + 5] = 1; },
       "no room for one more section header"},
      {"resource directory outside the sections", [](Bytes& pe, auto&) { Set32(pe, OptionalAt(pe) + 96 + 16, 0x90000); },
       "resource directory lies outside"},
      {"resource entry beyond the directory", [](Bytes& pe, auto&) { Set32(pe, OptionalAt(pe) + 96 + 20, 20); },
       "resource directory is damaged"},
      {"not an icon file", [](Bytes&, TProductResources& r) { r.Icon = Text("GIF89a not an icon"); }, "not a .ico file"},
      {"icon without images", [](Bytes&, TProductResources& r) { r.Icon = Bytes{0, 0, 1, 0, 0, 0}; }, "no image"},
      {"icon image beyond its file", [](Bytes&, TProductResources& r) { r.Icon->resize(r.Icon->size() - 1); },
       "image 3 lies beyond"},
      {"icon image of an unknown kind", [](Bytes&, TProductResources& r) { (*r.Icon)[6 + 16 * 3] = 0x0C; },
       "image 1 is neither a bitmap nor a PNG"},
      {"name not UTF-8", [](Bytes&, TProductResources& r) { r.ProductName = "Acme \xC3"; }, "ProductName is not valid UTF-8"},
      {"publisher with an encoded surrogate", [](Bytes&, TProductResources& r) { r.CompanyName = "\xED\xA0\x80"; },
       "CompanyName is not valid UTF-8"},
  };
  for (const Refusal& c : cases) {
    Bytes pe = BuildImage({false, Place::Middle}).bytes;
    TProductResources r = Acme(true);
    c.spoil(pe, r);
    const Bytes before = pe;
    const auto problem = SetProductResources(pe, r);
    ASSERT_TRUE(problem) << c.what << ": accepted";
    EXPECT_NE(problem->find(c.says), std::string::npos) << c.what << ": " << *problem;
    EXPECT_EQ(pe, before) << c.what << ": the bytes changed";
    // The icon's own check, made before any program is read, says the same of the icon.
    const auto icon = IconProblem(*r.Icon);
    EXPECT_EQ(icon.has_value(), problem->find("icon") != std::string::npos) << c.what;
    if (icon) {
      EXPECT_EQ(*icon, *problem) << c.what;
    }
  }
}

TEST(Refuses, HeadersWithoutRoomForASectionHeader) {
  // SizeOfHeaders ends with the section table: the zero bytes after it, up to the first
  // section's data, are not headers, so a section header there would not be loaded.
  Bytes pe = BuildImage({false, Place::Middle}).bytes;
  const std::size_t table_end = OptionalAt(pe) + 224 + 40 * 3;
  ASSERT_LE(table_end + 40, 0x400u);
  Set32(pe, OptionalAt(pe) + 60, static_cast<std::uint32_t>(table_end));
  const Bytes before = pe;
  const auto problem = SetProductResources(pe, Acme(false));
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("no room for one more section header"), std::string::npos) << *problem;
  EXPECT_EQ(pe, before);
}

// ---- The real installer --------------------------------------------------------------------

#ifdef LUMETRA_WINDOWS_INSTALLERS
TEST(RealInstaller, KeepsItsManifestAndGainsTheProduct) {
  std::vector<std::string> paths;
  std::string all = LUMETRA_WINDOWS_INSTALLERS;
  for (std::size_t at = 0; at <= all.size();) {
    const std::size_t end = std::min(all.find('|', at), all.size());
    if (end > at) paths.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_FALSE(paths.empty());
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path << ": build it first (the Windows build's lumetra-installer)";
    Bytes pe((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Parsed before = Parse(pe);
    const auto manifest = std::find_if(before.resources.begin(), before.resources.end(),
                                       [](const auto& r) { return std::get<0>(r.first).number == kManifest; });
    ASSERT_NE(manifest, before.resources.end()) << path;
    const std::string manifest_text(manifest->second.begin(), manifest->second.end());
    EXPECT_NE(manifest_text.find("requireAdministrator"), std::string::npos) << path;

    ASSERT_FALSE(SetProductResources(pe, Acme(true))) << path;
    const Parsed after = Parse(pe);
    EXPECT_EQ(after.resources.at(manifest->first), manifest->second) << path;
    ExpectProductVersion(after.resources);
    EXPECT_EQ(ParseGroup(after.resources.at({N(kGroupIcon), N(1), N(kEnglish)})).size(), 3u) << path;
    // The old icon's images are gone: only the three new ones are left.
    EXPECT_EQ(std::count_if(after.resources.begin(), after.resources.end(),
                            [](const auto& r) { return std::get<0>(r.first).number == kIcon; }), 3) << path;
  }
}
#endif

}  // namespace
