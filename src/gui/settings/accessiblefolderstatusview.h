#pragma once

namespace Kiv {

/// Installs, once, the accessibility factory of FolderStatusView: assistive technology meets the folder
/// tree's rows as tree items and its add-folder row as the push button it is painted as (pressing it
/// emits FolderStatusView::addFolderButtonPressed). Folder rows offer their menu as the show-menu action, which
/// asks for the context menu where a click on the row's menu button would. The view's users call it before they
/// show one.
void installFolderStatusViewAccessibility();

} // namespace Kiv
