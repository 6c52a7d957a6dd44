// SetProductResources (lmpack's PE resource writer) on an arbitrary program file.
//
// The first byte chooses the resources: bit 0 gives an icon, bit 1 takes that icon's bytes
// from the input (a 16-bit length, then the bytes; else a valid one-image icon made here);
// bit 2 leaves the version strings empty. The rest of the input is the program.
//
// Properties:
//  - A refused program is left byte for byte as it was, and the refusal says why.
//  - An accepted program is one the writer reads again: writing the same resources into
//    its output is accepted too and gives the very same bytes (the resource section is then
//    the last one and is rewritten in place, with the same tree).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz_support.h"
#include "pe_resources.h"

namespace {

using lumetra::fuzz::Bytes;

// One 1 x 1 32-bit bitmap image: the smallest icon Windows reads.
Bytes SmallIcon() {
  Bytes image(40 + 4 + 4, 0);
  image[0] = 40;   // biSize
  image[4] = 1;    // width
  image[8] = 2;    // height, doubled for the mask
  image[12] = 1;   // planes
  image[14] = 32;  // bits
  Bytes ico = {0, 0, 1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 32, 0, static_cast<std::uint8_t>(image.size()), 0, 0, 0, 22, 0, 0, 0};
  ico.insert(ico.end(), image.begin(), image.end());
  return ico;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lumetra::fuzz::Input input(data, size);
  const std::uint8_t flags = input.Byte();
  lumetra::lmpack::TProductResources resources;
  if (flags & 1) resources.Icon = (flags & 2) ? input.Take(input.Le16()) : SmallIcon();
  if (!(flags & 4)) resources = lumetra::lmpack::InstallerResources("Fuzz \xC3\xBC", "1.2.3-rc", "Fuzzers", resources.Icon);
  const Bytes original = input.Rest();

  Bytes pe = original;
  const auto problem = lumetra::lmpack::SetProductResources(pe, resources);
  if (problem) {
    FUZZ_CHECK(pe == original);
    FUZZ_CHECK(!problem->empty());
    return 0;
  }
  Bytes again = pe;
  const auto second = lumetra::lmpack::SetProductResources(again, resources);
  FUZZ_CHECK(!second);
  FUZZ_CHECK(again == pe);
  return 0;
}
