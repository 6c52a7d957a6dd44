// TError: the base of the project's exception types (the component's, the coders', the
// archive's). It carries one message, which what() returns, and behaves as
// std::runtime_error does for the code that catches it (catch std::exception, read what()),
// but keeps its text itself: copies share one reference-counted, immutable copy of the
// message, so copying never allocates and never throws. It does not derive from
// std::runtime_error, whose constructors bring a second string implementation of the
// standard library into every program that throws one (about 45 KB in the Windows
// programs).
//
// Thread safety: a TError may be copied and destroyed on several threads at once (the
// count is atomic); the text never changes.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace lumetra::error {

class TError : public std::exception {
 public:
  // Throws std::bad_alloc when the message cannot be stored.
  explicit TError(std::string_view message);
  explicit TError(const char* message) : TError(std::string_view(message)) {}
  explicit TError(const std::string& message) : TError(std::string_view(message)) {}
  TError(const TError& other) noexcept;
  TError& operator=(const TError& other) noexcept;
  ~TError() override;

  const char* what() const noexcept override;

 private:
  struct Text;
  static void Release(Text* text) noexcept;  // drops one owner; the last frees the text
  Text* text_;
};

}  // namespace lumetra::error
