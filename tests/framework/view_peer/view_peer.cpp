// Plays the view process for the supervisor's tests: takes its end of the channel from the
// last argument, reports how it was started, then follows the program's messages.
//
//   --fail-first=<n> --count-file=<path>  counts its starts in <path>; the first <n> end at once
//                                         with exit code 7, before reading anything
//   --never-ready                         never says Ready (stays starting)
//   --ignore-quit                         stays after Quit and after the channel closes
//
// First it sends Invoke "peer-started" whose arguments are {"start": <the Start message's
// text>, "remote_debugging": <the variable, or null>}, then Ready (and Shown when started
// shown). WindowShow -> Shown, WindowHide -> Hidden, Quit -> exit 0; Event "peer-exit" ends
// it with the payload's exit code; Event "peer-send" sends the payload's message text; any other
// Event comes back as Invoke "peer-heard" with {"message": the event's message text} as its
// arguments, an Answer or a web window message as Invoke "peer-got" with the message's text as
// its arguments.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "framework/environment.hpp"
#include "framework/view_host/channel.hpp"
#include "framework/view_host/supervisor.hpp"

namespace {

namespace asio = boost::asio;
using namespace velq::view_host;

struct Options {
    int fail_first = 0;
    std::string count_file;
    bool never_ready = false;
    bool ignore_quit = false;
    std::string channel;
};

[[noreturn]] void stay() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int count_start(const std::string& file) {
    int n = 0;
    {
        std::ifstream in(file);
        in >> n;
    }
    std::ofstream(file, std::ios::trunc) << ++n;
    return n;
}

Invoke peer_call(std::string command, std::string args) {
    return Invoke{0, 0, "main", "main", true, std::move(command), std::move(args)};
}

asio::awaitable<void> run(std::shared_ptr<Channel> channel, Options options) {
    auto first = co_await channel->receive();
    if (!first || !std::holds_alternative<Start>(*first)) std::_Exit(3);
    const Start start = std::get<Start>(*first);
    nlohmann::json report = {{"start", encode_message(start)}, {"remote_debugging", nullptr}};
    if (auto port = velq::env::variable(kRemoteDebuggingVariable)) report["remote_debugging"] = *port;
    channel->send(peer_call("peer-started", report.dump()));
    if (!options.never_ready) channel->send(Ready{});
    if (start.shown) channel->send(Shown{});
    for (;;) {
        auto message = co_await channel->receive();
        if (!message) {
            if (options.ignore_quit) stay();
            std::_Exit(0);
        }
        if (std::holds_alternative<WindowShow>(*message)) {
            channel->send(Shown{});
        } else if (std::holds_alternative<WindowHide>(*message)) {
            channel->send(Hidden{});
        } else if (std::holds_alternative<Quit>(*message)) {
            if (!options.ignore_quit) std::_Exit(0);
        } else if (auto* event = std::get_if<Event>(&*message)) {
            if (event->name == "peer-exit") std::_Exit(std::atoi(event->payload.c_str()));
            if (event->name == "peer-send") {
                channel->send_frame(event->payload);
            } else {
                channel->send(peer_call("peer-heard", nlohmann::json{{"message", encode_message(*event)}}.dump()));
            }
        } else if (std::holds_alternative<Answer>(*message) || web_window_label(*message) != nullptr) {
            channel->send(peer_call("peer-got", encode_message(*message)));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--fail-first=")) options.fail_first = std::atoi(argv[i] + 13);
        else if (arg.starts_with("--count-file=")) options.count_file = std::string(arg.substr(13));
        else if (arg == "--never-ready") options.never_ready = true;
        else if (arg == "--ignore-quit") options.ignore_quit = true;
        else if (arg.starts_with(kChannelArgument)) options.channel = std::string(arg.substr(kChannelArgument.size()));
    }
    if (!options.count_file.empty() && count_start(options.count_file) <= options.fail_first) return 7;
    auto end = Endpoint::adopt(options.channel);
    if (!end) return 4;
    asio::io_context io;
    auto channel = Channel::open(io.get_executor(), std::move(*end));
    if (!channel) return 5;
    asio::co_spawn(io, run(*channel, options), asio::detached);
    io.run();
    return 0;
}
