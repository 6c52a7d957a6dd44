// TError: the message survives every copy, assignment and the end of the object it came
// from (the sanitizer builds catch a text freed too early or twice), and the project's
// exception types keep their messages and their place under std::exception.
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LZRW1/lzrw1.h"
#include "error/error.h"
#include "lzh/lzh.h"

namespace lumetra::error {
namespace {

TEST(ErrorTest, MessageSurvivesCopiesAndAssignments) {
  const std::string long_text(300, 'x');
  struct Case {
    const char* name;
    std::string message;
  };
  const Case cases[] = {{"empty", ""}, {"short", "Cannot open file a.txt"}, {"long", long_text},
                        {"embedded zero cut by what()", std::string("ab\0cd", 5)}};
  for (const Case& c : cases) {
    const std::string expected = c.message.c_str();  // what() ends at the first zero
    auto original = std::make_unique<TError>(c.message);
    TError copy(*original);
    TError assigned("other");
    assigned = *original;
    original.reset();  // the copies own the text now
    EXPECT_EQ(copy.what(), expected) << c.name;
    EXPECT_EQ(assigned.what(), expected) << c.name;
    assigned = assigned;  // self-assignment keeps the text
    EXPECT_EQ(assigned.what(), expected) << c.name;
    TError other("replaced");
    copy = other;  // drops its share of the first text
    EXPECT_STREQ(copy.what(), "replaced") << c.name;
    EXPECT_EQ(assigned.what(), expected) << c.name;
  }
}

TEST(ErrorTest, CopiesOnSeveralThreadsShareOneText) {
  const TError shared("shared message");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 10000; ++i) {
        TError copy(shared);
        TError again = copy;
        if (std::string(again.what()) != "shared message") std::terminate();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_STREQ(shared.what(), "shared message");
}

TEST(ErrorTest, ProjectExceptionsAreCaughtAsStdExceptionWithTheirMessage) {
  try {
    throw lzrw1::ELzrw1Exception("Lzrw1 decompression : input stream contains no valid header !",
                                 lzrw1::TOutcome::BadId);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Lzrw1 decompression : input stream contains no valid header !");
    const auto* own = dynamic_cast<const lzrw1::ELzrw1Exception*>(&e);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->Outcome(), lzrw1::TOutcome::BadId);
  }
  try {
    throw lzh::ElzhException("no memory");
  } catch (const TError& e) {
    EXPECT_STREQ(e.what(), "no memory");
  }
}

}  // namespace
}  // namespace lumetra::error
