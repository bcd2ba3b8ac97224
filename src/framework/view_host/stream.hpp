#pragma once
// The bytes of one channel end, read and written asynchronously on an Asio executor: a Unix
// stream socket on Linux, an overlapped pipe handle on Windows. Not thread-safe: one read and
// one write may be outstanding at a time, both started from the executor the stream was opened
// on (a strand when the context has several threads).

#include <cstddef>
#include <expected>
#include <memory>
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

    struct Impl;

private:
    explicit ByteStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velq::view_host
