// Secret memory: octet strings that are overwritten with zeros before their memory is released.
//
//   SecretBytes key(32);                  // zero-filled; wiped when freed or reallocated
//   SecretBytes copy = key.clone();       // copies are explicit, there is no copy constructor
//   SecretArray<64> seed;                 // the same rules at a size fixed at compile time
//   secure_wipe(&scratch, sizeof scratch);
//
// Both types are move-only. Equality compares contents in time that depends only on the lengths.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace pypelvane::types {

// Overwrites `n` octets at `p` with zeros in a way the compiler cannot elide.
void secure_wipe(void* p, std::size_t n) noexcept;

// Compares two octet strings in time that depends only on their lengths.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

namespace detail {

// Wipes every block it releases, so a vector that grows leaves no copy behind in freed memory.
template <class T>
struct WipingAllocator {
  static_assert(std::is_trivially_copyable_v<T>, "secrets are plain data");
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace detail

// A variable-size secret octet string (keys, shared secrets, decrypted secret values).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : v_(size) {}  // zero-filled
  explicit SecretBytes(std::span<const std::uint8_t> data) : v_(data.begin(), data.end()) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : v_(std::exchange(other.v_, {})) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    v_ = std::exchange(other.v_, {});
    return *this;
  }
  ~SecretBytes() = default;  // the allocator wipes the storage

  SecretBytes clone() const { return SecretBytes(span()); }

  std::uint8_t* data() { return v_.data(); }
  const std::uint8_t* data() const { return v_.data(); }
  std::size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  std::span<std::uint8_t> span() { return v_; }
  std::span<const std::uint8_t> span() const { return v_; }
  operator std::span<const std::uint8_t>() const { return v_; }
  std::uint8_t& operator[](std::size_t i) { return v_[i]; }
  std::uint8_t operator[](std::size_t i) const { return v_[i]; }

  // Shortens the string to its first `n` octets, wiping the rest (n > size() is a no-op).
  void truncate(std::size_t n) noexcept {
    if (n < v_.size()) {
      secure_wipe(v_.data() + n, v_.size() - n);
      v_.resize(n);
    }
  }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return constant_time_equal(a.span(), b.span());
  }

 private:
  std::vector<std::uint8_t, detail::WipingAllocator<std::uint8_t>> v_;
};

// A secret octet string of `N` octets, zero-initialised and wiped on destruction. A move copies
// the octets and wipes the source.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  SecretArray(SecretArray&& other) noexcept : a_(other.a_) { secure_wipe(other.a_.data(), N); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      a_ = other.a_;
      secure_wipe(other.a_.data(), N);
    }
    return *this;
  }
  ~SecretArray() { secure_wipe(a_.data(), N); }

  SecretArray clone() const {
    SecretArray c;
    c.a_ = a_;
    return c;
  }

  std::uint8_t* data() { return a_.data(); }
  const std::uint8_t* data() const { return a_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return a_; }
  std::span<const std::uint8_t, N> span() const { return a_; }
  operator std::span<const std::uint8_t>() const { return a_; }
  std::uint8_t& operator[](std::size_t i) { return a_[i]; }
  std::uint8_t operator[](std::size_t i) const { return a_[i]; }

  friend bool operator==(const SecretArray& a, const SecretArray& b) {
    return constant_time_equal(a.span(), b.span());
  }

 private:
  std::array<std::uint8_t, N> a_{};
};

}  // namespace pypelvane::types
