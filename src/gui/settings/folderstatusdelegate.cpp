#include "settings/folderstatusdelegate.h"

#include "config/theme.h"
#include "settings/folderstatusmodel.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

namespace Kiv {

namespace {

QString addFolderText()
{
    return FolderStatusDelegate::tr("Add Folder Sync Connection");
}

/// The style's size of a push button around the add-folder text.
QSize addFolderButtonSize(const QStyleOptionViewItem *itemOption = nullptr)
{
    const QFontMetrics fm(QApplication::font("QPushButton"));
    QStyleOptionButton opt;
    if (itemOption)
        static_cast<QStyleOption &>(opt) = *itemOption;
    const QSize contents = fm.size(Qt::TextSingleLine, addFolderText());
    return QApplication::style()->sizeFromContents(QStyle::CT_PushButton, &opt, contents);
}

QColor penColor(const QStyleOptionViewItem &option)
{
    QPalette::ColorGroup group = QPalette::Inactive;
    if (!(option.state & QStyle::State_Enabled))
        group = QPalette::Disabled;
    else if (option.state & QStyle::State_Active)
        group = QPalette::Active;
    const QPalette::ColorRole role = option.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text;
    return option.palette.color(group, role);
}

QFont captionFont(const QFont &font)
{
    QFont caption = font;
    caption.setPointSize(caption.pointSize() - 2);
    return caption;
}

} // namespace

FolderStatusDelegate::FolderStatusDelegate()
    : QStyledItemDelegate()
{
    customizeStyle();
}

void FolderStatusDelegate::customizeStyle()
{
    _moreIcon = Theme::createColorAwareIcon(QStringLiteral(":/client/theme/more.svg"));
}

void FolderStatusDelegate::slotStyleChanged()
{
    customizeStyle();
}

QFont FolderStatusDelegate::titleFont(const QFont &font)
{
    QFont title = font;
    title.setWeight(QFont::Bold);
    title.setPointSize(title.pointSize() + 2);
    return title;
}

int FolderStatusDelegate::headerHeight(const QFont &font)
{
    const QFontMetrics titleMetrics(titleFont(font));
    const QFontMetrics metrics(font);
    const int aliasMargin = titleMetrics.height() / 2;
    const int margin = metrics.height() / 4;
    return aliasMargin + titleMetrics.height() + 2 * metrics.height() + 3 * margin;
}

QRect FolderStatusDelegate::addFolderButtonRect(QRect within, Qt::LayoutDirection direction)
{
    const QSize size = addFolderButtonSize();
    const QRect r(QPoint(within.left(), within.top() + within.height() / 2 - size.height() / 2), size);
    return QStyle::visualRect(direction, within, r);
}

QRect FolderStatusDelegate::moreButtonRect(QRect within, Qt::LayoutDirection direction)
{
    within.setHeight(headerHeight(QFont()));

    QStyleOptionToolButton opt;
    const int iconSize = QApplication::style()->pixelMetric(QStyle::PM_ButtonIconSize);
    opt.rect.setSize(QSize(iconSize, iconSize));
    const QSize size = QApplication::style()->sizeFromContents(QStyle::CT_ToolButton, &opt, opt.rect.size());
    const int margin = QApplication::style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing);
    const QRect r(QPoint(within.right() - margin - size.width(),
                      within.top() + within.height() / 2 - size.height() / 2),
        size);
    return QStyle::visualRect(direction, within, r);
}

QRect FolderStatusDelegate::messagesAreaRect(QRect within)
{
    within.setTop(within.top() + headerHeight(QFont()));
    return within;
}

QSize FolderStatusDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const auto *model = qobject_cast<const FolderStatusModel *>(index.model());
    const FolderStatusModel::ItemKind kind = model ? model->itemKind(index) : FolderStatusModel::SubFolderItem;

    if (kind == FolderStatusModel::AddFolderItem) {
        const QFontMetrics titleMetrics(titleFont(option.font));
        QSize size = addFolderButtonSize(&option);
        size.setHeight(size.height() + titleMetrics.height());
        return size;
    }
    if (kind != FolderStatusModel::SyncFolderItem)
        return QStyledItemDelegate::sizeHint(option, index);

    const QFontMetrics metrics(option.font);
    const int margin = metrics.height() / 4;
    int height = headerHeight(option.font);
    for (const int role : {FolderStatusModel::ConflictMessagesRole, FolderStatusModel::ErrorMessagesRole,
             FolderStatusModel::InfoMessagesRole}) {
        const int lines = index.data(role).toStringList().size();
        if (lines > 0)
            height += lines * metrics.height() + 3 * margin;
    }
    return {0, height};
}

void FolderStatusDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem itemOption = option;
    const bool isAddButton = index.data(FolderStatusModel::AddButtonRole).toBool();
    if (isAddButton)
        itemOption.showDecorationSelected = false;

    QStyledItemDelegate::paint(painter, itemOption, index);

    if (isAddButton) {
        QStyleOptionButton opt;
        static_cast<QStyleOption &>(opt) = option;
        if ((option.state & QStyle::State_Enabled) && (option.state & QStyle::State_MouseOver)
            && index == _pressedIndex) {
            opt.state |= QStyle::State_Sunken;
        } else {
            opt.state |= QStyle::State_Raised;
        }
        opt.text = addFolderText();
        opt.rect = addFolderButtonRect(option.rect, option.direction);
        painter->save();
        painter->setFont(QApplication::font("QPushButton"));
        QStyle *style = option.widget ? option.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_PushButton, &opt, painter, option.widget);
        painter->restore();
        return;
    }

    const auto *model = qobject_cast<const FolderStatusModel *>(index.model());
    if (!model || model->itemKind(index) != FolderStatusModel::SyncFolderItem)
        return;

    painter->save();

    const QFont font = option.font;
    const QFont aliasFont = titleFont(font);
    const QFont subFont = font;
    const QFont errorFont = font;
    const QFont progressFont = captionFont(font);
    const QFontMetrics subFm(subFont);
    const QFontMetrics aliasFm(aliasFont);
    const int aliasMargin = aliasFm.height() / 2;
    const int margin = subFm.height() / 4;

    const QIcon statusIcon = qvariant_cast<QIcon>(index.data(FolderStatusModel::StatusIconRole));
    const QString aliasText = index.data(FolderStatusModel::FolderTitleRole).toString();
    const QString pathText = index.data(FolderStatusModel::LocalPathRole).toString();
    // A paused folder does not synchronise: say so where the mode text would claim it does.
    const bool paused = index.data(FolderStatusModel::SyncPausedRole).toBool();
    const QString syncModeText = paused ? tr("Sync paused")
                                        : index.data(FolderStatusModel::SyncModeTextRole).toString();
    const QStringList conflictTexts = index.data(FolderStatusModel::ConflictMessagesRole).toStringList();
    const QStringList errorTexts = index.data(FolderStatusModel::ErrorMessagesRole).toStringList();
    const QStringList infoTexts = index.data(FolderStatusModel::InfoMessagesRole).toStringList();
    const int overallPercent = index.data(FolderStatusModel::OverallPercentRole).toInt();
    const QString overallString = index.data(FolderStatusModel::OverallProgressTextRole).toString();
    const QString itemString = index.data(FolderStatusModel::ItemProgressTextRole).toString();
    const bool accountConnected = index.data(FolderStatusModel::AccountConnectedRole).toBool();
    const bool showProgress = !paused && (!overallString.isEmpty() || !itemString.isEmpty());

    const QRect r = option.rect;
    QRect titleRect = r;
    titleRect.setTop(r.top() + aliasMargin);
    titleRect.setBottom(titleRect.top() + aliasFm.height());
    titleRect.setRight(r.right() - aliasMargin);

    QRect secondLineRect = titleRect;
    secondLineRect.setTop(titleRect.bottom() + margin);
    secondLineRect.setBottom(secondLineRect.top() + subFm.height());
    QRect thirdLineRect = secondLineRect;
    thirdLineRect.setTop(secondLineRect.bottom() + margin);
    thirdLineRect.setBottom(thirdLineRect.top() + subFm.height());

    QRect iconRect = r;
    iconRect.setLeft(r.left() + aliasMargin);
    iconRect.setTop(r.top() + aliasMargin);
    iconRect.setBottom(thirdLineRect.bottom());
    iconRect.setWidth(iconRect.height());

    const int textStart = iconRect.right() + aliasMargin;
    titleRect.setLeft(textStart);
    secondLineRect.setLeft(textStart);
    thirdLineRect.setLeft(textStart);

    const QRect optionsButtonRect = moreButtonRect(r, option.direction);

    statusIcon.paint(painter, QStyle::visualRect(option.direction, r, iconRect), Qt::AlignCenter,
        accountConnected ? QIcon::Normal : QIcon::Disabled, QIcon::Off);

    painter->setPen(penColor(option));

    const QString elidedAlias = aliasFm.elidedText(aliasText, Qt::ElideRight, titleRect.width());
    painter->setFont(aliasFont);
    painter->drawText(QStyle::visualRect(option.direction, r, titleRect), Qt::AlignLeft, elidedAlias);

    if (!showProgress) {
        painter->setFont(subFont);
        const QString elidedMode = subFm.elidedText(syncModeText, Qt::ElideRight, secondLineRect.width());
        painter->drawText(QStyle::visualRect(option.direction, r, secondLineRect), Qt::AlignLeft, elidedMode);
        const QString elidedPath = subFm.elidedText(pathText, Qt::ElideMiddle, thirdLineRect.width());
        painter->drawText(QStyle::visualRect(option.direction, r, thirdLineRect), Qt::AlignLeft, elidedPath);
    }

    int y = iconRect.bottom() + margin;
    const auto drawTextBox = [&](const QStringList &texts, const QColor &color) {
        QRect rt(iconRect.left(), y, 0, texts.count() * subFm.height() + 2 * margin);
        rt.setRight(r.right() - margin);

        painter->save();
        painter->setBrush(color);
        painter->setPen(QColor(0xaa, 0xaa, 0xaa));
        painter->drawRoundedRect(QStyle::visualRect(option.direction, r, rt), 4, 4);
        painter->setPen(Qt::white);
        painter->setFont(errorFont);
        QRect textRect(rt.left() + margin, rt.top() + margin, rt.width() - 2 * margin, subFm.height());
        for (const QString &text : texts) {
            painter->drawText(QStyle::visualRect(option.direction, r, textRect), Qt::AlignLeft,
                subFm.elidedText(text, Qt::ElideRight, textRect.width()));
            textRect.translate(0, textRect.height());
        }
        painter->restore();

        y = rt.bottom() + margin;
    };

    if (!conflictTexts.isEmpty())
        drawTextBox(conflictTexts, QColor(0xba, 0xba, 0x4d));
    if (!errorTexts.isEmpty())
        drawTextBox(errorTexts, QColor(0xbb, 0x4d, 0x4d));
    if (!infoTexts.isEmpty())
        drawTextBox(infoTexts, QColor(0x4d, 0x4d, 0xba));

    if (showProgress) {
        const int fileNameTextHeight = subFm.boundingRect(tr("File")).height();
        const int barHeight = 7;
        const int overallWidth = r.right() - textStart - aliasMargin - optionsButtonRect.width() - 2 * margin;

        painter->save();

        QRect progressBarRect(textStart, secondLineRect.top(), overallWidth, barHeight);
        QStyleOptionProgressBar progressOpt;
        progressOpt.state = QStyle::State_Horizontal;
        progressOpt.minimum = 0;
        progressOpt.maximum = 100;
        progressOpt.progress = overallPercent;
        progressOpt.rect = QStyle::visualRect(option.direction, r, progressBarRect);
        QStyle *style = option.widget ? option.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ProgressBar, &progressOpt, painter, option.widget);

        QRect captionRect = progressBarRect;
        captionRect.setTop(progressBarRect.bottom() + margin);
        captionRect.setHeight(fileNameTextHeight);
        painter->setFont(progressFont);
        painter->drawText(QStyle::visualRect(option.direction, r, captionRect), Qt::AlignLeft | Qt::AlignVCenter,
            itemString.isEmpty() ? syncModeText : itemString);

        painter->restore();
    }

    painter->restore();

    QStyleOptionToolButton btnOpt;
    btnOpt.state = option.state;
    btnOpt.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
    btnOpt.state |= QStyle::State_Raised;
    btnOpt.arrowType = Qt::NoArrow;
    btnOpt.subControls = QStyle::SC_ToolButton;
    btnOpt.rect = optionsButtonRect;
    btnOpt.icon = _moreIcon;
    const int iconSize = QApplication::style()->pixelMetric(QStyle::PM_ButtonIconSize);
    btnOpt.iconSize = QSize(iconSize, iconSize);
    QApplication::style()->drawComplexControl(QStyle::CC_ToolButton, &btnOpt, painter);
}

bool FolderStatusDelegate::editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
    const QModelIndex &index)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
        if (const auto *view = qobject_cast<const QAbstractItemView *>(option.widget)) {
            const auto *mouseEvent = static_cast<QMouseEvent *>(event);
            QModelIndex pressedIndex;
            if (mouseEvent->buttons())
                pressedIndex = view->indexAt(mouseEvent->position().toPoint());
            if (_pressedIndex != pressedIndex) {
                _pressedIndex = pressedIndex;
                view->viewport()->update();
            }
        }
        break;
    case QEvent::MouseButtonRelease:
        _pressedIndex = QModelIndex();
        break;
    default:
        break;
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

} // namespace Kiv
