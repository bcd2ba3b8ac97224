/*
 * Serves the application's assets to the web engine under the host kAppHost. A request is checked
 * for host and method, resolved through source_, given a content type and answered from a buffer,
 * with the content policy inserted into HTML on the way.
 */
#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>

#include <spdlog/spdlog.h>

#include "framework/logging.hpp"
#include "framework/qt/web/web_internal.hpp"
#include "framework/qt/page_policy.hpp"

namespace velq::shell::detail {

SchemeHandler::SchemeHandler(std::shared_ptr<const AssetSource> source, std::string content_policy, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), source_(std::move(source)), content_policy_(std::move(content_policy)) {}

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
    // The path is handed on still percent-encoded: `/a%20b` arrives as written, not with a space.
    auto resolved = source_->resolve(url.path(QUrl::FullyEncoded).toStdString());
    if (!resolved) {
        velq::log::get("velq::shell")->debug("no asset for {}", url.toString().toStdString());
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    std::string type = resolved->asset.content_type.empty() ? content_type_for(resolved->key)
                                                            : resolved->asset.content_type;
    // Parented to the job, so the buffer stays readable while the reply is being sent and is freed
    // with the job.
    auto* buffer = new QBuffer(job);
    // A prefix test, so that `text/html; charset=utf-8` counts as HTML too.
    if (!content_policy_.empty() && type.starts_with("text/html")) {
        buffer->setData(QByteArray::fromStdString(insert_content_policy(resolved->asset.bytes, content_policy_)));
    } else {
        buffer->setData(resolved->asset.bytes.data(), static_cast<qsizetype>(resolved->asset.bytes.size()));
    }
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(type), buffer);
}

}  // namespace velq::shell::detail
