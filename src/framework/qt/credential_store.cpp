#include "framework/qt/credential_store.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <QObject>
#include <QString>
#include <qt6keychain/keychain.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velq::shell {

namespace asio = boost::asio;

namespace {

enum class Op { Store, Read, Erase };

struct JobSpec {
    Op op;
    QString service;
    QString key;
    QString secret;  // Store only
};

// How a job ended, in standard types so that it can cross to the runtime.
struct Outcome {
    bool ran = false;  // false: the main thread dropped the job (its loop had ended)
    QKeychain::Error error = QKeychain::NoError;
    std::string text;  // the store's error text
    std::string data;  // Read: the secret
};

using Handler = asio::any_completion_handler<void(Outcome)>;

// Resumes the waiting task exactly once, on its own executor. Destroyed unanswered (the job
// never ran) it answers that the loop has ended, so the task is never left hanging.
//
// The task's executor (work on its io_context, and a strand) must not be let go of on the main
// thread: once the task has resumed, its io_context may go at any time, and a copy dropped
// after that would touch freed memory, or a new io_context at the same address, which then
// stops for want of work. So the main thread posts under the lock, and the posted closure
// takes the executor out under the same lock, on the task's own thread, before resuming it.
class Resume {
public:
    Resume(Handler handler, asio::any_io_executor executor)
        : handler_(std::move(handler)), pending_(std::make_shared<Pending>()) {
        pending_->executor = std::move(executor);
    }
    Resume(const Resume&) = delete;
    Resume& operator=(const Resume&) = delete;
    ~Resume() { complete(Outcome{}); }

    void complete(Outcome outcome) {
        std::lock_guard lock(pending_->mutex);
        // Taken by swap: assigning an any_completion_handler would wrap it in another one.
        std::optional<Handler> handler;
        handler.swap(handler_);
        if (!handler || !pending_->executor) return;
        asio::post(*pending_->executor,
                   [pending = pending_, handler = std::move(*handler), outcome = std::move(outcome)]() mutable {
                       std::optional<asio::any_io_executor> executor;
                       {
                           std::lock_guard lock(pending->mutex);
                           executor.swap(pending->executor);
                       }
                       executor.reset();
                       std::move(handler)(std::move(outcome));
                   });
    }

private:
    struct Pending {
        std::mutex mutex;
        std::optional<asio::any_io_executor> executor;
    };

    std::optional<Handler> handler_;
    std::shared_ptr<Pending> pending_;
};

// Main thread: creates and starts the job; it deletes itself once finished.
void start_job(const JobSpec& spec, std::shared_ptr<Resume> resume) {
    QKeychain::Job* job = nullptr;
    switch (spec.op) {
        case Op::Store: {
            auto* write = new QKeychain::WritePasswordJob(spec.service);
            write->setTextData(spec.secret);
            job = write;
            break;
        }
        case Op::Read: job = new QKeychain::ReadPasswordJob(spec.service); break;
        case Op::Erase: job = new QKeychain::DeletePasswordJob(spec.service); break;
    }
    job->setAutoDelete(true);
    // Without a store the job must fail rather than keep the secret in a settings file.
    job->setInsecureFallback(false);
    job->setKey(spec.key);
    const Op op = spec.op;
    QObject::connect(job, &QKeychain::Job::finished, job, [resume = std::move(resume), op](QKeychain::Job* done) {
        Outcome outcome;
        outcome.ran = true;
        outcome.error = done->error();
        if (outcome.error != QKeychain::NoError) {
            outcome.text = done->errorString().toStdString();
        } else if (op == Op::Read) {
            outcome.data = static_cast<QKeychain::ReadPasswordJob*>(done)->textData().toStdString();
        }
        resume->complete(std::move(outcome));
    });
    job->start();
}

asio::awaitable<Outcome> run_job(Application app, JobSpec spec) {
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        [&](Handler handler) {
            auto resume = std::make_shared<Resume>(std::move(handler),
                                                   asio::prefer(executor, asio::execution::outstanding_work.tracked));
            auto job = [spec = std::move(spec), resume]() mutable { start_job(spec, std::move(resume)); };
            // Refused or dropped later, the closure takes `resume` with it, which then answers.
            (void)app.run_on_main_thread(std::move(job));
        },
        asio::use_awaitable);
}

// libsecret and the Windows API take C strings: a NUL would cut the name or the secret short.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string failure(const Outcome& outcome) {
    if (!outcome.ran) return "the event loop has ended";
    if (!outcome.text.empty()) return "credential store: " + outcome.text;
    return "credential store: error " + std::to_string(static_cast<int>(outcome.error));
}

std::expected<JobSpec, std::string> make_spec(Op op, const std::string& service, std::string_view account,
                                              std::string_view secret = {}) {
    if (service.empty()) return std::unexpected(std::string("credential store: the application has no identifier"));
    if (has_nul(account) || has_nul(secret)) {
        return std::unexpected(std::string("credential store: names and secrets cannot hold a NUL character"));
    }
    return JobSpec{op, QString::fromStdString(service),
                   QString::fromUtf8(account.data(), static_cast<qsizetype>(account.size())),
                   QString::fromUtf8(secret.data(), static_cast<qsizetype>(secret.size()))};
}

// The operations are free coroutines over copies, so that a store object may go before the
// awaitable it handed out is awaited.
asio::awaitable<std::expected<void, std::string>> store_entry(Application app, std::string service, std::string account,
                                                              std::string secret) {
    auto spec = make_spec(Op::Store, service, account, secret);
    if (!spec) co_return std::unexpected(std::move(spec.error()));
    auto running = run_job(std::move(app), std::move(*spec));
    const Outcome outcome = co_await std::move(running);
    if (outcome.ran && outcome.error == QKeychain::NoError) co_return std::expected<void, std::string>();
    co_return std::unexpected(failure(outcome));
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> read_entry(Application app, std::string service,
                                                                                   std::string account) {
    auto spec = make_spec(Op::Read, service, account);
    if (!spec) co_return std::unexpected(std::move(spec.error()));
    auto running = run_job(std::move(app), std::move(*spec));
    Outcome outcome = co_await std::move(running);
    if (outcome.ran && outcome.error == QKeychain::NoError)
        co_return std::optional<std::string>(std::move(outcome.data));
    if (outcome.ran && outcome.error == QKeychain::EntryNotFound) co_return std::optional<std::string>();
    co_return std::unexpected(failure(outcome));
}

asio::awaitable<std::expected<void, std::string>> erase_entry(Application app, std::string service,
                                                              std::string account) {
    auto spec = make_spec(Op::Erase, service, account);
    if (!spec) co_return std::unexpected(std::move(spec.error()));
    auto running = run_job(std::move(app), std::move(*spec));
    const Outcome outcome = co_await std::move(running);
    if (outcome.ran && (outcome.error == QKeychain::NoError || outcome.error == QKeychain::EntryNotFound)) {
        co_return std::expected<void, std::string>();
    }
    co_return std::unexpected(failure(outcome));
}

}  // namespace

std::string credential_service(std::string_view identifier) { return std::string(identifier); }

CredentialStore::CredentialStore(Application app)
    : app_(std::move(app)), service_(credential_service(app_.config().identifier)) {}

asio::awaitable<std::expected<void, std::string>> CredentialStore::store(std::string account,
                                                                         std::string secret) const {
    return store_entry(app_, service_, std::move(account), std::move(secret));
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> CredentialStore::read(
    std::string account) const {
    return read_entry(app_, service_, std::move(account));
}

asio::awaitable<std::expected<void, std::string>> CredentialStore::erase(std::string account) const {
    return erase_entry(app_, service_, std::move(account));
}

}  // namespace velq::shell
