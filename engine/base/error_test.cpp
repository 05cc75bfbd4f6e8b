/*
 * These tests check Error and Result by their behaviour: success as an empty value, identity-based
 * Is, wrapping with %w, Join, typed lookup with As, and the aborts in Result. ErrClosed is a
 * sentinel shared by every test. codeError is a typed ErrorBase carrying an int for As.
 */
#include "engine/base/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orvane::base {
namespace {

// Created once at namespace scope. Tests compare against this exact object, so a fresh Error::New
// with the same text must not match it.
const Error ErrClosed = Error::New("use of closed connection");

// Its text is derived from code, e.g. 7 gives "code 7", which the Join and As tests expect inside
// longer texts.
class codeError final : public ErrorBase {
 public:
  explicit codeError(int code) : code(code) {}
  std::string Text() const override { return Sprintf("code %d", code); }
  const int code;
};

TEST(ErrorTest, SuccessIsEmpty) {
  const Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Text(), "");
  EXPECT_EQ(Sprintf("%v", ok), "<nil>");
  EXPECT_TRUE(ok.Is(Error()));
  EXPECT_FALSE(ok.Is(ErrClosed));
  EXPECT_EQ(ok.As<codeError>(), nullptr);
  EXPECT_FALSE(ok.Unwrap());
}

TEST(ErrorTest, IsComparesIdentityNotText) {
  const Error sameText = Error::New("use of closed connection");
  const Error copy = ErrClosed;
  EXPECT_TRUE(ErrClosed);
  EXPECT_EQ(Sprintf("%v", ErrClosed), "use of closed connection");
  EXPECT_TRUE(copy.Is(ErrClosed));
  EXPECT_TRUE(copy == ErrClosed);
  // The text is the same but the object is different, so both Is and == are false.
  EXPECT_FALSE(sameText.Is(ErrClosed));
  EXPECT_FALSE(sameText == ErrClosed);
  EXPECT_FALSE(ErrClosed.Is(Error()));
}

TEST(ErrorTest, ErrorfWrapsWithW) {
  const Error inner = Errorf("bind: %w", ErrClosed);
  // The outer %w renders inner's full text, so one Text() shows the whole chain, while each Unwrap
  // call steps back one level.
  const Error outer = Errorf("CreateTUN: %w (attempt %d)", inner, 3);
  EXPECT_EQ(outer.Text(), "CreateTUN: bind: use of closed connection (attempt 3)");
  EXPECT_TRUE(outer.Unwrap() == inner);
  EXPECT_TRUE(outer.Unwrap().Unwrap() == ErrClosed);
  EXPECT_TRUE(outer.Is(ErrClosed));
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(inner.Is(outer));
  EXPECT_FALSE(outer.Is(Error::New("use of closed connection")));
}

TEST(ErrorTest, ErrorfWithoutWDoesNotWrap) {
  const Error e = Errorf("read: %v", ErrClosed);
  EXPECT_EQ(e.Text(), "read: use of closed connection");
  EXPECT_FALSE(e.Unwrap());
  EXPECT_FALSE(e.Is(ErrClosed));
}

TEST(ErrorTest, ErrorfWithBadWWrapsNothing) {
  const Error notError = Errorf("x: %w", 5);
  // 5 is not an Error, so FormatTo prints the bad-verb form and records no cause. An empty Error
  // takes the same path and shows as <nil>.
  EXPECT_EQ(notError.Text(), "x: %!w(5)");
  EXPECT_FALSE(notError.Unwrap());
  const Error success = Errorf("x: %w", Error());
  EXPECT_EQ(success.Text(), "x: %!w(<nil>)");
  EXPECT_FALSE(success.Unwrap());
}

TEST(ErrorTest, ErrorfWithSeveralW) {
  const Error other = Error::New("other");
  const Error e = Errorf("%w; %w", ErrClosed, other);
  EXPECT_EQ(e.Text(), "use of closed connection; other");
  // Two %w arguments produce a multiError: Unwrap is empty, and both causes are reachable only
  // through Causes.
  EXPECT_FALSE(e.Unwrap());
  ASSERT_EQ(e.Causes().size(), 2u);
  EXPECT_TRUE(e.Is(ErrClosed));
  EXPECT_TRUE(e.Is(other));
}

TEST(ErrorTest, JoinDropsSuccessAndSearchesAll) {
  EXPECT_FALSE(Join({}));
  EXPECT_FALSE(Join({Error(), Error()}));

  const Error typed(std::make_shared<const codeError>(7));
  // The empty Error is dropped, leaving three texts joined by newlines. codeError sits one level
  // under the second entry, and As still finds it.
  const Error joined = Join({Error::New("first"), Error(), Errorf("second: %w", typed), ErrClosed});
  EXPECT_EQ(joined.Text(), "first\nsecond: code 7\nuse of closed connection");
  EXPECT_TRUE(joined.Is(ErrClosed));
  EXPECT_TRUE(joined.Is(typed));
  ASSERT_NE(joined.As<codeError>(), nullptr);
  EXPECT_EQ(joined.As<codeError>()->code, 7);
  EXPECT_EQ(Join({ErrClosed}).Text(), ErrClosed.Text());
}

TEST(ErrorTest, AsFindsTypedErrorAlongTheChain) {
  const Error typed(std::make_shared<const codeError>(42));
  const Error chain = Errorf("outer: %w", Errorf("middle: %w", typed));
  const codeError* found = chain.As<codeError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 42);
  EXPECT_EQ(chain.Text(), "outer: middle: code 42");
  // Under %v the typed error becomes text only, so As finds nothing.
  EXPECT_EQ(Errorf("flat: %v", typed).As<codeError>(), nullptr);
}

TEST(ResultTest, HoldsValueOrError) {
  const Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), 5);
  EXPECT_FALSE(ok.error());

  const Result<int> failed = Errorf("parse: %w", ErrClosed);
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(ErrClosed));

  const Result<std::string> fromLiteral = "text";
  EXPECT_EQ(*fromLiteral, "text");
  EXPECT_EQ(fromLiteral->size(), 4u);

  Result<std::unique_ptr<int>> moveOnly = std::make_unique<int>(9);
  const std::unique_ptr<int> taken = std::move(moveOnly).value();
  EXPECT_EQ(*taken, 9);
}

TEST(ResultDeathTest, ValueOfAnErrorAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Result<int> failed = Error::New("boom");
  EXPECT_DEATH((void)failed.value(), "boom");
  // Building a Result from success calls Fatal in the constructor, so the expected output is that
  // Fatal message.
  EXPECT_DEATH((void)Result<int>{Error()}, "success Error");
}

}  // namespace
}  // namespace orvane::base
