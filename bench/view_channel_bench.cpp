// One command's round trip through the view channel: the view sends an invoke, the program
// reads it and answers, the view reads the answer. Each side on a thread of its own, as in
// two processes; the answer's length is the argument (a short answer, a kept node list).
#include <benchmark/benchmark.h>

#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "framework/view_host/channel.hpp"

namespace {

namespace asio = boost::asio;
using namespace velq::view_host;

// The program's side: answers each invoke with `answer` until the channel ends.
asio::awaitable<void> answer_all(std::shared_ptr<Channel> channel, std::string answer) {
    for (;;) {
        auto message = co_await channel->receive();
        if (!message) co_return;
        if (auto* call = std::get_if<Invoke>(&*message)) channel->send(Answer{call->load, call->id, true, answer});
    }
}

asio::awaitable<void> call_loop(benchmark::State& state, std::shared_ptr<Channel> channel) {
    int id = 0;
    for (auto _ : state) {
        channel->send(Invoke{1, ++id, "main", "main", true, "get_proxies", R"({"group":"Proxy"})"});
        auto answer = co_await channel->receive();
        if (!answer) {
            state.SkipWithError(answer.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(answer->index());
    }
    // Closed here, while the view's context still runs: the program's side then ends.
    channel->close();
}

void BM_ViewChannelCommandRoundTrip(benchmark::State& state) {
    auto pair = make_endpoint_pair().value();
    asio::io_context program_io;
    asio::io_context view_io;
    auto program = Channel::open(program_io.get_executor(), std::move(pair.program)).value();
    auto view = Channel::open(view_io.get_executor(), std::move(pair.view)).value();
    std::string answer = "\"" + std::string(static_cast<std::size_t>(state.range(0)), 'n') + "\"";
    asio::co_spawn(program_io, answer_all(program, std::move(answer)), asio::detached);
    std::thread program_thread([&] { program_io.run(); });
    auto done = asio::co_spawn(view_io, call_loop(state, view), asio::use_future);
    view_io.run();
    done.get();
    program_thread.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ViewChannelCommandRoundTrip)->Arg(64)->Arg(16 * 1024)->Arg(1024 * 1024)->UseRealTime();

}  // namespace
