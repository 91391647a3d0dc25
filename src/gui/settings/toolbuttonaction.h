#pragma once

#include <QWidgetAction>

namespace Kiv {

/// A page action whose toolbar button shows its text under the icon.
class ToolButtonAction : public QWidgetAction {
    Q_OBJECT

public:
    /// iconPath (may be empty) is the source of icon, drawn again in the palette's colours when it changes.
    ToolButtonAction(const QString &iconPath, const QIcon &icon, const QString &text, QObject *parent);

    QString iconPath() const { return _iconPath; }

protected:
    QWidget *createWidget(QWidget *parent) override;

private:
    QString _iconPath;
};

} // namespace Kiv
