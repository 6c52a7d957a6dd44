// The functions through which the C++ library raises its own errors (a string asked to grow
// past its largest size, a position out of range, ...), for the installer and the setup
// program.
//
// The library's versions throw std::length_error, std::out_of_range and their kin, whose
// constructors bring its second string implementation (with std::random_device and more,
// about 50 KB) into both programs, which travel inside every package. These have the same
// names, so the library's are never linked: each throws an exception with the same message
// (lumetra::error::TError; std::bad_alloc, std::bad_cast, ... as before), which the programs'
// handlers (catch std::exception, what()) report as they did. Only the exception's type
// differs, and no code of the programs catches these by their own types.
//
// Every function of the library's file is defined here: one left out would bring that file
// back, and the link would fail on the names defined twice.

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <typeinfo>

#include "error/error.h"

namespace {

// The library's formatter for out-of-range messages understands %s, %zu and %%: so does
// this one.
void Format(char* out, std::size_t room, const char* format, std::va_list args) {
  std::size_t at = 0;
  auto put = [&](char c) {
    if (at + 1 < room) out[at++] = c;
  };
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      put(*p);
    } else if (p[1] == 's') {
      for (const char* s = va_arg(args, const char*); *s != '\0'; ++s) put(*s);
      ++p;
    } else if (p[1] == 'z' && p[2] == 'u') {
      std::size_t value = va_arg(args, std::size_t);
      char digits[24];
      int n = 0;
      do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
      } while (value != 0);
      while (n > 0) put(digits[--n]);
      p += 2;
    } else if (p[1] == '%') {
      put('%');
      ++p;
    } else {
      put(*p);
    }
  }
  out[at] = '\0';
}

[[noreturn]] void Raise(const char* message) { throw lumetra::error::TError(message); }

}  // namespace

namespace std {

void __throw_bad_exception() { throw std::bad_exception(); }
void __throw_bad_alloc() { throw std::bad_alloc(); }
void __throw_bad_array_new_length() { throw std::bad_array_new_length(); }
void __throw_bad_cast() { throw std::bad_cast(); }
void __throw_bad_typeid() { throw std::bad_typeid(); }
void __throw_logic_error(const char* message) { Raise(message); }
void __throw_domain_error(const char* message) { Raise(message); }
void __throw_invalid_argument(const char* message) { Raise(message); }
void __throw_length_error(const char* message) { Raise(message); }
void __throw_out_of_range(const char* message) { Raise(message); }
void __throw_runtime_error(const char* message) { Raise(message); }
void __throw_range_error(const char* message) { Raise(message); }
void __throw_overflow_error(const char* message) { Raise(message); }
void __throw_underflow_error(const char* message) { Raise(message); }

void __throw_out_of_range_fmt(const char* format, ...) {
  char message[512];
  std::va_list args;
  va_start(args, format);
  Format(message, sizeof message, format, args);
  va_end(args);
  Raise(message);
}

}  // namespace std
