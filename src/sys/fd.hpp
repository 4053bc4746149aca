#pragma once
// The one owner of a raw file descriptor: closed exactly once (on destruction, reset or close), so an early
// return or an exception cannot leak it. Move-only. Handing a descriptor to another owner (an Asio object)
// goes through release(), after that owner has accepted it.

#include <string_view>
#include <utility>

#include "support/error.hpp"

namespace qz::sys {

class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (its error ignored) and holds `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes the held descriptor; 0, or the errno of close's own failure (a file's delayed write error shows
  // there). The descriptor is gone either way: close is never retried.
  int close() noexcept;

  // A close-on-exec duplicate numbered at least `lowest`.
  Result<Fd> duplicate(int lowest = 0) const;

 private:
  int fd_ = -1;
};

// Both ends of a new close-on-exec pipe.
struct Pipe {
  Fd read;
  Fd write;
};
Result<Pipe> make_pipe();

// Writes every byte of `bytes` to `fd`, blocking the calling thread until done. Interrupted writes are
// retried; a non-blocking descriptor that is full is waited on. A write that takes nothing is an error (os_error
// 0); any other failure is the OS error of `write` (os_error set), with an unknown part of the bytes written.
Result<void> write_all(int fd, std::string_view bytes);

}  // namespace qz::sys
