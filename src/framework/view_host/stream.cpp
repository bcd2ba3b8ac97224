/*
 * Reads and writes one channel end through an Asio object, a stream handle on Windows and a local
 * socket elsewhere, hidden in Impl so that users of the header do not pull it in. open() moves the
 * handle into that object, which owns it from then on. The asynchronous calls turn error codes
 * into expected values instead of throwing. The try_ calls go straight to the socket, and on
 * Windows report that nothing was done, so the caller falls back to the asynchronous ones.
 */
#include "framework/view_host/stream.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#ifdef _WIN32
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/local/stream_protocol.hpp>
#endif

namespace velq::view_host {
namespace asio = boost::asio;
using boost::system::error_code;

struct ByteStream::Impl {
#ifdef _WIN32
    using Native = asio::windows::stream_handle;
#else
    using Native = asio::local::stream_protocol::socket;
#endif
    explicit Impl(asio::any_io_executor ex) : native(std::move(ex)) {}
    Native native;
};

ByteStream::ByteStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Impl to destroy
// it.
ByteStream::ByteStream(ByteStream&&) noexcept = default;
ByteStream& ByteStream::operator=(ByteStream&&) noexcept = default;
ByteStream::~ByteStream() = default;

std::expected<ByteStream, std::string> ByteStream::open(asio::any_io_executor executor, Endpoint end) {
    if (!end.valid()) return std::unexpected(std::string("no channel end"));
    auto impl = std::make_unique<Impl>(std::move(executor));
    error_code ec;
#ifdef _WIN32
    impl->native.assign(end.get(), ec);
#else
    impl->native.assign(asio::local::stream_protocol(), end.get(), ec);
#endif
    if (ec) return std::unexpected(ec.message());
    // Given up only after assign() succeeded, so that at each moment one side alone owns the
    // handle.
    end.release();
    return ByteStream(std::move(impl));
}

asio::awaitable<std::expected<std::size_t, std::string>> ByteStream::read_some(char* data, std::size_t size) {
    error_code ec;
    const std::size_t n = co_await impl_->native.async_read_some(asio::buffer(data, size),
                                                                 asio::redirect_error(asio::use_awaitable, ec));
    // Bytes that arrived are handed on even if an error came with them.
    if (n > 0) co_return n;
    // A pipe reports its closed writer as a broken pipe, a socket as the end of the stream.
    if (ec == asio::error::eof || ec == asio::error::broken_pipe || ec == asio::error::connection_reset) co_return 0;
    if (ec) co_return std::unexpected(ec.message());
    // No bytes and no error, as a `size` of 0 may give, also reads as a closed peer, so callers
    // pass a size above 0.
    co_return 0;
}

// `bytes` is only a view: its memory must stay alive until the await is over. After an error, part
// of it may already be out.
asio::awaitable<std::expected<void, std::string>> ByteStream::write_all(std::string_view bytes) {
    error_code ec;
    co_await asio::async_write(impl_->native, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
}

void ByteStream::close() {
    error_code ignored;
    // Cancelled first: Wine leaves a pipe read pending when only its handle is closed, and the
    // context's shutdown then waits for it for ever.
    impl_->native.cancel(ignored);
    impl_->native.close(ignored);
}

#ifdef _WIN32
std::expected<std::size_t, std::string> ByteStream::try_write(std::string_view) { return 0; }

std::expected<std::optional<std::size_t>, std::string> ByteStream::try_read(char*, std::size_t) { return std::nullopt; }

int ByteStream::descriptor() const { return -1; }
#else
// May send only part: if 60 of 100 bytes fit, it returns 60 and the caller still owes the other
// 40. MSG_NOSIGNAL makes a closed peer an error instead of a SIGPIPE that would end the process.
std::expected<std::size_t, std::string> ByteStream::try_write(std::string_view bytes) {
    for (;;) {
        const ssize_t n = ::send(impl_->native.native_handle(), bytes.data(), bytes.size(),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        // Interrupted before a byte moved, so trying again neither loses nor repeats data.
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return std::unexpected(std::error_code(errno, std::system_category()).message());
    }
}

std::expected<std::optional<std::size_t>, std::string> ByteStream::try_read(char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(impl_->native.native_handle(), data, size, MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        // As read_some: a peer gone is the stream's end.
        if (errno == ECONNRESET || errno == EPIPE) return std::size_t{0};
        return std::unexpected(std::error_code(errno, std::system_category()).message());
    }
}

// The stream still owns it; callers wait on it but do not close it.
int ByteStream::descriptor() const { return impl_->native.native_handle(); }
#endif

}  // namespace velq::view_host
