#pragma once

namespace Kiv {

/// Installs, once, the accessibility factory of FolderStatusView: assistive technology meets the folder
/// tree's rows as tree items and its add-folder row as the push button it is painted as (pressing it
/// emits FolderStatusView::addFolderButtonPressed). The view's users call it before they show one.
void installFolderStatusViewAccessibility();

} // namespace Kiv
