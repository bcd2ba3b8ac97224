#pragma once
// The view channel: messages (message.hpp) in frames (frame.hpp) over one end of the socket
// pair (stream.hpp). Both processes use it, the program on its runtime, the view on its own
// event loop's Asio context.
//
// Threads: open it on a strand (or a one-thread context) and receive from a coroutine on that
// executor, or from an event loop of one's own through take_ready(); send and close from any
// thread. Frames go out whole and in the order sent; a frame sent while nothing waits to be
// written goes out from the sender's thread when the socket takes it whole, so a call and its
// answer do not each wait for the executor's thread to wake.
//
// Errors are final: the first one (the peer closed, a message cut short, a length over the
// limit, a frame that is no message, a failed read) closes the channel, and every receive after
// it answers the same error. A failed write closes it too; what was queued is dropped.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "framework/view_host/endpoint.hpp"
#include "framework/view_host/frame.hpp"
#include "framework/view_host/message.hpp"

namespace velq::view_host {

class Channel : public std::enable_shared_from_this<Channel> {
public:
    // Takes over `end`. Error: the system's reason.
    static std::expected<std::shared_ptr<Channel>, std::string> open(boost::asio::any_io_executor executor,
                                                                     Endpoint end, std::size_t max_frame = kMaxFrame);
    ~Channel();

    // The next message, or the channel's error. One receiver at a time.
    boost::asio::awaitable<std::expected<Message, ChannelError>> receive();
    // The next frame as it came (no message read from it); the same errors but Malformed.
    boost::asio::awaitable<std::expected<std::string, ChannelError>> receive_frame();

    // For a receiver on an event loop of its own (in place of receive()): the descriptor to wait
    // for (-1 where there is none, and receive() is the way), and, each time it is readable,
    // the messages complete so far, with the channel's error once it ended after them. The
    // same thread every time.
    int readable_descriptor() const;
    struct Ready {
        std::vector<Message> messages;
        std::optional<ChannelError> ended;
    };
    Ready take_ready();

    // Queues one message. A message whose text is over the limit is not sent: it is logged
    // and the answer is false (the channel stays open); false as well once the channel is
    // closed. Nothing is queued then.
    bool send(const Message& message);
    bool send_frame(std::string payload);

    // Ends the channel: the peer reads its end after the frames queued so far (all of them
    // when `drain`, none otherwise). Dropping the last handle closes it without draining.
    void close(bool drain = true);

    struct State;

private:
    explicit Channel(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace velq::view_host
