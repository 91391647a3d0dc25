/*
 * Turns the server's activity JSON into Activity values and holds the helpers the activity list
 * needs for ordering, icons and links. Activity::fromJson reads the plain fields first, then the
 * rich subject, the previews and the actions. That order matters: the display text needs the
 * complete parameter map, and the icon depends on whether a preview was read. Every activity and
 * parameter link passes through completeServerUrl, while text and PDF previews get their picture
 * from fileTypeIconPath. The functions share nothing but constants, so each result depends only on
 * the arguments and the MIME database.
 */
#include "activitydata.h"

#include "account/account.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QMimeType>
#include <QRegularExpression>

namespace Kiv {

namespace {

// When such an icon is shown, ActivityListModel::iconFor puts its own tray prefix before this one,
// so the two prefixes stand one after the other.
const QString svgImagePrefix = QStringLiteral("image://svgimage-custom-color/");

// QMimeType::inherits is true for the type itself, its aliases and its ancestors, so a format
// derived from a listed one matches without being listed. An empty list matches nothing.
bool inheritsAny(const QMimeType &mimeType, std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        if (mimeType.inherits(QLatin1String(name)))
            return true;
    }
    return false;
}

/// Replaces each "{key}" of the template by its parameter's name in one pass, so that a name which
/// itself looks like a placeholder is shown as it is.
QString substitutePlaceholders(const QString &subjectRich, const QVariantMap &parameters)
{
    // Only letters and digits may stand between the braces. "{file1}" is a placeholder, and so is
    // "{}" with an empty key, but "{a_b}" is left in the text as it is.
    static const QRegularExpression placeholder(QStringLiteral("({[a-zA-Z0-9]*})"));
    static const QRegularExpression braces(QStringLiteral("[{}]"));
    QString result;
    // End of the template text already taken over. In "{user} changed {file}" the first match
    // covers 0 to 6 and sets this to 6; the second starts at 15, so the nine characters of "
    // changed " are copied before its name, and this becomes 21.
    qsizetype copied = 0;
    auto it = placeholder.globalMatch(subjectRich);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        QString key = match.captured(1);
        key.remove(braces);
        // A key without a parameter gives an invalid QVariant and from it a default-constructed
        // parameter. Its name is empty, so the placeholder disappears from the text.
        const auto parameter = parameters.value(key).value<Activity::RichSubjectParameter>();
        result += QStringView(subjectRich).mid(copied, match.capturedStart(1) - copied);
        result += parameter.name;
        copied = match.capturedEnd(1);
    }
    // Adds what follows the last placeholder; with no placeholder at all this is the whole
    // template.
    result += QStringView(subjectRich).mid(copied);
    return result;
}

} // namespace

// A missing key or one of the wrong type reads as an undefined or foreign QJsonValue, whose
// conversions give an empty string, 0 or false; this is why no step checks for errors. A null
// account is accepted too: the account name stays empty and the activity never counts as the
// current user's.
Activity Activity::fromJson(const QJsonObject &json, const AccountPtr &account)
{
    const QString user = json.value(QStringLiteral("user")).toString();
    const QUrl accountUrl = account ? account->url() : QUrl();

    Activity activity;
    activity.type = ActivityType;
    activity.objectType = json.value(QStringLiteral("object_type")).toString();
    activity.objectId = json.value(QStringLiteral("object_id")).toInt();
    activity.objectName = json.value(QStringLiteral("object_name")).toString();
    // Read at 64 bits, unlike the object id, because the list model uses this id to recognise
    // known entries and to ask for the next page.
    activity.id = json.value(QStringLiteral("activity_id")).toInteger();
    activity.fileAction = json.value(QStringLiteral("type")).toString();
    activity.accName = account ? account->displayName() : QString();
    activity.subject = json.value(QStringLiteral("subject")).toString();
    activity.message = json.value(QStringLiteral("message")).toString();
    activity.file = json.value(QStringLiteral("object_name")).toString();
    activity.link = completeServerUrl(accountUrl, json.value(QStringLiteral("link")).toString());
    activity.dateTime = QDateTime::fromString(json.value(QStringLiteral("datetime")).toString(), Qt::ISODate);
    activity.icon = json.value(QStringLiteral("icon")).toString();
    // Needs a file object, an account and the account's own user as the author, so another
    // person's change to a shared file does not count.
    activity.isCurrentUserFileActivity = activity.objectType == QLatin1String("files") && account
        && user == account->davUser();
    // "objects" has to be a JSON object with at least two members; an array converts to an empty
    // object and counts as no multiple.
    activity.isMultiObjectActivity = json.value(QStringLiteral("objects")).toObject().size() > 1;

    // The rich subject is an array of the template followed by an object of its parameters. With
    // fewer than two elements subjectDisplay stays empty, and the list model shows the plain
    // subject instead.
    const QJsonArray rich = json.value(QStringLiteral("subject_rich")).toArray();
    if (rich.size() > 1) {
        activity.subjectRich = rich.at(0).toString();
        const QJsonObject parameters = rich.at(1).toObject();
        for (auto it = parameters.begin(); it != parameters.end(); ++it) {
            const QJsonObject p = it.value().toObject();
            RichSubjectParameter parameter;
            parameter.type = p.value(QStringLiteral("type")).toString();
            parameter.id = p.value(QStringLiteral("id")).toString();
            parameter.name = p.value(QStringLiteral("name")).toString();
            if (p.contains(QStringLiteral("path")))
                parameter.path = p.value(QStringLiteral("path")).toString();
            parameter.link = completeServerUrl(accountUrl, p.value(QStringLiteral("link")).toString());
            // Wrapped in a QVariant because the map is also a QML property; substitutePlaceholders
            // unwraps it again with the same type.
            activity.subjectRichParameters.insert(it.key(), QVariant::fromValue(parameter));
            if (activity.objectType == QLatin1String("calendar") && activity.link.isEmpty())
                activity.link = parameter.link;
        }
        // Runs after the loop, since a placeholder whose parameter is not yet in the map would be
        // replaced by nothing.
        activity.subjectDisplay = substitutePlaceholders(activity.subjectRich, activity.subjectRichParameters);
    }

    const QJsonArray previews = json.value(QStringLiteral("previews")).toArray();
    if (!previews.isEmpty()) {
        const QMimeDatabase mimeDatabase;
        for (const QJsonValue &value : previews) {
            const QJsonObject p = value.toObject();
            PreviewData preview;
            preview.link = p.value(QStringLiteral("link")).toString();
            preview.mimeType = p.value(QStringLiteral("mimeType")).toString();
            preview.fileId = p.value(QStringLiteral("fileId")).toInt();
            preview.view = p.value(QStringLiteral("view")).toString();
            preview.filename = p.value(QStringLiteral("filename")).toString();
            // The server's text and PDF previews are too small to read: show the file-type icon.
            if (preview.mimeType.contains(QLatin1String("text/")) || preview.mimeType.contains(QLatin1String("/pdf"))) {
                // The icon path begins with a slash and is appended to the account's URL as text.
                // A MIME name the database does not know gives an invalid type, for which
                // fileTypeIconPath returns the plain file icon.
                preview.source = accountUrl.toString()
                    + fileTypeIconPath(mimeDatabase.mimeTypeForName(preview.mimeType));
                preview.isMimeTypeIcon = true;
            } else {
                preview.source = p.value(QStringLiteral("source")).toString();
                preview.isMimeTypeIcon = p.value(QStringLiteral("isMimeTypeIcon")).toBool();
            }
            activity.previews.append(preview);
        }
    }

    // Has to follow the preview loop, because only an activity with at least one preview exchanges
    // its add, delete or change icon for the client's own. Other icons keep the server's value.
    if (!activity.previews.isEmpty()) {
        if (activity.icon.contains(QLatin1String("add-color.svg")))
            activity.icon = svgImagePrefix + QStringLiteral("add.svg");
        else if (activity.icon.contains(QLatin1String("delete.svg")))
            activity.icon = svgImagePrefix + QStringLiteral("delete.svg");
        else if (activity.icon.contains(QLatin1String("change.svg")))
            activity.icon = svgImagePrefix + QStringLiteral("change.svg");
    }

    // The order of the actions is kept: ActivityListModel::slotTriggerAction picks an action by
    // its position in this list.
    const QJsonArray actions = json.value(QStringLiteral("actions")).toArray();
    for (const QJsonValue &action : actions)
        activity.links.append(ActivityLink::fromJson(action.toObject()));

    return activity;
}

// This loose equality lets the list model find a row again after its text or time has changed, for
// instance the row that counts earlier synced files. Comparing more fields would make such a
// lookup miss and add a second row.
bool operator==(const Activity &left, const Activity &right)
{
    return left.type == right.type && left.id == right.id && left.accName == right.accName;
}

// An entry of 12:00 is therefore less than one of 11:00. Entries of the same time are neither less
// than the other nor necessarily equal, as operator== compares other fields.
bool operator<(const Activity &left, const Activity &right)
{
    return left.dateTime > right.dateTime;
}

// The first matching test wins, so their order is part of the result: a type that inherits
// text/plain gets the text icon even if its name begins with "image". The returned path starts at
// the server's root and needs the account's URL before it.
QString fileTypeIconPath(const QMimeType &mimeType)
{
    static const QString base = QStringLiteral("/index.php/apps/theming/img/core/filetypes/");
    // An unknown MIME name ends here, before its empty name is looked at.
    if (!mimeType.isValid())
        return base + QStringLiteral("file.svg");
    const QString name = mimeType.name();
    if (mimeType.inherits(QStringLiteral("text/plain")))
        return base + QStringLiteral("text.svg");
    if (name.startsWith(QLatin1String("image")))
        return base + QStringLiteral("image.svg");
    if (name.startsWith(QLatin1String("audio")))
        return base + QStringLiteral("audio.svg");
    if (name.startsWith(QLatin1String("video")))
        return base + QStringLiteral("video.svg");
    if (inheritsAny(mimeType,
            {"application/vnd.oasis.opendocument.text", "application/msword",
                "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                "application/vnd.openxmlformats-officedocument.wordprocessingml.template",
                "application/vnd.ms-word.document.macroEnabled.12", "application/vnd.ms-word.template.macroEnabled.12",
                "application/vnd.apple.pages"})) {
        return base + QStringLiteral("x-office-document.svg");
    }
    if (mimeType.inherits(QStringLiteral("application/vnd.oasis.opendocument.graphics")))
        return base + QStringLiteral("x-office-drawing.svg");
    if (inheritsAny(mimeType,
            {"application/vnd.oasis.opendocument.presentation", "application/vnd.ms-powerpoint",
                "application/vnd.openxmlformats-officedocument.presentationml.presentation",
                "application/vnd.openxmlformats-officedocument.presentationml.template",
                "application/vnd.openxmlformats-officedocument.presentationml.slideshow",
                "application/vnd.ms-powerpoint.addin.macroEnabled.12",
                "application/vnd.ms-powerpoint.presentation.macroEnabled.12",
                "application/vnd.ms-powerpoint.template.macroEnabled.12",
                "application/vnd.ms-powerpoint.slideshow.macroEnabled.12", "application/vnd.apple.keynote"})) {
        return base + QStringLiteral("x-office-presentation.svg");
    }
    // Spreadsheets share the document icon.
    if (inheritsAny(mimeType,
            {"application/vnd.oasis.opendocument.spreadsheet", "application/vnd.ms-excel",
                "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                "application/vnd.openxmlformats-officedocument.spreadsheetml.template",
                "application/vnd.ms-excel.sheet.macroEnabled.12", "application/vnd.ms-excel.template.macroEnabled.12",
                "application/vnd.ms-excel.addin.macroEnabled.12",
                "application/vnd.ms-excel.sheet.binary.macroEnabled.12", "application/vnd.apple.numbers"})) {
        return base + QStringLiteral("x-office-document.svg");
    }
    if (mimeType.inherits(QStringLiteral("application/pdf")))
        return base + QStringLiteral("application-pdf.svg");
    return base + QStringLiteral("file.svg");
}

// With an account on port 8443, the link "/apps/files?dir=a#b" gets the account's scheme, host and
// port 8443 and keeps path, query and fragment. A link that names the account's host without a
// port also gets 8443, but one that names a port keeps it.
QUrl completeServerUrl(const QUrl &accountUrl, const QString &link)
{
    // The user-input parser reads an absolute path as a local file and would fold its query and
    // fragment into the path; such a link is read as a relative URL instead.
    QUrl url = link.startsWith(QLatin1Char('/')) ? QUrl(link, QUrl::TolerantMode) : QUrl::fromUserInput(link);
    // An empty link stays an empty URL and does not become the server's address. The calendar
    // fallback in fromJson and LinkRole in the list model both test for that.
    if (!url.isValid() || url.isEmpty())
        return {};
    // Host names are read fully decoded here and set in decoded mode below, so that a percent sign
    // is not interpreted a second time.
    const bool hostless = url.host(QUrl::FullyDecoded).isEmpty();
    if (hostless) {
        url.setScheme(accountUrl.scheme());
        url.setHost(accountUrl.host(QUrl::FullyDecoded), QUrl::DecodedMode);
    }
    // Only a link on the account's own server gets the account's port: another host keeps its own.
    if (url.port() == -1 && (hostless || url.host(QUrl::FullyDecoded) == accountUrl.host(QUrl::FullyDecoded)))
        url.setPort(accountUrl.port());
    return url;
}

} // namespace Kiv
