// Storage for secret octets that is wiped when it goes away.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "openpgp/types/secure_bytes.h"

namespace pypelvane::pqc {

// Overwrites `n` octets at `p` with zeros in a way the compiler may not drop as a dead store.
inline void wipe(void* p, std::size_t n) { pypelvane::secure_wipe(p, n); }

template <class T>
void wipe_object(T& v) {
  wipe(&v, sizeof v);
}

// A fixed-size array of secret octets, wiped on destruction.
template <std::size_t N>
class SecureArray {
 public:
  SecureArray() = default;
  SecureArray(const SecureArray&) = default;
  SecureArray& operator=(const SecureArray&) = default;
  ~SecureArray() { wipe(data_.data(), N); }

  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  static constexpr std::size_t size() { return N; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }
  std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(data_); }
  std::span<const std::uint8_t, N> span() const { return std::span<const std::uint8_t, N>(data_); }
  operator std::span<const std::uint8_t>() const { return data_; }

 private:
  std::array<std::uint8_t, N> data_{};
};

// A variable-size buffer of secret octets, wiped on destruction and before it is reallocated.
class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(std::size_t n) : data_(n) {}
  explicit SecureBytes(std::span<const std::uint8_t> s) : data_(s.begin(), s.end()) {}
  SecureBytes(const SecureBytes&) = default;
  SecureBytes(SecureBytes&& o) noexcept : data_(std::move(o.data_)) {}
  SecureBytes& operator=(const SecureBytes& o) {
    if (this != &o) {
      clear();
      data_ = o.data_;
    }
    return *this;
  }
  SecureBytes& operator=(SecureBytes&& o) noexcept {
    if (this != &o) {
      clear();
      data_ = std::move(o.data_);
    }
    return *this;
  }
  ~SecureBytes() { clear(); }

  void clear() {
    if (!data_.empty()) {
      wipe(data_.data(), data_.size());
    }
    data_.clear();
  }
  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }
  std::span<std::uint8_t> span() { return data_; }
  std::span<const std::uint8_t> span() const { return data_; }
  operator std::span<const std::uint8_t>() const { return data_; }

 private:
  std::vector<std::uint8_t> data_;
};

}  // namespace pypelvane::pqc
