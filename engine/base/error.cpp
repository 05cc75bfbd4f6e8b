/*
 * Error objects are immutable ErrorBase subclasses holding text alone, text with one cause, or
 * text with several causes. Error::New, MakeFormatted and Join choose the subclass by cause count.
 * Is walks Unwrap and Causes recursively and compares object addresses, so equal text never counts
 * as a match. Success is an Error with no object, and every accessor returns an empty value for
 * it.
 */
#include "engine/base/error.h"

namespace orvane::base {
namespace {

class textError final : public ErrorBase {
 public:
  explicit textError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class wrapError final : public ErrorBase {
 public:
  wrapError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

// Errorf with several %w, and Join.
class multiError final : public ErrorBase {
 public:
  multiError(std::string text, std::vector<Error> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Text() const override { return text_; }
  std::span<const Error> Causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

// Depth-first search: this object's address, then the single Unwrap cause, then each entry of
// Causes in order, stopping at the first hit. An empty err ends its branch.
bool isIn(const Error& err, const ErrorBase* target) {
  const ErrorBase* base = err.get();
  if (base == nullptr) {
    return false;
  }
  if (base == target) {
    return true;
  }
  if (isIn(base->Unwrap(), target)) {
    return true;
  }
  for (const Error& cause : base->Causes()) {
    if (isIn(cause, target)) {
      return true;
    }
  }
  return false;
}

}  // namespace

Error Error::New(std::string text) {
  return Error(std::make_shared<const textError>(std::move(text)));
}

std::string Error::Text() const { return impl_ ? impl_->Text() : std::string(); }

Error Error::Unwrap() const { return impl_ ? impl_->Unwrap() : Error(); }

std::span<const Error> Error::Causes() const {
  return impl_ ? impl_->Causes() : std::span<const Error>();
}

bool Error::Is(const Error& target) const {
  // An empty target matches only success. isIn could never report that, because it returns false
  // on an empty err.
  if (!target) {
    return !impl_;
  }
  return isIn(*this, target.get());
}

void FormatValue(std::string& out, const Error& err) {
  if (err) {
    out += err.Text();
  } else {
    out += "<nil>";
  }
}

Error Join(std::vector<Error> errs) {
  // Dropping successes first makes Join({}) or all-empty input return success. A single survivor
  // still gets a new multiError object with the same text.
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) {
    return Error();
  }
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) {
      text += '\n';
    }
    text += errs[i].Text();
  }
  return Error(std::make_shared<const multiError>(std::move(text), std::move(errs)));
}

namespace error_internal {

// Zero causes give textError. One gives wrapError, so Unwrap returns it. Several give multiError,
// whose Causes follow %w order.
Error MakeFormatted(std::string text, std::vector<Error> causes) {
  if (causes.empty()) {
    return Error(std::make_shared<const textError>(std::move(text)));
  }
  if (causes.size() == 1) {
    return Error(std::make_shared<const wrapError>(std::move(text), std::move(causes.front())));
  }
  return Error(std::make_shared<const multiError>(std::move(text), std::move(causes)));
}

}  // namespace error_internal
}  // namespace orvane::base
