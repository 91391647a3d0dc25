#pragma once

#include "vandrasynclib.h"

#include "network/abstractnetworkjob.h"

class QImage;

namespace Kiv {

/// Fetches a user's avatar: GET "<account URL>/index.php/avatar/<user id>/<size>".
///
/// Ends with exactly one avatarPixmap, also on failure (then with a null image), so a view
/// waiting for the picture always gets an answer. Then the job deletes itself.
class VANDRASYNC_EXPORT AvatarJob : public AbstractNetworkJob {
    Q_OBJECT

public:
    AvatarJob(const JobAccountPtr &account, const QString &userId, int size, QObject *parent = nullptr);

    void start() override;

    /// The image cropped to the largest centred circle, transparent outside; null for a null image.
    static QImage makeCircularAvatar(const QImage &baseAvatar);

signals:
    void avatarPixmap(const QImage &image);

protected:
    bool finished() override;
};

} // namespace Kiv
