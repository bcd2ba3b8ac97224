/*
 * Answers the web engine's requests for the application scheme from an asset source. A request
 * passes the host check, then the method check, then the lookup, and ends in exactly one fail or
 * reply on the job.
 */
#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>

#include <spdlog/spdlog.h>

#include "framework/logging.hpp"
#include "framework/qt/internal.hpp"

namespace velq::shell::detail {

SchemeHandler::SchemeHandler(std::shared_ptr<const AssetSource> source, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), source_(std::move(source)) {}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (url.host() != QLatin1String(kAppHost)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    if (job->requestMethod() != "GET" && job->requestMethod() != "HEAD") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // The path stays percent-encoded, so "%2F" reaches the source as written and not as a slash.
    auto resolved = source_->resolve(url.path(QUrl::FullyEncoded).toStdString());
    if (!resolved) {
        velq::log::get("velq::shell")->debug("no asset for {}", url.toString().toStdString());
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    std::string type = resolved->asset.content_type.empty() ? content_type_for(resolved->key)
                                                            : resolved->asset.content_type;
    // The job is the buffer's parent, so the buffer lives until the job ends. setData copies the
    // bytes, which lets `resolved` go when this returns.
    auto* buffer = new QBuffer(job);
    buffer->setData(resolved->asset.bytes.data(), static_cast<qsizetype>(resolved->asset.bytes.size()));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(type), buffer);
}

}  // namespace velq::shell::detail
