#pragma once

#include <QString>

#include <functional>

class QUrl;
class QWidget;

namespace Kiv {
namespace Utility {

/// Opens an http or https URL in the user's browser; any other scheme is refused. On failure a
/// warning box is shown on `errorWidgetParent` when there is one. True when the browser was started.
bool openBrowser(const QUrl &url, QWidget *errorWidgetParent = nullptr);
/// Whether openBrowser opens url: an http or https URL.
bool isBrowserUrl(const QUrl &url);

/// Opens a local folder (or file) with the desktop's handler. When nothing takes it, a warning box
/// says so, on `errorWidgetParent` when there is one. True when the handler was started.
bool openLocalPath(const QString &path, QWidget *errorWidgetParent = nullptr);

/// Opens a new message in the user's mail program ("mailto:" with subject and body).
bool openEmailComposer(const QString &subject, const QString &body, QWidget *errorWidgetParent = nullptr);

/// Brings a top-level window to the front (restored when minimised); a child widget or null is
/// left alone.
void raiseToForeground(QWidget *window);

/// Window geometry in the configuration file, under the window's object name (none: nothing
/// is stored or restored).
void saveWindowGeometry(QWidget *window);
void restoreWindowGeometry(QWidget *window);

/// Display text of a VfsItemAvailability value.
QString availabilityText(int availability);
QString freeUpSpaceActionText();
QString makeAvailableLocallyActionText();

/// Shows a file (selected in its folder) or a folder in the file manager: through the
/// org.freedesktop.FileManager1 D-Bus service when it answers, else by opening the parent folder
/// (the folder itself for a directory) with the desktop's URL handler.
void revealInExplorer(const QString &path);

/// Seam for tests: replaces the D-Bus call of revealInExplorer. The function gets the file URL to
/// show and returns true when the file manager took it. An empty function restores the D-Bus call.
using FileManagerRevealer = std::function<bool(const QUrl &fileUrl)>;
void setFileManagerRevealer(const FileManagerRevealer &revealer);

} // namespace Utility
} // namespace Kiv
