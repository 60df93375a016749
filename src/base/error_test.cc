/*
 * Checks that a kind is recognised by the address of its object through any wrapping, and that
 * equal text alone never counts as a match. The remaining tests cover the edges where other things
 * enter the scheme: foreign exceptions, exception pointers and errno values.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

namespace emberline::base {
namespace {

constexpr ErrorKind ErrTestMissing{"not found"};
constexpr ErrorKind ErrTestOther{"other"};

TEST(ErrorTest, KindIsFoundThroughTwoWrappings) {
  const Error inner(ErrTestMissing, "no plan for claude:abc");
  // The inner wrap gives "scheduler: not found: ..." and the outer one puts "api: " before it.
  // Only the innermost error has a kind, so it is found two causes down.
  const Error outer = Error::wrap("api", Error::wrap("scheduler", inner));

  EXPECT_EQ(outer.message(), "api: scheduler: not found: no plan for claude:abc");
  EXPECT_TRUE(is(outer, ErrTestMissing));
  EXPECT_FALSE(is(outer, ErrTestOther));
  EXPECT_EQ(outer.kind(), nullptr);
  ASSERT_NE(outer.cause(), nullptr);
  ASSERT_NE(outer.cause()->cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->kind(), &ErrTestMissing);
}

TEST(ErrorTest, SameTextWithoutKindIsNotThatKind) {
  // Has the kind's text but no kind pointer, so neither it nor an error wrapping it may match.
  const Error look_alike("not found");
  EXPECT_EQ(look_alike.message(), Error(ErrTestMissing).message());
  EXPECT_FALSE(is(look_alike, ErrTestMissing));
  EXPECT_FALSE(is(Error::wrap("store", look_alike), ErrTestMissing));
  // A different kind object with the same text is a different kind.
  constexpr ErrorKind twin{"not found"};
  EXPECT_FALSE(is(Error(twin), ErrTestMissing));
}

TEST(ErrorTest, WithCauseKeepsTheKindUnderACustomText) {
  const Error e = Error::WithCause("store: plan 7 vanished", Error(ErrTestMissing));
  EXPECT_EQ(e.message(), "store: plan 7 vanished");
  EXPECT_TRUE(is(e, ErrTestMissing));
}

TEST(ErrorTest, ForeignExceptionsContributeTextOnly) {
  // There is no Error to keep here, so the cause stays null and the text is all that survives.
  const Error e = Error::wrap("config", std::runtime_error("boom"));
  EXPECT_EQ(e.message(), "config: boom");
  EXPECT_EQ(e.cause(), nullptr);

  // An Error passed as std::exception keeps its chain.
  const Error kinded(ErrTestMissing);
  const std::exception& as_std = kinded;
  // The static type picks the std::exception overload, which has to recover the Error by a cast.
  EXPECT_TRUE(is(Error::wrap("config", as_std), ErrTestMissing));
}

TEST(ErrorTest, IsWorksOnStdExceptionsAndPointers) {
  const Error e = Error::wrap("x", Error(ErrTestMissing));
  const std::exception& as_std = e;
  EXPECT_TRUE(is(as_std, ErrTestMissing));
  EXPECT_FALSE(is(std::runtime_error("not found"), ErrTestMissing));

  EXPECT_TRUE(is(std::make_exception_ptr(e), ErrTestMissing));
  EXPECT_FALSE(is(std::make_exception_ptr(std::runtime_error("not found")), ErrTestMissing));
  // An int is no std::exception at all, so it ends in the catch-all handler; the empty pointer
  // below must be turned away before any rethrow.
  EXPECT_FALSE(is(std::make_exception_ptr(42), ErrTestMissing));
  EXPECT_FALSE(is(std::exception_ptr(), ErrTestMissing));
}

TEST(ErrorTest, ErrnoErrorCarriesTheKinds) {
  struct Case {
    int errnum;
    const ErrorKind* kind;
  };
  const Case cases[] = {
      {ENOENT, &ErrNotExist},   {EEXIST, &ErrExist},    {EACCES, &ErrPermission},
      {EPERM, &ErrPermission},  {ENOTDIR, nullptr},     {EIO, nullptr},
  };
  const ErrorKind* all[] = {&ErrNotExist, &ErrExist, &ErrPermission};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errnum);
    const Error e = ErrnoError("open", "/x/y", c.errnum);
    // Tests the misses as well: EACCES must match ErrPermission and neither of the others, and EIO
    // must match none.
    for (const ErrorKind* k : all) EXPECT_EQ(is(e, *k), k == c.kind);
    // Wrapped once more, the kind stays.
    if (c.kind != nullptr) {
      EXPECT_TRUE(is(Error::wrap("config", e), *c.kind));
    }
  }
}

TEST(ErrorTest, ErrnoErrorText) {
  // The part after the colon is the C library's own wording for the errno.
  EXPECT_EQ(ErrnoError("open", "/x/y", ENOENT).message(), "open /x/y: No such file or directory");
  EXPECT_EQ(ErrnoError("pipe", "", EMFILE).message(), "pipe: Too many open files");
}

TEST(ErrorTest, ErrorTextOfAnyException) {
  EXPECT_EQ(ErrorText(std::make_exception_ptr(Error("a: b"))), "a: b");
  EXPECT_EQ(ErrorText(std::make_exception_ptr(std::runtime_error("rt"))), "rt");
  EXPECT_EQ(ErrorText(std::make_exception_ptr(7)), "unknown error");
  EXPECT_EQ(ErrorText(std::exception_ptr()), "");
}

}  // namespace
}  // namespace emberline::base
