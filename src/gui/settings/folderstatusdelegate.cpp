/*
 * Paints the sync folder tree's rows and works out their sizes and button rectangles. For a sync
 * folder row, paint() first lets the base class draw the background, then measures the row into a
 * FolderRowLayout, reads the model roles into a FolderRowContent and hands both to helpers for the
 * header, message boxes and progress bar. The heights that sizeHint() reserves have to match what
 * these helpers use up, so a margin changed in one place must be changed in the other. Rectangles
 * are worked out left to right and mirrored at the end for right-to-left rows. editorEvent()
 * tracks the pressed row, which paintAddFolderButton() reads to draw the button sunken.
 */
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

// Shared by measuring and painting, so the button is sized for exactly the text drawn on it.
QString addFolderText()
{
    return FolderStatusDelegate::tr("Add Folder Sync Connection");
}

/// The style's size of a push button around the add-folder text.
QSize addFolderButtonSize(const QStyleOptionViewItem *itemOption = nullptr)
{
    // The text is measured in the push button font that paintAddFolderButton() sets on the
    // painter. Measuring in the row's font instead could leave the text cut off or the button too
    // wide.
    const QFontMetrics fm(QApplication::font("QPushButton"));
    QStyleOptionButton opt;
    // Copies just the part common to both option types, such as state, direction and palette.
    // Without an item option the style measures a button in its default state, as
    // addFolderButtonRect() does.
    if (itemOption)
        static_cast<QStyleOption &>(opt) = *itemOption;
    const QSize contents = fm.size(Qt::TextSingleLine, addFolderText());
    return QApplication::style()->sizeFromContents(QStyle::CT_PushButton, &opt, contents);
}

QColor penColor(const QStyleOptionViewItem &option)
{
    // The colour group follows the row's state: a disabled row wins over an active one, and a row
    // that is neither uses the inactive colours. A selected row takes the highlighted text colour
    // so that it stays readable on the selection background.
    QPalette::ColorGroup group = QPalette::Inactive;
    if (!(option.state & QStyle::State_Enabled))
        group = QPalette::Disabled;
    else if (option.state & QStyle::State_Active)
        group = QPalette::Active;
    const QPalette::ColorRole role = option.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text;
    return option.palette.color(group, role);
}

// Two points smaller than the row's font; used for the caption under the progress bar.
QFont captionFont(const QFont &font)
{
    QFont caption = font;
    caption.setPointSize(caption.pointSize() - 2);
    return caption;
}

/// Where the parts of a sync folder row go: the status icon left of a title and two detail lines,
/// the options button at the right; message boxes and the progress bar are placed from these.
struct FolderRowLayout {
    explicit FolderRowLayout(const QStyleOptionViewItem &option);

    /// The rectangle mirrored for a right-to-left row.
    QRect visual(const QRect &rect) const { return QStyle::visualRect(direction, r, rect); }

    // Members are initialised in the order they are declared here, whatever the constructor's list
    // says. aliasFm needs aliasFont, and aliasMargin needs aliasFm, so these lines must keep their
    // order.
    const QFont font;
    const QFont aliasFont;
    const QFont progressFont;
    const QFontMetrics subFm;
    const QFontMetrics aliasFm;
    const int aliasMargin;
    const int margin;
    const QRect r;
    const Qt::LayoutDirection direction;
    QRect titleRect;
    QRect secondLineRect;
    QRect thirdLineRect;
    QRect iconRect;
    int textStart = 0;
    QRect optionsButtonRect;
};

FolderRowLayout::FolderRowLayout(const QStyleOptionViewItem &option)
    : font(option.font)
    , aliasFont(FolderStatusDelegate::titleFont(option.font))
    , progressFont(captionFont(option.font))
    , subFm(option.font)
    , aliasFm(aliasFont)
    , aliasMargin(aliasFm.height() / 2)
    , margin(subFm.height() / 4)
    , r(option.rect)
    , direction(option.direction)
{
    titleRect = r;
    titleRect.setTop(r.top() + aliasMargin);
    titleRect.setBottom(titleRect.top() + aliasFm.height());
    titleRect.setRight(r.right() - aliasMargin);

    secondLineRect = titleRect;
    secondLineRect.setTop(titleRect.bottom() + margin);
    secondLineRect.setBottom(secondLineRect.top() + subFm.height());
    thirdLineRect = secondLineRect;
    thirdLineRect.setTop(secondLineRect.bottom() + margin);
    thirdLineRect.setBottom(thirdLineRect.top() + subFm.height());

    // The icon is a square as tall as the three text lines together, so this has to wait until
    // thirdLineRect is final. The width is set last because it copies the finished height.
    iconRect = r;
    iconRect.setLeft(r.left() + aliasMargin);
    iconRect.setTop(r.top() + aliasMargin);
    iconRect.setBottom(thirdLineRect.bottom());
    iconRect.setWidth(iconRect.height());

    // The text column begins one aliasMargin right of the icon. The three lines were laid out from
    // the row's left edge until now, as the icon's width was not known before.
    textStart = iconRect.right() + aliasMargin;
    titleRect.setLeft(textStart);
    secondLineRect.setLeft(textStart);
    thirdLineRect.setLeft(textStart);

    optionsButtonRect = FolderStatusDelegate::moreButtonRect(r, option.direction);
}

/// What a sync folder row shows, read from the model.
struct FolderRowContent {
    explicit FolderRowContent(const QModelIndex &index);

    QIcon statusIcon;
    QString aliasText;
    QString pathText;
    // Declared before syncModeText and showProgress, which both read it during initialisation.
    // showProgress also needs overallString and itemString, so it must stay below those two.
    bool paused = false;
    QString syncModeText;
    QStringList conflictTexts;
    QStringList errorTexts;
    QStringList infoTexts;
    int overallPercent = 0;
    QString overallString;
    QString itemString;
    bool accountConnected = false;
    bool showProgress = false;
};

FolderRowContent::FolderRowContent(const QModelIndex &index)
    : statusIcon(qvariant_cast<QIcon>(index.data(FolderStatusModel::StatusIconRole)))
    , aliasText(index.data(FolderStatusModel::FolderTitleRole).toString())
    , pathText(index.data(FolderStatusModel::LocalPathRole).toString())
    , paused(index.data(FolderStatusModel::SyncPausedRole).toBool())
    // A paused folder does not synchronise: say so where the mode text would claim it does.
    , syncModeText(
          paused ? FolderStatusDelegate::tr("Sync paused") : index.data(FolderStatusModel::SyncModeTextRole).toString())
    , conflictTexts(index.data(FolderStatusModel::ConflictMessagesRole).toStringList())
    , errorTexts(index.data(FolderStatusModel::ErrorMessagesRole).toStringList())
    , infoTexts(index.data(FolderStatusModel::InfoMessagesRole).toStringList())
    , overallPercent(index.data(FolderStatusModel::OverallPercentRole).toInt())
    , overallString(index.data(FolderStatusModel::OverallProgressTextRole).toString())
    , itemString(index.data(FolderStatusModel::ItemProgressTextRole).toString())
    , accountConnected(index.data(FolderStatusModel::AccountConnectedRole).toBool())
    , showProgress(!paused && (!overallString.isEmpty() || !itemString.isEmpty()))
{
}

/// The status icon, the title and, unless the progress bar takes their place, the mode and path lines.
void paintHeader(QPainter *painter, const QStyleOptionViewItem &option, const FolderRowLayout &layout,
    const FolderRowContent &content)
{
    // A disconnected account greys the icon out through the disabled icon mode, while the text
    // keeps the colour of the row's own state.
    content.statusIcon.paint(painter, layout.visual(layout.iconRect), Qt::AlignCenter,
        content.accountConnected ? QIcon::Normal : QIcon::Disabled, QIcon::Off);

    painter->setPen(penColor(option));

    const QString elidedAlias = layout.aliasFm.elidedText(content.aliasText, Qt::ElideRight, layout.titleRect.width());
    painter->setFont(layout.aliasFont);
    painter->drawText(layout.visual(layout.titleRect), Qt::AlignLeft, elidedAlias);

    // The progress bar and its caption take the place of these two lines, so drawing them as well
    // would put text on top of text.
    if (content.showProgress)
        return;
    painter->setFont(layout.font);
    const QString elidedMode = layout.subFm.elidedText(content.syncModeText, Qt::ElideRight,
        layout.secondLineRect.width());
    painter->drawText(layout.visual(layout.secondLineRect), Qt::AlignLeft, elidedMode);
    // The path is shortened in the middle, which keeps its beginning and its last folder readable;
    // the title and mode lines lose their end instead.
    const QString elidedPath = layout.subFm.elidedText(content.pathText, Qt::ElideMiddle, layout.thirdLineRect.width());
    painter->drawText(layout.visual(layout.thirdLineRect), Qt::AlignLeft, elidedPath);
}

/// A rounded box of the colour with one line per text, its top at y; returns where the next one goes.
int paintMessageBox(QPainter *painter, const FolderRowLayout &layout, const QStringList &texts, const QColor &color,
    int y)
{
    const int margin = layout.margin;
    // The box is one detail line high per text plus a margin above and below. With
    // paintMessageBox() returning one more margin under the box, that makes the three margins
    // sizeHint() adds per box. The width of 0 is a placeholder until setRight() fixes the right
    // edge.
    QRect rt(layout.iconRect.left(), y, 0, texts.count() * layout.subFm.height() + 2 * margin);
    rt.setRight(layout.r.right() - margin);

    painter->save();
    painter->setBrush(color);
    painter->setPen(QColor(0xaa, 0xaa, 0xaa));
    painter->drawRoundedRect(layout.visual(rt), 4, 4);
    painter->setPen(Qt::white);
    painter->setFont(layout.font);
    // This rectangle stays unmirrored while it moves down from line to line; it is mirrored for
    // each drawText() call. Mirroring it once here and again when drawing would put the text on
    // the wrong side.
    QRect textRect(rt.left() + margin, rt.top() + margin, rt.width() - 2 * margin, layout.subFm.height());
    for (const QString &text : texts) {
        painter->drawText(layout.visual(textRect), Qt::AlignLeft,
            layout.subFm.elidedText(text, Qt::ElideRight, textRect.width()));
        textRect.translate(0, textRect.height());
    }
    painter->restore();

    return rt.bottom() + margin;
}

/// The overall progress bar in place of the mode line, with the current item (or the mode) below it.
void paintProgress(QPainter *painter, const QStyleOptionViewItem &option, const FolderRowLayout &layout,
    const FolderRowContent &content)
{
    const int fileNameTextHeight = layout.subFm.boundingRect(FolderStatusDelegate::tr("File")).height();
    const int barHeight = 7;
    // What is left of the row after the text column's start, the options button and the margins.
    // With a right edge of 399, text from 80, an aliasMargin of 10, a button 24 wide and a margin
    // of 4, the bar is 399 - 80 - 10 - 24 - 8 = 277 wide.
    const int overallWidth = layout.r.right() - layout.textStart - layout.aliasMargin - layout.optionsButtonRect.width()
        - 2 * layout.margin;

    painter->save();

    QRect progressBarRect(layout.textStart, layout.secondLineRect.top(), overallWidth, barHeight);
    QStyleOptionProgressBar progressOpt;
    progressOpt.state = QStyle::State_Horizontal;
    // The range matches the model's percentage, which is clamped to 0 to 100 before it gets here.
    progressOpt.minimum = 0;
    progressOpt.maximum = 100;
    progressOpt.progress = content.overallPercent;
    progressOpt.rect = layout.visual(progressBarRect);
    QStyle *style = option.widget ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ProgressBar, &progressOpt, painter, option.widget);

    QRect captionRect = progressBarRect;
    captionRect.setTop(progressBarRect.bottom() + layout.margin);
    captionRect.setHeight(fileNameTextHeight);
    painter->setFont(layout.progressFont);
    // With no current item, for example during discovery, the caption falls back to the mode text
    // so the line is not left blank.
    painter->drawText(layout.visual(captionRect), Qt::AlignLeft | Qt::AlignVCenter,
        content.itemString.isEmpty() ? content.syncModeText : content.itemString);

    painter->restore();
}

} // namespace

FolderStatusDelegate::FolderStatusDelegate()
    : QStyledItemDelegate()
{
    customizeStyle();
}

// Also run by slotStyleChanged(), so the icon is built anew when the style changes instead of
// keeping the look it was created with.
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

// Must add up to what FolderRowLayout lays out plus the gap before the first message box. With a
// title height of 20 and a detail height of 16 that is 10 + 20 + 32 + 12 = 74, the same offset
// paint() reaches for y. A mismatch would cut off the boxes or leave a gap.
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
    // Left aligned and centred vertically: in a row 50 high starting at 0, a button 30 high gets
    // its top at 25 - 15 = 10. visualRect() then moves it to the right edge for right-to-left
    // layouts.
    const QRect r(QPoint(within.left(), within.top() + within.height() / 2 - size.height() / 2), size);
    return QStyle::visualRect(direction, within, r);
}

QRect FolderStatusDelegate::moreButtonRect(QRect within, Qt::LayoutDirection direction)
{
    // The button is centred in the header, not in the full row, so message boxes that make the row
    // taller do not push it down.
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
    // Moving the top keeps the bottom edge, so the result is the part of the row below its header,
    // where the message boxes are painted.
    within.setTop(within.top() + headerHeight(QFont()));
    return within;
}

QSize FolderStatusDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // An index from a different model, such as a proxy, fails this cast and is treated as a
    // sub-folder row, which leads to the default size.
    const auto *model = qobject_cast<const FolderStatusModel *>(index.model());
    const FolderStatusModel::ItemKind kind = model ? model->itemKind(index) : FolderStatusModel::SubFolderItem;

    if (kind == FolderStatusModel::AddFolderItem) {
        const QFontMetrics titleMetrics(titleFont(option.font));
        QSize size = addFolderButtonSize(&option);
        // The extra title height leaves free space around the button, which addFolderButtonRect()
        // centres in the row.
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
        // Counts texts, not wrapped lines, because each text is painted as one elided line. Two
        // conflict messages with a line height of 16 and a margin of 4 add 2 * 16 + 3 * 4 = 44; an
        // empty list adds nothing, just as paint() draws no box for it.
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

    // The base class goes first so that its background and selection lie under what is painted
    // here.
    QStyledItemDelegate::paint(painter, itemOption, index);

    if (isAddButton) {
        paintAddFolderButton(painter, option, index);
        return;
    }

    const auto *model = qobject_cast<const FolderStatusModel *>(index.model());
    if (!model || model->itemKind(index) != FolderStatusModel::SyncFolderItem)
        return;

    const FolderRowLayout layout(option);
    const FolderRowContent content(index);

    painter->save();
    paintHeader(painter, option, layout, content);
    // y carries the position from box to box. A box that is left out does not move it, so the next
    // one closes up and no hole appears between header and messages.
    int y = layout.iconRect.bottom() + layout.margin;
    if (!content.conflictTexts.isEmpty())
        y = paintMessageBox(painter, layout, content.conflictTexts, QColor(0xba, 0xba, 0x4d), y);
    if (!content.errorTexts.isEmpty())
        y = paintMessageBox(painter, layout, content.errorTexts, QColor(0xbb, 0x4d, 0x4d), y);
    if (!content.infoTexts.isEmpty())
        paintMessageBox(painter, layout, content.infoTexts, QColor(0x4d, 0x4d, 0xba), y);
    if (content.showProgress)
        paintProgress(painter, option, layout, content);
    painter->restore();

    paintOptionsButton(painter, option, layout.optionsButtonRect);
}

void FolderStatusDelegate::paintAddFolderButton(QPainter *painter, const QStyleOptionViewItem &option,
    const QModelIndex &index) const
{
    QStyleOptionButton opt;
    static_cast<QStyleOption &>(opt) = option;
    // Sunken needs all three: an enabled row, the mouse over it and the press on this same row.
    // Dragging the pointer off the row with the button held therefore shows it raised again.
    if ((option.state & QStyle::State_Enabled) && (option.state & QStyle::State_MouseOver) && index == _pressedIndex) {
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
}

void FolderStatusDelegate::paintOptionsButton(QPainter *painter, const QStyleOptionViewItem &option,
    const QRect &rect) const
{
    QStyleOptionToolButton btnOpt;
    btnOpt.state = option.state;
    // A tool button would otherwise pick up the row's selection and focus look, since its state
    // starts as a copy of the row's.
    btnOpt.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
    btnOpt.state |= QStyle::State_Raised;
    btnOpt.arrowType = Qt::NoArrow;
    btnOpt.subControls = QStyle::SC_ToolButton;
    btnOpt.rect = rect;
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
            // A move without a held button leaves pressedIndex invalid, so plain hovering ends a
            // press that is still remembered.
            if (mouseEvent->buttons())
                pressedIndex = view->indexAt(mouseEvent->position().toPoint());
            if (_pressedIndex != pressedIndex) {
                _pressedIndex = pressedIndex;
                // The whole viewport is repainted because both the row that was pressed and the
                // one pressed now may look different. The comparison above keeps ordinary mouse
                // moves from causing repaints.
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
    // The press is just observed here; the base class still handles the event, which keeps check
    // boxes working.
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

} // namespace Kiv
