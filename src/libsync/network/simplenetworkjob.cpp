/*
 * Stores a request and its body at prepareRequest, passes them to the base class's sendRequest at
 * start, and emits the reply once finished is called.
 */
#include "network/simplenetworkjob.h"

#include <QNetworkReply>

namespace Kiv {

SimpleNetworkJob::SimpleNetworkJob(const JobAccountPtr &account, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
{
}

void SimpleNetworkJob::prepareRequest(const QByteArray &verb, const QUrl &url, const QNetworkRequest &request,
    QIODevice *requestBody)
{
    _verb = verb;
    _url = url;
    _request = request;
    _body = requestBody;
    _hasBodyData = false;
}

void SimpleNetworkJob::prepareRequest(const QByteArray &verb, const QUrl &url, const QNetworkRequest &request,
    const QByteArray &requestBody)
{
    prepareRequest(verb, url, request);
    _bodyData = requestBody;
    // Set after the call above, which clears it. The flag, not the size, selects the body, so an
    // empty array is still sent as one.
    _hasBodyData = true;
}

void SimpleNetworkJob::start()
{
    if (_hasBodyData)
        sendRequest(_verb, _url, _request, _bodyData);
    else
        sendRequest(_verb, _url, _request, _body);
    AbstractNetworkJob::start();
}

bool SimpleNetworkJob::finished()
{
    emit finishedSignal(reply());
    return true;
}

} // namespace Kiv
