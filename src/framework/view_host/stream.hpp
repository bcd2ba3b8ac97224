#pragma once
// The bytes of one channel end, read and written asynchronously on an Asio executor: a Unix
// stream socket on Linux, an overlapped pipe handle on Windows. Not thread-safe: one read and
// one write may be outstanding at a time, both started from the executor the stream was opened
// on (a strand when the context has several threads). The try_ calls never wait and may come
// from any thread, as long as the caller keeps close() and the asynchronous call of the same
// direction from running meanwhile: a message then goes out or comes in without first waking
// the executor's thread.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "framework/view_host/endpoint.hpp"

namespace velq::view_host {

class ByteStream {
public:
    // Takes over `end`. Error: the system's reason.
    static std::expected<ByteStream, std::string> open(boost::asio::any_io_executor executor, Endpoint end);
    ByteStream(ByteStream&&) noexcept;
    ByteStream& operator=(ByteStream&&) noexcept;
    ~ByteStream();

    // Some bytes into `data`; 0 when the peer closed its end. Error: the system's reason.
    boost::asio::awaitable<std::expected<std::size_t, std::string>> read_some(char* data, std::size_t size);
    // All of `bytes`. Error: the system's reason (a closed peer included).
    boost::asio::awaitable<std::expected<void, std::string>> write_all(std::string_view bytes);
    // Ends both directions; outstanding operations finish with an error.
    void close();

    // What of `bytes` went out at once: 0 when the socket is full (and always on Windows,
    // where the pipe is written overlapped only). Error: the system's reason.
    std::expected<std::size_t, std::string> try_write(std::string_view bytes);
    // Bytes read at once, 0 when the peer closed its end, nullopt when none are waiting (and
    // always on Windows). Error: the system's reason.
    std::expected<std::optional<std::size_t>, std::string> try_read(char* data, std::size_t size);
    // The socket, for an event loop that waits for it to be readable; -1 on Windows.
    int descriptor() const;

    struct Impl;

private:
    explicit ByteStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velq::view_host
