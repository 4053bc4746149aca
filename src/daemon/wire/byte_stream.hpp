#pragma once
// A byte stream served in place by the transport that carries it (a P2P stream): no descriptor under it, so
// code above the transport (the upgrade handlers) reads and writes it through this interface, as an Asio
// stream, without knowing the transport. Every call and every completion is on the stream's executor:
// whoever uses it runs there. Include only in transport code: it brings in Asio.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/rt/types.hpp"
#include "sys/ipc.hpp"

namespace qz::wire {

class ByteStream {
 public:
  using executor_type = rt::Executor;

  // A read or a write waiting on the stream.
  struct Op {
    bool read = true;
    boost::asio::mutable_buffer into;
    boost::asio::const_buffer from;
    std::function<void(boost::system::error_code, std::size_t)> done;
    boost::asio::cancellation_slot slot;
    // A write whose buffer (`from`) moves in whole (async_give): taken all at once, not copied.
    std::unique_ptr<char[]> owned;
  };

  virtual ~ByteStream() = default;

  virtual executor_type get_executor() const = 0;
  // What is there now: the count read (0 at the end of the stream), or none when nothing is yet.
  virtual std::optional<std::size_t> read_now(char* data, std::size_t size, boost::system::error_code& ec) = 0;
  // What the stream takes now: the count written; `ec` set once it cannot be written any more.
  virtual std::size_t write_now(std::string_view bytes, boost::system::error_code& ec) = 0;
  // `size` bytes of `data`, its buffer moved in whole and not copied, once the stream has room for any of
  // them: the caller's chunk may pass the stream's window by up to its size. Whether it took them; when not,
  // `data` is left with the caller. `ec` set once it cannot be written any more.
  virtual bool give_now(std::unique_ptr<char[]>& data, std::size_t size, boost::system::error_code& ec) = 0;
  // shutdown_send ends our direction once what is written went out; the others leave it alone.
  virtual void shutdown(boost::asio::socket_base::shutdown_type what, boost::system::error_code& ec) = 0;

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer into) {
          auto slot = slot_of(handler);  // before the handler moves into the erased one
          start(Op{true, into, {}, erase(handler), slot, nullptr});
        },
        token, first_of<boost::asio::mutable_buffer>(buffers));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer from) {
          auto slot = slot_of(handler);
          start(Op{false, {}, from, erase(handler), slot, nullptr});
        },
        token, first_of<boost::asio::const_buffer>(buffers));
  }

  // give_now once there is room: completes with `size` taken, or the failure.
  template <class Token>
  auto async_give(std::unique_ptr<char[]> data, std::size_t size, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, std::unique_ptr<char[]> data, std::size_t size) {
          auto slot = slot_of(handler);
          const boost::asio::const_buffer from(data.get(), size);
          start(Op{false, {}, from, erase(handler), slot, std::move(data)});
        },
        token, std::move(data), size);
  }

  // The halves' ends (ByteReadHalf, ByteWriteHalf): the reader stops taking the peer's bytes, the writer
  // ends our direction.
  virtual void drop_reader() = 0;
  virtual void drop_writer() = 0;
  // The stream turned into one end of a local socket pair (for whoever needs a descriptor), with `held`, what
  // was read from it and not used yet, first: the transport moves the bytes from here on, and this object
  // serves nothing more. None when no pair could be made (the stream is then reset).
  virtual std::optional<std::pair<sys::UnixStream, std::string>> to_socket_pair(std::string held) = 0;

 protected:
  // One read and one write at a time, as on a socket's halves; the completion never runs inside this call.
  virtual void start(Op op) = 0;

 private:
  template <class B, class Buffers>
  static B first_of(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
      if (B b(*it); b.size() > 0) return b;
    return B();
  }
  // std::function copies what it holds: the handler, which may only move, is shared.
  template <class H>
  static std::function<void(boost::system::error_code, std::size_t)> erase(H& handler) {
    auto held = std::make_shared<H>(std::move(handler));
    return [held](boost::system::error_code ec, std::size_t n) { std::move (*held)(ec, n); };
  }
  template <class H>
  static boost::asio::cancellation_slot slot_of(const H& handler) {
    return boost::asio::get_associated_cancellation_slot(handler);
  }
};

class ByteWriteHalf;

// The two directions of a ByteStream for two tasks on its executor, as the local socket's halves are:
// dropping the write half ends our direction, dropping the read half tells the peer to stop sending.
class ByteReadHalf {
 public:
  explicit ByteReadHalf(std::shared_ptr<ByteStream> s) : s_(std::move(s)) {}
  ByteReadHalf(ByteReadHalf&&) noexcept = default;
  ByteReadHalf& operator=(ByteReadHalf&& other) noexcept {
    if (this != &other) {
      if (s_) s_->drop_reader();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~ByteReadHalf() {
    if (s_) s_->drop_reader();
  }
  ByteStream& stream() { return *s_; }

 private:
  friend std::optional<std::pair<sys::UnixStream, std::string>> to_socket_pair(ByteReadHalf, ByteWriteHalf,
                                                                               std::string);
  std::shared_ptr<ByteStream> s_;
};

class ByteWriteHalf {
 public:
  explicit ByteWriteHalf(std::shared_ptr<ByteStream> s) : s_(std::move(s)) {}
  ByteWriteHalf(ByteWriteHalf&&) noexcept = default;
  ByteWriteHalf& operator=(ByteWriteHalf&& other) noexcept {
    if (this != &other) {
      if (s_) s_->drop_writer();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~ByteWriteHalf() {
    if (s_) s_->drop_writer();
  }
  ByteStream& stream() { return *s_; }

 private:
  friend std::optional<std::pair<sys::UnixStream, std::string>> to_socket_pair(ByteReadHalf, ByteWriteHalf,
                                                                               std::string);
  std::shared_ptr<ByteStream> s_;
};

// The halves turned into a local socket pair's end (ByteStream::to_socket_pair), with `held` first. On the
// stream's executor. The halves leave the stream to the pair: their ends drop nothing.
inline std::optional<std::pair<sys::UnixStream, std::string>> to_socket_pair(ByteReadHalf reader, ByteWriteHalf writer,
                                                                             std::string held) {
  auto s = std::move(reader.s_);
  writer.s_.reset();
  return s->to_socket_pair(std::move(held));
}

}  // namespace qz::wire
