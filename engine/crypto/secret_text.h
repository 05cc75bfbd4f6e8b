// Text that carries secrets (configuration text with keys in hex).
//
// std::string grows by copying into new storage and freeing the old, which
// leaves copies of whatever it held in freed memory. SecretText grows by
// hand instead: the old storage is wiped before it is freed, and whatever is
// left is wiped on destruction. Not thread-safe; move-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvane::crypto {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(size_t capacity) { text_.reserve(capacity); }
  // Adopts `storage` (its capacity is reused, its content dropped and wiped).
  explicit SecretText(std::string&& storage);
  // Takes `text` over, content included (no copy is made).
  [[nodiscard]] static SecretText Holding(std::string&& text);
  ~SecretText() { Wipe(); }
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.text_.clear(); }
  SecretText& operator=(SecretText&&) = delete;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  SecretText& operator+=(std::string_view s);
  SecretText& operator+=(char c);
  // Two lower-case hex digits per byte.
  void AppendHex(std::span<const uint8_t> bytes);

  [[nodiscard]] std::string_view View() const { return text_; }
  [[nodiscard]] size_t size() const { return text_.size(); }
  [[nodiscard]] bool empty() const { return text_.empty(); }
  [[nodiscard]] char back() const { return text_.back(); }
  void pop_back() { text_.pop_back(); }
  // Wipes the content and keeps the storage.
  void Wipe();
  // Hands the text over; its new owner wipes it.
  [[nodiscard]] std::string Release();

 private:
  void reserveFor(size_t more);

  std::string text_;
};

}  // namespace orvane::crypto
