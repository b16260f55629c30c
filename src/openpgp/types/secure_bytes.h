// Storage for secrets: a byte vector whose memory is overwritten with zeros before it is released,
// including the old allocation when the vector grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

namespace pypelvane {

// Overwrites `n` octets at `p` with zeros in a way the compiler cannot elide.
void secure_wipe(void* p, std::size_t n) noexcept;

template <class T>
struct SecureAllocator {
  static_assert(std::is_trivially_copyable_v<T>, "secrets are plain data");
  using value_type = T;
  SecureAllocator() = default;
  template <class U>
  SecureAllocator(const SecureAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const SecureAllocator<U>&) const noexcept {
    return true;
  }
};

using SecureBytes = std::vector<std::uint8_t, SecureAllocator<std::uint8_t>>;

inline SecureBytes secure_copy(std::span<const std::uint8_t> s) { return SecureBytes(s.begin(), s.end()); }

}  // namespace pypelvane
