// The account client's hot paths: decoding one large service reply (trim, base64, RC4, JSON
// and the envelope read) and building the Cookie header from a jar of 50 cookies.

#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api_client/replies.hpp"
#include "framework/http/cookie_jar.hpp"

namespace {

using namespace velq;

// An announcement list of about 100 KB, wrapped as the service sends it.
std::string large_reply() {
    nlohmann::json list = nlohmann::json::array();
    // The size is an estimate: each entry adds its text plus 40 bytes for the date, the keys and
    // the punctuation. Entry 0 counts 12 + 400 + 8 + 40 = 460 bytes, and the sum passes 102,400
    // after 222 entries.
    std::size_t size = 0;
    for (int i = 0; size < 100 * 1024; ++i) {
        std::string markdown = fmt::format("# Notice {}\n\n", i) + std::string(400, 'x') + " 通知 ";
        size += markdown.size() + 40;
        list.push_back({{"date", "2026-01-01"}, {"markdown", std::move(markdown)}});
    }
    const nlohmann::json envelope = {{"code", 200}, {"info", "ok"}, {"data", list}};
    // The newline lies outside the encoded payload, which gives the decoder white space to trim.
    // The key must be the one later passed to unwrap_envelope.
    return api_client::encode_api_payload(envelope.dump(), "Tulvomarkes") + "\n";
}

void BM_ReplyDecode100KB(benchmark::State& state) {
    const std::string body = large_reply();
    for (auto _ : state) {
        auto list = api_client::unwrap_envelope<records::AnnouncementList>(body, "Tulvomarkes");
        if (!list) state.SkipWithError("reply did not decode");
        benchmark::DoNotOptimize(list);
    }
    // Throughput is counted in bytes of the encoded body, not of the JSON inside it.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ReplyDecode100KB)->Unit(benchmark::kMicrosecond);

void BM_CookieHeader50(benchmark::State& state) {
    http::CookieJar jar;
    // One instant serves both storing and reading, so no cookie outlives its 3600 seconds however
    // long the run takes.
    const auto now = http::cookie_now();
    for (int i = 0; i < 50; ++i) {
        // Each path is a prefix of the path requested below, and the names differ, so no cookie
        // replaces another. Cookie 5 gets /v1/deep with a Domain attribute; cookie 6 gets /
        // without one.
        const char* path = i % 3 == 0 ? "/" : i % 3 == 1 ? "/v1" : "/v1/deep";
        jar.store("https://api.example.com/v1/login",
                  fmt::format("c{}=value{}; Path={}; Max-Age=3600{}", i, i, path, i % 2 ? "; Domain=.example.com" : ""),
                  now);
    }
    std::size_t length = 0;
    for (auto _ : state) {
        auto header = jar.header_for("https://api.example.com/v1/deep/userinfo", now);
        length = header.size();
        benchmark::DoNotOptimize(header);
    }
    state.counters["header_bytes"] = static_cast<double>(length);
}
BENCHMARK(BM_CookieHeader50)->Unit(benchmark::kMicrosecond);

}  // namespace
