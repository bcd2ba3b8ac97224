// The remembered-password commands through the dispatcher, the credential store and a real
// Secret Service, and with no session bus at all. Run through credential-env (see
// CMakeLists.txt), which gives each suite its own scratch home and bus.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/qt/credential_store.hpp"
#include "framework/qt/headless.hpp"
#include "framework/runtime/runtime.hpp"
#include "lib/dispatcher.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"

namespace velq {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kIdentifier = "test.velquarrine.credentials";

struct Answer {
    bool ok = false;
    json value;         // when ok
    std::string error;  // when not
};

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

struct ShellRun {
    int status = -1;
    std::string out;
};

// Runs a shell command line with `input` on its standard input; its standard output.
ShellRun run_shell(const std::string& command, std::string_view input = {}) {
    test::ScratchDir scratch("velq-credentials-run");
    test::write_file(scratch / "in", input);
    const std::string line = "( " + command + " ) < " + shell_quote((scratch / "in").string()) + " 2>/dev/null";
    ShellRun run;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    run.status = ::pclose(pipe);
    return run;
}

// What `secret-tool` finds for the application's entry of `email`.
ShellRun secret_tool_lookup(std::string_view email) {
    return run_shell("secret-tool lookup user " + shell_quote(email) + " server " +
                     shell_quote(shell::credential_service(kIdentifier)));
}

// Files under `root` whose bytes hold `needle`.
std::vector<fs::path> files_holding(const fs::path& root, std::string_view needle) {
    std::vector<fs::path> found;
    std::error_code ec;
    if (!fs::exists(root, ec)) return found;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        if (test::read_file(it->path()).find(needle) != std::string::npos) found.push_back(it->path());
    }
    return found;
}

class CredentialCommands : public ::testing::Test {
protected:
    explicit CredentialCommands(std::string mode) : mode_(std::move(mode)) {}

    void SetUp() override {
        if (env("VELQ_CREDENTIAL_ENV") != mode_) {
            GTEST_SKIP() << "needs the environment of `tests/credentials/credential-env " << mode_ << "`";
        }
        headless_.use_qt_event_loop();
        attached_ = true;
    }

    // The store runs its jobs one at a time, in order: once a read of its own has answered,
    // every job of this test has finished. A job left behind by a command's time limit would
    // otherwise answer into this test's runtime after it has gone.
    void TearDown() override {
        if (!attached_) return;
        boost::asio::io_context context;
        bool answered = false;
        const shell::CredentialStore store(headless_.app());
        boost::asio::co_spawn(context, store.read("drain@example.com"),
                              [&](std::exception_ptr, const auto&) { answered = true; });
        context.run_for(60s);
        EXPECT_TRUE(answered) << "the store's earlier jobs did not finish";
    }

    Answer call(const std::string& name, const json& args) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        shell::Responder responder(name, [promise](bool ok, std::string payload) {
            Answer answer;
            answer.ok = ok;
            if (ok) {
                answer.value = json::parse(payload);
            } else {
                answer.error = std::move(payload);
            }
            promise->set_value(std::move(answer));
        });
        auto request = shell::CommandRequest::from_json_text(name, args.dump(), responder);
        EXPECT_TRUE(request.has_value());
        EXPECT_TRUE(lib::dispatch(lib::command_table(), runtime_.executor(), headless_.app(), *request));
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << name << " did not answer";
            return Answer{false, json(), "no answer"};
        }
        return future.get();
    }

    Answer save(const std::string& email, const std::string& password) {
        return call("save_remembered_password", {{"email", email}, {"password", password}});
    }
    Answer read(const std::string& email) { return call("read_remembered_password", {{"email", email}}); }
    Answer forget(const std::string& email) { return call("forget_remembered_password", {{"email", email}}); }

    // The places the program or the store could write to (all inside the scratch of credential-env).
    std::vector<fs::path> roots() const {
        return {fs::path(env("HOME")), fs::path(env("VELQUARRINE_DATA_DIR")), fs::temp_directory_path()};
    }

    std::string mode_;
    bool attached_ = false;
    rt::Runtime runtime_{rt::Runtime::Options{.workers = 2, .blocking_threads = 2}};
    shell::HeadlessApp headless_{shell::AppConfig{.identifier = kIdentifier}};
};

void expect_null(const Answer& answer) {
    EXPECT_TRUE(answer.ok) << answer.error;
    EXPECT_TRUE(answer.value.is_null()) << answer.value.dump();
}

void expect_text(const Answer& answer, const std::string& text) {
    EXPECT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value, json(text));
}

class CredentialStoreSecretService : public CredentialCommands {
protected:
    CredentialStoreSecretService() : CredentialCommands("secret-service") {}
};

class CredentialStoreWithoutBus : public CredentialCommands {
protected:
    CredentialStoreWithoutBus() : CredentialCommands("no-bus") {}
};

TEST_F(CredentialStoreSecretService, SaveReadForgetRoundTripThroughTheStore) {
    struct Case {
        std::string email;
        std::string password;
    };
    const std::vector<Case> cases = {
        {"user@example.com", "hunter2"},
        {"zhang.san@example.cn", "空格 and \"quotes\" \\ 'apostrophes' ünïcödé 密码"},
        {"Mixed.Case+tag@example.com", "p"},
        {"empty@example.com", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        expect_null(save(c.email, c.password));
        expect_text(read(c.email), c.password);

        // The entry sits in the Secret Service under the application's service.
        const ShellRun found = secret_tool_lookup(c.email);
        EXPECT_EQ(found.status, 0);
        EXPECT_EQ(found.out, c.password);

        expect_null(forget(c.email));
        expect_null(read(c.email));
        EXPECT_EQ(secret_tool_lookup(c.email).out, "");
        // Forgetting what is not there is not an error.
        expect_null(forget(c.email));
    }
}

TEST_F(CredentialStoreSecretService, UnknownOrEmptyAddressReadsNull) {
    expect_null(read("nobody@example.com"));
    expect_null(forget("nobody@example.com"));
    expect_null(read(""));
    expect_null(forget(""));
    const Answer saved = save("", "secret-for-nobody");
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.error, "password not remembered: no e-mail address");
}

TEST_F(CredentialStoreSecretService, TwoAddressesAreKeptApart) {
    const std::string a = "first@example.com";
    const std::string b = "second@example.com";
    expect_null(save(a, "alpha-1"));
    expect_null(save(b, "beta-1"));
    expect_text(read(a), "alpha-1");
    expect_text(read(b), "beta-1");

    // Saving again replaces the entry instead of adding a second one.
    expect_null(save(a, "alpha-2"));
    expect_text(read(a), "alpha-2");
    expect_text(read(b), "beta-1");
    const ShellRun entries = run_shell("secret-tool search --all user " + shell_quote(a) + " server " +
                                       shell_quote(shell::credential_service(kIdentifier)) + " | grep -c '^schema = '");
    EXPECT_EQ(entries.out, "1\n");

    expect_null(forget(a));
    expect_null(read(a));
    expect_text(read(b), "beta-1");
    EXPECT_EQ(secret_tool_lookup(b).out, "beta-1");
    expect_null(forget(b));
    expect_null(read(b));
}

TEST_F(CredentialStoreSecretService, ReadsAnEntryWrittenByAnotherProgram) {
    const std::string email = "elsewhere@example.com";
    const ShellRun stored = run_shell("secret-tool store --label=test user " + shell_quote(email) + " server " +
                                          shell_quote(shell::credential_service(kIdentifier)) + " type plaintext",
                                      "from-secret-tool");
    ASSERT_EQ(stored.status, 0);
    expect_text(read(email), "from-secret-tool");
    // Another service's entry under the same address is not ours.
    ASSERT_EQ(run_shell("secret-tool store --label=other user " + shell_quote("other@example.com") +
                            " server other.service type plaintext",
                        "not-ours")
                  .status,
              0);
    expect_null(read("other@example.com"));
    expect_null(forget(email));
    EXPECT_EQ(secret_tool_lookup(email).out, "");
}

TEST_F(CredentialStoreSecretService, NothingInTheClearOnDisk) {
    const std::string password = "clear-text-canary-4b1d";
    expect_null(save("disk@example.com", password));
    expect_text(read("disk@example.com"), password);
    for (const auto& root : roots()) {
        SCOPED_TRACE(root.string());
        EXPECT_EQ(files_holding(root, password), std::vector<fs::path>());
    }
    expect_null(forget("disk@example.com"));
}

// Holds back the deletion of finished store jobs on the main thread until open() is called.
class JobDeletionGate : public QObject {
public:
    void open() { opened_.set_value(); }
    bool deleted() const { return deleted_.load(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::DeferredDelete && watched->inherits("QKeychain::Job")) {
            gate_.wait();
            deleted_.store(true);
        }
        return false;
    }

private:
    std::promise<void> opened_;
    std::shared_future<void> gate_ = opened_.get_future().share();
    std::atomic<bool> deleted_{false};
};

// A finished job is deleted later on the main thread; what it still holds then must not count
// as work on the caller's io_context, which may be gone by then (a runtime of the next test
// at the same address once stopped for want of work, and every command after that hung).
TEST_F(CredentialStoreWithoutBus, AnsweredOperationHoldsNoWorkOnTheCallersContext) {
    QCoreApplication* core = QCoreApplication::instance();
    JobDeletionGate* gate = nullptr;
    QMetaObject::invokeMethod(
        core,
        [&] {
            gate = new JobDeletionGate;
            core->installEventFilter(gate);
        },
        Qt::BlockingQueuedConnection);

    boost::asio::io_context context;
    std::promise<void> answered;
    std::optional<std::string> error;
    const shell::CredentialStore store(headless_.app());
    boost::asio::co_spawn(context, store.read("gate@example.com"),
                          [&](std::exception_ptr e, std::expected<std::optional<std::string>, std::string> read) {
                              EXPECT_FALSE(e);
                              if (!read) error = read.error();
                              answered.set_value();
                          });
    // Opens the gate once the context has run out of work, or a minute after the answer in any
    // case, so that a context kept busy by the job makes this test fail instead of hang.
    std::promise<void> ran;
    std::thread opener([&, answer = answered.get_future(), done = ran.get_future()] {
        answer.wait();
        done.wait_for(60s);
        gate->open();
    });
    context.run();  // returns once nothing counts as work on the context
    const bool deleted_first = gate->deleted();
    ran.set_value();
    opener.join();
    QMetaObject::invokeMethod(
        core,
        [&] {
            core->removeEventFilter(gate);
            delete gate;
        },
        Qt::BlockingQueuedConnection);

    // Without a bus the read fails; what matters is that it answered.
    EXPECT_TRUE(error.has_value());
    EXPECT_FALSE(deleted_first) << "the context ran until the finished job was deleted";
}

TEST_F(CredentialStoreWithoutBus, SaveFailsReadAndForgetAnswerNullNothingWrittenOrLogged) {
    test::LogCapture commands_log("velquarrine_dero_lib::commands");
    const std::string password = "no-bus-canary-93ac";
    const std::string email = "nobus@example.com";

    const Answer saved = save(email, password);
    EXPECT_FALSE(saved.ok);
    EXPECT_TRUE(saved.error.starts_with("password not remembered: credential store: ")) << saved.error;
    EXPECT_EQ(saved.error.find(password), std::string::npos);

    // The data folder stays untouched, and no fallback file holds the password (looked at
    // before forget, which would remove such a file again).
    const fs::path data_dir = env("VELQUARRINE_DATA_DIR");
    ASSERT_FALSE(data_dir.empty());
    EXPECT_FALSE(fs::exists(data_dir));
    for (const auto& root : roots()) {
        SCOPED_TRACE(root.string());
        EXPECT_EQ(files_holding(root, password), std::vector<fs::path>());
    }

    expect_null(read(email));
    expect_null(forget(email));

    // The failures are logged, the password never.
    const auto lines = commands_log.lines();
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) {
        EXPECT_EQ(line.find(password), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace velq
