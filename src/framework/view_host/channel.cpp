/*
 * Carries frames both ways over one stream, with everything held in a shared State that posted
 * closes and the writer coroutine keep alive after the Channel is gone. Reading takes whole frames
 * out of the decoder first and goes to the stream only when it holds none; receive() and
 * take_ready() both work this way. Writing tries the stream from the sender's thread and leaves
 * any rest to a single writer on the executor. The mutex guards the queue and its flags, and
 * `closing` is set before `closed` on every path.
 */
#include "framework/view_host/channel.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <spdlog/spdlog.h>

#include "framework/logging.hpp"
#include "framework/view_host/stream.hpp"

namespace velq::view_host {
namespace asio = boost::asio;

namespace {
// A frame may span many reads: one with a 16 MiB payload needs at least 257, as the header adds 4
// bytes.
constexpr std::size_t kReadChunk = 64 * 1024;
}  // namespace

struct Channel::State : std::enable_shared_from_this<Channel::State> {
    State(asio::any_io_executor ex, ByteStream s, std::size_t max)
        : executor(std::move(ex)), stream(std::move(s)), max_frame(max), decoder(max) {}

    asio::any_io_executor executor;
    ByteStream stream;  // on `executor` only
    std::size_t max_frame;

    // Reader side (the receiving coroutine).
    FrameDecoder decoder;
    std::vector<char> chunk = std::vector<char>(kReadChunk);
    std::optional<ChannelError> failed;

    // Writer side: any thread queues, the writer runs on `executor`.
    std::mutex mu;
    std::deque<std::string> queue;
    // True from the first queued frame until the writer finds the queue empty; while it is set,
    // new frames must go behind the queue to keep their order.
    bool writing = false;
    bool closing = false;  // no more frames are taken
    bool closed = false;   // the stream is closed

    void fail(ChannelError error) {
        // A later error is dropped, so every receive reports what ended the channel first.
        if (!failed) failed = std::move(error);
        shut(false);
    }

    bool is_closed() {
        std::lock_guard lock(mu);
        return closed;
    }

    // The next frame the decoder holds, nullopt when bytes must be read first, or the channel's
    // error (final).
    std::expected<std::optional<std::string>, ChannelError> decoded() {
        if (failed) return std::unexpected(*failed);
        auto frame = decoder.next();
        if (!frame) {
            fail(frame.error());
            return std::unexpected(frame.error());
        }
        return std::move(*frame);
    }

    // What a read into `chunk` gave: bytes, 0 at the peer's end, or its error (the channel's end
    // when `ours`: our own close cut it off).
    void take_read(const std::expected<std::size_t, std::string>& n, bool ours) {
        if (!n) {
            fail(ours ? closed_error() : io_error(n.error()));
        } else if (*n == 0) {
            fail(decoder.at_end());
        } else {
            decoder.feed(std::string_view(chunk.data(), *n));
        }
    }

    // Closes the stream on the executor; after the queue when `drain`.
    void shut(bool drain) {
        bool now = false;
        {
            std::lock_guard lock(mu);
            closing = true;
            if (!drain) queue.clear();
            // A running writer closes the stream itself when its queue runs out; closing it from
            // here would cut into the write in progress.
            now = !writing;
        }
        if (now) {
            asio::post(executor, [self = shared_from_this()] { self->close_stream(); });
        }
    }

    void close_stream() {
        std::lock_guard lock(mu);
        if (closed) return;
        closed = true;
        stream.close();
    }

    bool enqueue(std::string frame) {
        bool start = false;
        {
            std::lock_guard lock(mu);
            if (closing) return false;
            if (!writing && !closed) {
                // Done under the lock, so close_stream() cannot close the stream during the write
                // and no other sender's frame gets in between.
                auto sent = stream.try_write(frame);
                if (!sent) {
                    velq::log::get("velq::view_host")->warn("view channel write failed: {}", sent.error());
                    closing = true;
                    queue.clear();
                    asio::post(executor, [self = shared_from_this()] { self->close_stream(); });
                    return false;
                }
                if (*sent == frame.size()) return true;
                // Only the rest is queued: if 60 bytes of a 100-byte frame went out, the last 40
                // go first into the empty queue, so no later frame can split it.
                frame.erase(0, *sent);
            }
            queue.push_back(std::move(frame));
            start = !writing;
            // Set under the lock, so two senders cannot both start a writer.
            writing = true;
        }
        if (start) asio::co_spawn(executor, write_queue(shared_from_this()), asio::detached);
        return true;
    }

    static asio::awaitable<void> write_queue(std::shared_ptr<State> self) {
        for (;;) {
            std::string frame;
            {
                std::lock_guard lock(self->mu);
                if (self->queue.empty() || self->closed) {
                    // Cleared under the same lock as the empty check, so a frame queued right
                    // after starts a new writer instead of being stranded.
                    self->writing = false;
                    if (self->closing) break;
                    co_return;
                }
                frame = std::move(self->queue.front());
                self->queue.pop_front();
            }
            auto written = co_await self->stream.write_all(frame);
            // After a failed write the loop goes round once more: `closing` is set and the queue
            // is empty, so it ends and closes the stream.
            if (!written) {
                velq::log::get("velq::view_host")->warn("view channel write failed: {}", written.error());
                {
                    std::lock_guard lock(self->mu);
                    self->closing = true;
                    self->queue.clear();
                }
            }
        }
        self->close_stream();
    }
};

Channel::Channel(std::shared_ptr<State> state) : state_(std::move(state)) {}

Channel::~Channel() {
    if (state_) state_->shut(false);
}

std::expected<std::shared_ptr<Channel>, std::string> Channel::open(asio::any_io_executor executor, Endpoint end,
                                                                   std::size_t max_frame) {
    auto stream = ByteStream::open(executor, std::move(end));
    if (!stream) return std::unexpected(stream.error());
    auto state = std::make_shared<State>(std::move(executor), std::move(*stream), max_frame);
    return std::shared_ptr<Channel>(new Channel(std::move(state)));
}

asio::awaitable<std::expected<std::string, ChannelError>> Channel::receive_frame() {
    // The local copy keeps the State alive across the read even if the Channel is dropped
    // meanwhile.
    auto s = state_;
    for (;;) {
        auto frame = s->decoded();
        if (!frame) co_return std::unexpected(frame.error());
        if (*frame) co_return std::move(**frame);
        if (s->is_closed()) {
            s->fail(closed_error());
            continue;
        }
        auto n = co_await s->stream.read_some(s->chunk.data(), s->chunk.size());
        // is_closed() is asked after the read ends, so a read that failed through our own close is
        // reported as Closed, not Io.
        s->take_read(n, s->is_closed());
    }
}

asio::awaitable<std::expected<Message, ChannelError>> Channel::receive() {
    auto frame = co_await receive_frame();
    if (!frame) co_return std::unexpected(frame.error());
    auto message = decode_message(*frame);
    if (!message) {
        auto error = malformed_error(message.error());
        state_->fail(error);
        co_return std::unexpected(std::move(error));
    }
    co_return std::move(*message);
}

int Channel::readable_descriptor() const { return state_->stream.descriptor(); }

Channel::Ready Channel::take_ready() {
    auto s = state_;
    Ready out;
    for (;;) {
        auto frame = s->decoded();
        if (!frame) {
            out.ended = frame.error();
            return out;
        }
        if (*frame) {
            auto message = decode_message(**frame);
            if (!message) {
                s->fail(malformed_error(message.error()));
                // The messages read before it stay in the result; the next round adds the error
                // and returns.
                continue;
            }
            out.messages.push_back(std::move(*message));
            continue;
        }
        std::expected<std::optional<std::size_t>, std::string> n;
        bool closed = false;
        {
            // Under the lock: a close meanwhile would free the socket under the read.
            std::lock_guard lock(s->mu);
            closed = s->closed;
            if (!closed) n = s->stream.try_read(s->chunk.data(), s->chunk.size());
        }
        // Handled outside the lock, because fail() takes the same mutex again in shut() and would
        // deadlock.
        if (closed) {
            s->fail(closed_error());
            continue;
        }
        if (!n) {
            s->take_read(std::unexpected(n.error()), false);
        } else if (!*n) {
            return out;  // nothing more yet
        } else {
            s->take_read(**n, false);
        }
    }
}

bool Channel::send(const Message& message) { return send_frame(encode_message(message)); }

bool Channel::send_frame(std::string payload) {
    // The limit counts the payload without its header, as the decoder does; a payload of exactly
    // max_frame passes.
    if (payload.size() > state_->max_frame) {
        velq::log::get("velq::view_host")
            ->error("view channel message of {} bytes not sent: over the limit of {} bytes", payload.size(),
                    state_->max_frame);
        return false;
    }
    // True means written or queued, not that the peer has read it.
    return state_->enqueue(encode_frame(payload));
}

void Channel::close(bool drain) { state_->shut(drain); }

}  // namespace velq::view_host
