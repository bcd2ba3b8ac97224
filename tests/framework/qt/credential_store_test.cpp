// What the credential store answers before any job reaches the store; the store itself is
// tested against a real Secret Service in tests/credentials.

#include "framework/qt/credential_store.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/qt/headless.hpp"
#include "framework/runtime/runtime.hpp"

namespace velq::shell {
namespace {

using namespace std::string_literals;

// An application handle whose main thread has gone: a job handed to it is dropped, so an
// operation that reaches the job stage answers "the event loop has ended" at once.
Application app_without_loop(std::string identifier) {
    HeadlessApp headless(AppConfig{.identifier = std::move(identifier)});
    return headless.app();
}

struct Answers {
    std::string store;
    std::string read;
    std::string erase;
};

std::string text(const std::expected<void, std::string>& r) { return r ? "ok" : r.error(); }
std::string text(const std::expected<std::optional<std::string>, std::string>& r) { return r ? "ok" : r.error(); }

Answers run_all(rt::Runtime& runtime, const CredentialStore& store, const std::string& account,
                const std::string& secret) {
    return {text(runtime.block_on(store.store(account, secret))), text(runtime.block_on(store.read(account))),
            text(runtime.block_on(store.erase(account)))};
}

TEST(CredentialStoreTest, RefusesNulAndAnAppWithoutIdentifierBeforeAnyJob) {
    rt::Runtime runtime(rt::Runtime::Options{.workers = 2, .blocking_threads = 1});
    const std::string nul = "credential store: names and secrets cannot hold a NUL character";
    const std::string no_id = "credential store: the application has no identifier";
    const std::string gone = "the event loop has ended";
    struct Case {
        const char* what;
        std::string identifier;
        std::string account;
        std::string secret;
        Answers expected;
    };
    const std::vector<Case> cases = {
        {"NUL in the account", "test.credentials", "a\0b@example.com"s, "pw", {nul, nul, nul}},
        // Only the store carries the secret; the others reach the (gone) main thread.
        {"NUL in the secret", "test.credentials", "a@example.com", "p\0w"s, {nul, gone, gone}},
        {"no identifier", "", "a@example.com", "pw", {no_id, no_id, no_id}},
        {"nothing wrong", "test.credentials", "a@example.com", "pw", {gone, gone, gone}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CredentialStore store(app_without_loop(c.identifier));
        const Answers answers = run_all(runtime, store, c.account, c.secret);
        EXPECT_EQ(answers.store, c.expected.store);
        EXPECT_EQ(answers.read, c.expected.read);
        EXPECT_EQ(answers.erase, c.expected.erase);
    }
    EXPECT_EQ(credential_service("com.velquarrine.desktop"), "com.velquarrine.desktop");
}

TEST(CredentialStoreTest, AwaitablesOutliveTheStoreThatMadeThem) {
    rt::Runtime runtime(rt::Runtime::Options{.workers = 2, .blocking_threads = 1});
    auto pending = CredentialStore(app_without_loop("test.credentials")).read("a@example.com");
    auto answer = runtime.block_on(std::move(pending));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "the event loop has ended");
}

}  // namespace
}  // namespace velq::shell
