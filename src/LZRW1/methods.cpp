// The table of methods: one line per method, whose row its own file defines.
#include <array>
#include <cctype>

#include "LZRW1/method.h"

namespace lumetra::lzrw1 {

extern const TMethod kMethodLZRW1KH;  // method_lzrw1kh.cpp
extern const TMethod kMethodLZH;      // method_lzh.cpp
extern const TMethod kMethodLZMA;     // method_lzma.cpp

namespace {

const std::array<const TMethod*, 3> kMethods = {
    &kMethodLZRW1KH,
    &kMethodLZH,
    &kMethodLZMA,
};

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::span<const TMethod* const> Methods() { return kMethods; }

const TMethod* FindMethod(std::int32_t id) {
  for (const TMethod* method : kMethods) {
    if (method->Id == id) return method;
  }
  return nullptr;
}

const TMethod* FindMethodByName(std::string_view name) {
  for (const TMethod* method : kMethods) {
    if (SameIgnoringCase(name, method->OptionName) || SameIgnoringCase(name, method->Name)) return method;
  }
  return nullptr;
}

const TMethod& MethodForMode(TCompressMode mode) {
  for (const TMethod* method : kMethods) {
    if (method->Mode == mode) return *method;
  }
  // Auto is no method's mode; Good is what the component has always fallen back to.
  return MethodForMode(TCompressMode::Good);
}

const char* CoderFailureKind(const std::exception& failure) {
  for (const TMethod* method : kMethods) {
    if (const char* kind = method->CoderFailureKind(failure)) return kind;
  }
  return nullptr;
}

}  // namespace lumetra::lzrw1
