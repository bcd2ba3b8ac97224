// The view channel: frames split anywhere, every message across a real socket pair (a duplex
// pipe on Windows), frames up to the limit, each way the peer can fail it, and the same read
// from an event loop of one's own.
#include "framework/view_host/channel.hpp"

#ifndef _WIN32
#include <poll.h>
#endif

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "framework/view_host/stream.hpp"
#include "view_host_support.hpp"

namespace velq::view_host {
namespace {

namespace asio = boost::asio;
using test::run_until;

// Both the codec test and the socket test walk this list, so an entry added here is checked in
// both. It holds edge values on purpose: an absent geometry, negative coordinates, an escaped NUL
// inside JSON text, quotes and non-ASCII text, and an empty icon. The filled icon is 2 by 1
// pixels, so it needs 2 * 1 * 4 = 8 bytes. The web entries use the label "panel", which the
// round-trip test expects.
std::vector<Message> every_message() {
    return {
        Start{true, Geometry{-20, 40, 1280, 720, true}, "/proxies"},
        Start{false, std::nullopt, ""},
        WindowShow{"token-1"},
        WindowHide{},
        Quit{},
        Answer{3, 17, true, R"({"mode":"rule","ports":[7890]})"},
        Answer{3, 18, false, "Command plugin:shell|execute not allowed by ACL"},
        Event{"mihomo-log", R"("line with \"quotes\" and 中文")"},
        Event{"proxy-mode-error", R"("the proxy setting could not be given back")", true},
        Ready{},
        Invoke{2, 1, "main", "main", true, "get_config", R"({"key":"a\u0000b"})"},
        Shown{},
        Hidden{},
        Closed{},
        GeometryChanged{Geometry{0, 0, 800, 600, false}},
        LastViewChanged{"/settings"},
        RendererGone{"killed"},
        WindowState{true, false, 1.25},
        WindowState{false, true, 2.0},
        WindowIcon{2, 1, {0, 1, 2, 3, 250, 251, 252, 255}},
        WindowIcon{},
        WindowMinimize{true},
        WebWindowOpen{"panel", "Account", "https://example.test/login?a=1&b=2", 900, 700, 400, 300},
        WebCookie{"panel", "session", "v=1;x", ".example.test", "/", "https://example.test/", true, true},
        WebCookie{"panel", "pref", "", "example.test", "/app", "http://example.test/", false, false},
        WebLoad{"panel", "https://example.test/dashboard"},
        WebWindowRaise{"panel"},
        WebWindowClosed{"panel"},
    };
}

TEST(ViewChannelFrames, DecoderHandsOutWholeFramesHoweverTheBytesAreSplit) {
    // The empty payload makes a frame that is only a header, and 70000 is more than two length
    // bytes can hold, so the upper half of the header counts too.
    const std::vector<std::string> payloads = {"first", "", std::string(70000, 'x'), "\x00\x01\xff"};
    std::string stream;
    for (const auto& p : payloads) stream += encode_frame(p);
    // Pieces of 1 and 3 cut the 4-byte header itself, 4 ends exactly behind the first header, 4096
    // spreads the long payload over many feeds, and the last size delivers the whole stream at
    // once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        FrameDecoder decoder;
        std::vector<std::string> got;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            decoder.feed(std::string_view(stream).substr(at, piece));
            // One feed can complete several frames or none, so the decoder is drained before the
            // next feed. next() has three outcomes: an error, an empty optional when more bytes
            // are needed, or a frame, which may itself be an empty string.
            while (true) {
                auto frame = decoder.next();
                ASSERT_TRUE(frame) << frame.error().message;
                if (!*frame) break;
                got.push_back(std::move(**frame));
            }
        }
        EXPECT_EQ(got, payloads);
        // With no bytes left over, the end of the stream counts as an ordinary close. A leftover
        // part of a frame would give CutShort instead.
        EXPECT_EQ(decoder.at_end().kind, ChannelErrorKind::Closed);
    }
}

TEST(ViewChannelFrames, AnEndInsideAFrameOrALengthOverTheLimitIsAnError) {
    struct Case {
        std::string name;
        std::string bytes;
        std::size_t limit;
        ChannelErrorKind kind;
        std::string message;
    };
    // The byte counts in the texts include the 4-byte header: a 100-byte payload makes a frame of
    // 104, and cutting it at 14 leaves 10 payload bytes. The limit counts the payload alone, so
    // 101 is refused against 100. The first case passes its length explicitly because a NUL would
    // otherwise end the string early.
    const std::vector<Case> cases = {
        {"header cut", std::string("\x05\x00", 2), 100, ChannelErrorKind::CutShort,
         "the view channel ended inside a message: 2 of 4 bytes"},
        {"body cut", encode_frame(std::string(100, 'a')).substr(0, 14), 1000, ChannelErrorKind::CutShort,
         "the view channel ended inside a message: 14 of 104 bytes"},
        {"garbage length", "\xff\xff\xff\xff{\"type\":", kMaxFrame, ChannelErrorKind::TooLarge,
         "a view channel message of 4294967295 bytes is over the limit of 16777216 bytes"},
        {"one over", encode_frame(std::string(101, 'a')), 100, ChannelErrorKind::TooLarge,
         "a view channel message of 101 bytes is over the limit of 100 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDecoder decoder(c.limit);
        decoder.feed(c.bytes);
        auto frame = decoder.next();
        // A length over the limit is refused from the header alone, before the body has arrived:
        // the garbage case supplies only 8 bytes after its header. A cut frame is no error to
        // next(), which just asks for more; only at_end() can tell that no more will come.
        if (c.kind == ChannelErrorKind::TooLarge) {
            ASSERT_FALSE(frame);
            EXPECT_EQ(frame.error().message, c.message);
            // Nothing after a bad length is read as a frame.
            decoder.feed(encode_frame("ok"));
            // The failure is permanent because a bad length leaves no way to find where the next
            // frame starts, so even a well-formed frame fed later must not come out.
            EXPECT_FALSE(decoder.next());
        } else {
            ASSERT_TRUE(frame);
            EXPECT_FALSE(*frame);
        }
        // After a bad length, at_end() keeps reporting TooLarge and does not turn the unread
        // remainder into CutShort.
        EXPECT_EQ(decoder.at_end().kind, c.kind);
        EXPECT_EQ(decoder.at_end().message, c.message);
    }
}

TEST(ViewChannelMessages, EveryMessageReadsBackAsWritten) {
    for (const auto& m : every_message()) {
        SCOPED_TRACE(std::string(message_type(m)));
        auto back = decode_message(encode_message(m));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, m);
        // Only the web window messages name a web window.
        const std::string* label = web_window_label(m);
        // Ties the label lookup to the type names in both directions: a web type the lookup
        // forgets fails here, and so does another type that wrongly yields a label.
        EXPECT_EQ(label != nullptr, message_type(m).starts_with("web-"));
        if (label) EXPECT_EQ(*label, "panel");
    }
}

TEST(ViewChannelMessages, AFrameThatIsNoMessageSaysWhy) {
    // A missing field and one of the wrong type give the same text, as with `args` and `ok`. The
    // numbers sit at the edges: 4294967296 is 2^32, one more than 32 bits can hold, and a pixel
    // ratio of 0 is refused like an absent one. The 2 by 1 icon needs 8 bytes, but its base64 text
    // holds only 4.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "not a JSON object"},
        {"[1,2]", "not a JSON object"},
        {R"({"load":1})", "no `type`"},
        {R"({"type":"launch"})", "unknown type `launch`"},
        {R"({"type":"invoke","load":1,"id":2,"window":"main","webview":"main","local":true,"command":"x"})",
         "`invoke` needs `args` as a string"},
        {R"({"type":"answer","load":1,"id":4294967296,"ok":true,"payload":"1"})",
         "`answer` needs `id` as a 32-bit integer"},
        {R"({"type":"answer","load":1,"id":2,"ok":"yes","payload":"1"})", "`answer` needs `ok` as a boolean"},
        {R"({"type":"geometry","geometry":{"x":1,"y":2,"width":3,"maximized":false}})",
         "`geometry` needs `height` as a 32-bit integer"},
        {R"({"type":"window-icon","width":2,"height":1,"rgba":"AAECAw=="})",
         "`window-icon` needs `rgba` as base64 of width * height * 4 bytes"},
        {R"({"type":"window-icon","width":1,"height":1,"rgba":"not base64"})",
         "`window-icon` needs `rgba` as base64 of width * height * 4 bytes"},
        {R"({"type":"minimize"})", "`minimize` needs `minimized` as a boolean"},
        {R"({"type":"window-state","minimized":false,"active":true})",
         "`window-state` needs `pixel_ratio` as a number above 0"},
        {R"({"type":"window-state","minimized":false,"active":true,"pixel_ratio":0})",
         "`window-state` needs `pixel_ratio` as a number above 0"},
        {R"({"type":"window-state","minimized":0,"active":true,"pixel_ratio":1})",
         "`window-state` needs `minimized` as a boolean"},
        {R"({"type":"web-window-open","label":"panel","title":"","url":"x","width":1.5,"height":2,)"
         R"("min_width":0,"min_height":0})",
         "`web-window-open` needs `width` as a 32-bit integer"},
        {R"({"type":"web-cookie","label":"panel","name":"n","value":"v","domain":"d","path":"/",)"
         R"("origin":"o","secure":false})",
         "`web-cookie` needs `http_only` as a boolean"},
        {R"({"type":"web-load","label":"panel"})", "`web-load` needs `url` as a string"},
        {R"({"type":"web-window-raise","label":7})", "`web-window-raise` needs `label` as a string"},
        {R"({"type":"web-window-closed"})", "`web-window-closed` needs `label` as a string"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto m = decode_message(text);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error(), error);
    }
}

// Both ends of one pair on one context: the program's as a channel, the view's as a channel or
// as bare bytes.
struct Pair {
    // Declared first so that it is destroyed last: the channel and the endpoint below are bound to
    // this context or may be handed to it.
    asio::io_context io;
    std::shared_ptr<Channel> program;
    // view_channel() and view_bytes() both move the endpoint out of here, so a test may call just
    // one of them, and once.
    std::optional<Endpoint> view_end;

    // The limit given here applies to the program's channel only; view_channel() takes its own.
    // Failure is thrown because a fatal gtest assertion cannot be used in a constructor.
    explicit Pair(std::size_t limit = kMaxFrame) {
        auto pair = make_endpoint_pair();
        if (!pair) throw std::runtime_error(pair.error());
        program = Channel::open(io.get_executor(), std::move(pair->program), limit).value();
        view_end.emplace(std::move(pair->view));
    }
    std::shared_ptr<Channel> view_channel(std::size_t limit = kMaxFrame) {
        return Channel::open(io.get_executor(), std::move(*view_end), limit).value();
    }
    ByteStream view_bytes() { return ByteStream::open(io.get_executor(), std::move(*view_end)).value(); }

    // Runs a coroutine to its end from plain test code. No other thread runs the context, so
    // waiting on the future alone would block forever; run_until turns the context while the
    // zero-length wait polls for the result. get() then returns the value or rethrows what the
    // coroutine threw.
    template <class T>
    T await(asio::awaitable<T> body) {
        auto result = asio::co_spawn(io, std::move(body), asio::use_future);
        run_until(io, [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return result.get();
    }
};

TEST(ViewChannel, MessagesCrossBothWaysInOrder) {
    Pair pair;
    auto view = pair.view_channel();
    // The whole list is sent before anything is read, so send() must accept messages without a
    // reader waiting, and their order must survive the queueing.
    for (const auto& m : every_message()) ASSERT_TRUE(pair.program->send(m));
    for (const auto& m : every_message()) {
        SCOPED_TRACE(std::string(message_type(m)));
        auto got = pair.await(view->receive());
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, m);
    }
    Invoke call{1, 9, "main", "main", true, "get_config", "{}"};
    ASSERT_TRUE(view->send(call));
    auto back = pair.await(pair.program->receive());
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, Message(call));
}

TEST(ViewChannel, AFrameAtTheLimitCrossesWholeAndOneByteMoreIsNotSent) {
    Pair pair;
    auto view = pair.view_channel();
    std::string big(kMaxFrame, 'n');
    // Puts a varying letter at steps of 4093 bytes, which do not line up with power-of-two
    // buffers, so a lost, repeated or swapped block changes the content. As 4093 % 26 is 11, the
    // letters run a, l, w and so on.
    for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
    // The limit is inclusive: a payload of kMaxFrame bytes passes although its frame is 4 bytes
    // longer, and one more payload byte is refused.
    EXPECT_FALSE(pair.program->send_frame(std::string(kMaxFrame + 1, 'x')));
    ASSERT_TRUE(pair.program->send_frame(big));
    ASSERT_TRUE(pair.program->send(Ready{}));
    auto got = pair.await(view->receive_frame());
    ASSERT_TRUE(got) << got.error().message;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 16 MiB.
    EXPECT_TRUE(*got == big);
    // The refused frame left the channel as it was: the next message follows.
    auto next = pair.await(view->receive());
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(*next, Message(Ready{}));
}

TEST(ViewChannel, BytesWrittenInPiecesAreReadAsOneMessage) {
    Pair pair;
    auto raw = pair.view_bytes();
    const std::string frame = encode_frame(encode_message(LastViewChanged{"/rules"}));
    auto first = pair.program;
    // The read is started before any byte is written and stays pending across the pieces, so this
    // single receive() has to put the message together.
    auto message = asio::co_spawn(pair.io, first->receive(), asio::use_future);
    // The first piece of 5 holds the 4-byte header and one byte of the body, so the reader knows
    // the length long before it has the message.
    for (std::size_t at = 0; at < frame.size(); at += 5) {
        ASSERT_TRUE(pair.await(raw.write_all(std::string_view(frame).substr(at, 5))));
        // Gives the pending read its chance to take in the piece; without this the check below
        // could pass just because the reader had not run yet.
        test::settle(pair.io);
        if (at + 5 < frame.size()) {
            EXPECT_NE(message.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "after " << at + 5;
        }
    }
    ASSERT_TRUE(
        run_until(pair.io, [&] { return message.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    auto got = message.get();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, Message(LastViewChanged{"/rules"}));
}

struct PeerFailure {
    std::string name;
    std::string bytes;  // what the peer writes (after one Ready) before it closes its end
    ChannelErrorKind kind;
    std::string message;
    // These two failures show only when the stream ends. The other two are recognised from the
    // bytes alone, so the tests leave the peer's end open for them.
    bool closes() const { return kind == ChannelErrorKind::Closed || kind == ChannelErrorKind::CutShort; }
};

// The cut case sends 9 bytes of a frame of 4 + 10 = 14. In the garbage case the four characters
// "GET " are read as a little-endian length: 0x20544547 is 542393671. A `type` that is a number is
// reported like a missing one.
std::vector<PeerFailure> peer_failures() {
    return {
        {"closes between messages", encode_frame(encode_message(Ready{})), ChannelErrorKind::Closed,
         "the view channel was closed by its peer"},
        {"closes inside a message", encode_frame(encode_message(Ready{})) + encode_frame("0123456789").substr(0, 9),
         ChannelErrorKind::CutShort, "the view channel ended inside a message: 9 of 14 bytes"},
        {"garbage length", encode_frame(encode_message(Ready{})) + "GET / HTTP/1.1\r\n", ChannelErrorKind::TooLarge,
         "a view channel message of 542393671 bytes is over the limit of 16777216 bytes"},
        {"a frame that is no message", encode_frame(encode_message(Ready{})) + encode_frame("{\"type\":7}"),
         ChannelErrorKind::Malformed, "a view channel message could not be read: no `type`"},
    };
}

TEST(ViewChannel, EachWayThePeerFailsIsAClearFinalError) {
    for (const auto& c : peer_failures()) {
        SCOPED_TRACE(c.name);
        Pair pair;
        {
            auto raw = pair.view_bytes();
            ASSERT_TRUE(pair.await(raw.write_all(c.bytes)));
            if (c.closes()) raw.close();
            // The good message and the bad bytes were written together, yet the message must come
            // out first; the failure belongs to the next read.
            auto ready = pair.await(pair.program->receive());
            ASSERT_TRUE(ready) << ready.error().message;
            EXPECT_EQ(*ready, Message(Ready{}));
            auto error = pair.await(pair.program->receive());
            ASSERT_FALSE(error);
            EXPECT_EQ(error.error().kind, c.kind);
            EXPECT_EQ(error.error().message, c.message);
            // Final: asked again, the same error; nothing more is sent.
            auto again = pair.await(pair.program->receive());
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().message, c.message);
            test::settle(pair.io);
            // A failed read ends the sending side as well, even in the cases where the peer still
            // has its end open.
            EXPECT_FALSE(pair.program->send(Ready{}));
        }
    }
}

TEST(ViewChannel, AClosedChannelEndsThePeersReadAfterWhatWasQueued) {
    Pair pair;
    auto view = pair.view_channel();
    ASSERT_TRUE(pair.program->send(Quit{}));
    // Closes before the context has run again, so a message already accepted by send() must not be
    // dropped by the close.
    pair.program->close();
    auto quit = pair.await(view->receive());
    ASSERT_TRUE(quit) << quit.error().message;
    EXPECT_EQ(*quit, Message(Quit{}));
    auto end = pair.await(view->receive());
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, ChannelErrorKind::Closed);
}

#ifndef _WIN32
// Until `channel`'s socket has bytes (or its end) to read.
bool readable(Channel& channel) {
    // Waits at most 10 seconds. A timeout gives 0 and a poll error gives -1, so both come back as
    // false.
    pollfd wait{channel.readable_descriptor(), POLLIN, 0};
    return ::poll(&wait, 1, 10'000) == 1;
}

TEST(ViewChannelOwnLoop, TakeReadyHandsOverWhatCameThenThePeersFailure) {
    for (const auto& c : peer_failures()) {
        SCOPED_TRACE(c.name);
        Pair pair;
        auto raw = pair.view_bytes();
        ASSERT_TRUE(pair.await(raw.write_all(c.bytes)));
        if (c.closes()) raw.close();
        ASSERT_TRUE(readable(*pair.program));
        // take_ready() does not wait, hence the poll before it. One call returns the good message
        // together with the failure that follows it, so a caller has to handle `messages` before
        // acting on `ended`.
        auto ready = pair.program->take_ready();
        ASSERT_EQ(ready.messages, std::vector<Message>{Ready{}});
        ASSERT_TRUE(ready.ended);
        EXPECT_EQ(ready.ended->kind, c.kind);
        EXPECT_EQ(ready.ended->message, c.message);
        auto again = pair.program->take_ready();
        EXPECT_TRUE(again.messages.empty());
        ASSERT_TRUE(again.ended);
        EXPECT_EQ(again.ended->message, c.message);
    }
}

TEST(ViewChannelOwnLoop, TakeReadyStopsAtWhatIsMissingAndFindsWhatReceiveLeft) {
    Pair pair;
    auto raw = pair.view_bytes();
    auto none = pair.program->take_ready();
    EXPECT_TRUE(none.messages.empty());
    EXPECT_FALSE(none.ended);
    // Two messages in one write: receive() reads both and hands out the first.
    const Message start = Start{true, std::nullopt, "/rules"};
    const Message show = WindowShow{"t"};
    ASSERT_TRUE(pair.await(raw.write_all(encode_frame(encode_message(start)) + encode_frame(encode_message(show)))));
    auto first = pair.await(pair.program->receive());
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, start);
    // There is no poll before this call: receive() has already taken the second message off the
    // socket into the channel, so the descriptor might never signal it. A loop that switches from
    // receive() to polling must call take_ready() once first.
    auto left = pair.program->take_ready();
    EXPECT_EQ(left.messages, std::vector<Message>{show});
    EXPECT_FALSE(left.ended);
    // Half a message waits for its other half.
    const std::string frame = encode_frame(encode_message(Hidden{}));
    // Six bytes are the 4-byte header and two of the body.
    ASSERT_TRUE(pair.await(raw.write_all(frame.substr(0, 6))));
    ASSERT_TRUE(readable(*pair.program));
    // Takes the half off the socket and keeps it in the channel, so the next poll signals only
    // when new bytes come.
    auto half = pair.program->take_ready();
    EXPECT_TRUE(half.messages.empty());
    EXPECT_FALSE(half.ended);
    ASSERT_TRUE(pair.await(raw.write_all(frame.substr(6))));
    ASSERT_TRUE(readable(*pair.program));
    EXPECT_EQ(pair.program->take_ready().messages, std::vector<Message>{Hidden{}});
}
#endif

TEST(ViewChannel, ASendToAPeerThatHasGoneEndsTheChannel) {
    Pair pair;
    pair.view_bytes().close();
    // The first send may still be taken by the system; the peer's end shows by the second.
    (void)pair.program->send(Ready{});
    test::settle(pair.io);
    EXPECT_FALSE(pair.program->send(Ready{}));
    auto end = pair.await(pair.program->receive());
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, ChannelErrorKind::Closed);
}

TEST(ViewChannelEndpoint, AnArgumentThatNamesNoOpenChannelIsRefused) {
    // None of these gets as far as looking for an open channel: empty text, letters, trailing
    // letters, a negative number and zero are all refused with the same text.
    for (const std::string text : {"", "abc", "12x", "-3", "0"}) {
        SCOPED_TRACE(text);
        auto end = Endpoint::adopt(text);
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error(), "`" + text + "` names no channel");
    }
    auto pair = make_endpoint_pair();
    ASSERT_TRUE(pair) << pair.error();
    const std::string number = std::to_string(pair->view.number());
    // The number is still well formed but no longer open, which gives the other error. Nothing may
    // be opened between this reset and the adopt below, since the system could hand out the same
    // number again.
    pair->view.reset();
    auto closed = Endpoint::adopt(number);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "channel " + number + " is not open");
}

}  // namespace
}  // namespace velq::view_host
