#pragma once

#include <QString>

class QAccessibleInterface;
class QObject;

namespace Kiv {

/// The accessibility factory of FolderStatusView: assistive technology meets the folder tree's rows as
/// tree items and its add-folder row as the push button it is painted as (pressing it emits
/// FolderStatusView::addFolderButtonPressed). Null for any other object.
QAccessibleInterface *accessibleFolderStatusViewFactory(const QString &className, QObject *object);

} // namespace Kiv
