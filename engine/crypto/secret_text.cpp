/*
 * Holds secret text in one std::string whose old buffers are zeroed before they are freed: each
 * append calls reserveFor first, which moves the content into a larger buffer by hand, so the
 * append itself never reallocates.
 */
#include "engine/crypto/secret_text.h"

#include <algorithm>
#include <utility>

#include "engine/base/hex.h"
#include "engine/crypto/crypto.h"

namespace orvane::crypto {

SecretText::SecretText(std::string&& storage) : text_(std::move(storage)) { Wipe(); }

SecretText SecretText::Holding(std::string&& text) {
  SecretText t;
  t.text_ = std::move(text);
  return t;
}

void SecretText::reserveFor(size_t more) {
  if (text_.size() + more <= text_.capacity()) return;
  std::string bigger;
  // At least doubles the capacity; e.g. capacity 10, size 8, more 5 gives max(20, 13) = 20 bytes.
  bigger.reserve(std::max(text_.capacity() * 2, text_.size() + more));
  bigger.append(text_);
  // Runs while text_ still names the old buffer, which the swap then hands to bigger to be freed
  // already zeroed.
  Wipe();
  text_.swap(bigger);
}

SecretText& SecretText::operator+=(std::string_view s) {
  reserveFor(s.size());
  text_.append(s);
  return *this;
}

SecretText& SecretText::operator+=(char c) {
  reserveFor(1);
  text_.push_back(c);
  return *this;
}

void SecretText::AppendHex(std::span<const uint8_t> bytes) {
  reserveFor(bytes.size() * 2);
  const size_t at = text_.size();
  // Within the reserved capacity: no reallocation leaves a copy behind.
  text_.resize(at + bytes.size() * 2);
  base::EncodeHex(std::span<char>(text_).subspan(at), bytes);
}

void SecretText::Wipe() {
  SecureZero(text_.data(), text_.size());
  text_.clear();
}

std::string SecretText::Release() { return std::exchange(text_, {}); }

}  // namespace orvane::crypto
