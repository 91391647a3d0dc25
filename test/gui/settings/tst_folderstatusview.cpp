/*
 * Drives a folder tree together with its model, delegate and tool-tip updater, and checks row
 * geometry, hit testing, painted texts and tool tips. init() builds the chain anew for each run:
 * environment, folder manager, account state, two folders, then the widgets. Sync activity is
 * imitated by emitting a folder's progressInfo signal, after which the model's roles, the painted
 * output or the tool tip are read back. cleanup() dismantles things from the widgets down, because
 * the model was given pointers to the folder manager and the account state. Rows are addressed by
 * number: 0 is the plain folder, 1 the troubled one, 2 the add-folder row.
 */
#include "settings/folderstatusdelegate.h"

#include "account/account.h"
#include "account/httpcredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "engine/progressdispatcher.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "pinnedaccountstate.h"
#include "services/accountfactory.h"
#include "settings/folderstatusmodel.h"
#include "settings/folderstatusview.h"
#include "settings/tooltipupdater.h"
#include "testenv.h"

#include <QApplication>
#include <QCursor>
#include <QFontMetrics>
#include <QHeaderView>
#include <QHelpEvent>
#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QToolTip>

using namespace Kiv;
using namespace Kiv::Test;
using namespace std::chrono_literals;

namespace {

/// Records the texts painted on it; everything else is dropped.
class TextRecorder : public QPaintDevice {
public:
    // The texts in paint order. A caption is found by exact comparison if the painter delivered it
    // as one text item.
    QStringList texts() const { return _engine.texts; }
    // QPaintDevice declares this const but wants a non-const engine back, hence the mutable member
    // below.
    QPaintEngine *paintEngine() const override { return &_engine; }

protected:
    // Poses as a screen of 600 by 500 pixels, the size of the view, so the delegate lays out as it
    // would there. The 96 dpi matter for fonts sized in points, which are scaled by the logical
    // resolution.
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
            return 600;
        case PdmHeight:
            return 500;
        case PdmWidthMM:
        case PdmHeightMM:
            return 150;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDepth:
            return 32;
        case PdmNumColors:
            return 256;
        // Metrics not listed, such as the device pixel ratio, keep the base class's answer.
        default:
            return QPaintDevice::metric(metric);
        }
    }

private:
    // Begin, end, updateState, drawPixmap and type are pure virtual in QPaintEngine and need a
    // body. The empty path and polygon methods swallow shapes. Both drawPolygon overloads are
    // present because overriding one would hide the other.
    class Engine : public QPaintEngine {
    public:
        // Returning false would make QPainter::begin() fail, and no text would arrive.
        bool begin(QPaintDevice *) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState &) override { }
        void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override { }
        void drawPath(const QPainterPath &) override { }
        void drawPolygon(const QPointF *, int, PolygonDrawMode) override { }
        void drawPolygon(const QPoint *, int, PolygonDrawMode) override { }
        // Position and font are dropped, so the tests can tell what was written but not where.
        void drawTextItem(const QPointF &, const QTextItem &textItem) override { texts.append(textItem.text()); }
        Type type() const override { return User; }
        // Grows with each painted text and is not cleared; a test that wants one row's texts uses
        // a fresh device.
        QStringList texts;
    };
    mutable Engine _engine;
};

} // namespace

/// The account page as far as the tree is concerned: model, view, delegate and tool-tip updater.
class TestFolderStatusView : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> _env;
    // Lives as long as the test object and is not rebuilt by init(). Declared before _folderMan,
    // which is given its address.
    AccountManager _accountManager;
    std::unique_ptr<FolderMan> _folderMan;
    // Holds a PinnedAccountState, which the tests cast back to in order to switch the connection
    // by hand.
    AccountStatePtr _state;
    std::unique_ptr<QWidget> _page;
    // These five raw pointers own nothing. The model, view and delegate are children of _page, and
    // the folders come from _folderMan, so the pointers dangle from cleanup() until the next
    // init().
    FolderStatusModel *_model = nullptr;
    FolderStatusView *_view = nullptr;
    FolderStatusDelegate *_delegate = nullptr;
    Folder *_plain = nullptr;
    Folder *_troubled = nullptr;

    // Maps an alias to a pair of paths: "aplain" gets local/aplain inside the test environment and
    // /aplain on the server. Uses _env, _folderMan and _state, so init() has to set those three
    // first.
    Folder *addFolder(const QString &alias)
    {
        FolderDefinition definition;
        definition.alias = alias;
        definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("local/") + alias));
        definition.targetPath = QStringLiteral("/") + alias;
        return _folderMan->addFolder(_state.data(), definition);
    }

    // Builds the option a delegate call needs without going through the view's own painting. The
    // base class's visualRect() is called on purpose: FolderStatusView narrows the add row to its
    // button, whereas the delegate is to get the full row. initFrom() copies the view's font and
    // layout direction, which is why sizes can be compared with metrics of _view->font().
    QStyleOptionViewItem optionFor(const QModelIndex &index) const
    {
        QStyleOptionViewItem option;
        option.initFrom(_view);
        option.rect = _view->QTreeView::visualRect(index);
        option.widget = _view;
        return option;
    }

private slots:
    // Runs before each test function, and again for each data row. When a check in here fails, Qt
    // Test skips the test function itself.
    void init()
    {
        _env = std::make_unique<TestEnv>();
        QVERIFY(_env->isValid());
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        // With an hour between polls and checks, and syncing off, the scheduler should start
        // nothing during a test; progress then comes from the tests' own signals.
        _folderMan->scheduler().setRemotePollInterval(1h);
        _folderMan->scheduler().setPeriodicCheckInterval(1h);
        _folderMan->scheduler().setSyncEnabled(false);
        AccountPtr account = AccountFactory::create();
        // A loopback address, so a request made by the account stays on this machine.
        account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:9/")));
        account->setCredentials(new HttpCredentials(QStringLiteral("u"), QStringLiteral("p")));
        account->setDavUser(QStringLiteral("u"));
        _state = AccountStatePtr(new PinnedAccountState(account));

        _plain = addFolder(QStringLiteral("aplain"));
        _troubled = addFolder(QStringLiteral("btroubled"));
        // Two journals in one folder: the four-line "linked to multiple accounts" error.
        _env->writeFile(QStringLiteral("local/btroubled/.sync_111111111111.db"), "x");
        _env->writeFile(QStringLiteral("local/btroubled/.sync_222222222222.db"), "x");
        // One known conflict copy.
        _troubled->slotFolderConflicts(_troubled->alias(), {QStringLiteral("a (conflicted copy).txt")});

        // Built as the account page builds it.
        _page = std::make_unique<QWidget>();
        _page->resize(600, 500);
        _view = new FolderStatusView(_page.get());
        _view->resize(600, 500);
        _model = new FolderStatusModel(_folderMan.get());
        _model->setAccountState(_state.data());
        // A view does not take ownership of its model or delegate. Parenting both to the page ties
        // their lifetime to _page.
        _model->setParent(_page.get());
        _model->setProgressShown(true);
        _delegate = new FolderStatusDelegate;
        _delegate->setParent(_page.get());
        _view->setItemDelegate(_delegate);
        _view->header()->hide();
        _view->setModel(_model);
        _view->setMinimumWidth(300);
        new ToolTipUpdater(_view);
        _page->show();
        // Mouse events, grabbing and tool tips below work on a window that is really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(_page.get()));
    }

    // The page goes first, since its model refers to the folder manager and the account state, and
    // the environment with the folders' directories goes last. reset() on an empty pointer does
    // nothing, so an init() that stopped halfway is handled too. The tool tip belongs to the
    // application, not to the page, and would otherwise linger into the next test.
    void cleanup()
    {
        QToolTip::hideText();
        _page.reset();
        _folderMan.reset();
        _state.reset();
        _env.reset();
    }

    // Recomputes the expected heights from font metrics rather than fixed pixels, so the test
    // holds for whatever font the platform picks. With a line height of 16 and a title height of
    // 20, m is 4, the header is 10 + 20 + 32 + 12 = 74, and the troubled row is 74 + 80 + 24 =
    // 178.
    void rowHeights()
    {
        const QFont font = _view->font();
        const QFontMetrics fm(font);
        // Integer division, to be rounded before it is multiplied: a height of 18 gives m = 4 and
        // 3 * m = 12, not 13.
        const int m = fm.height() / 4;
        const int header = FolderStatusDelegate::headerHeight(font);
        const QFontMetrics titleMetrics(FolderStatusDelegate::titleFont(font));
        QCOMPARE(header, titleMetrics.height() / 2 + titleMetrics.height() + 2 * fm.height() + 3 * m);

        const QModelIndex plain = _model->index(0);
        const QModelIndex troubled = _model->index(1);
        // Four error lines and one conflict line make up the five text lines in the height
        // expected further down.
        QCOMPARE(_model->data(troubled, FolderStatusModel::ErrorMessagesRole).toStringList().size(), 4);
        QCOMPARE(_model->data(troubled, FolderStatusModel::ConflictMessagesRole).toStringList(),
            QStringList{"There are unresolved conflicts. Click for details."});

        // A folder without messages gets no boxes, so its row is exactly the header.
        QCOMPARE(_delegate->sizeHint(optionFor(plain), plain).height(), header);
        // A one-line conflict box and a four-line error box, each with 3m of padding and gap.
        QCOMPARE(_delegate->sizeHint(optionFor(troubled), troubled).height(), header + 5 * fm.height() + 2 * 3 * m);

        const QModelIndex add = _model->index(2);
        // A lower bound instead of an exact height: the button must at least leave room for a
        // title line.
        QVERIFY(_delegate->sizeHint(optionFor(add), add).height() > titleMetrics.height());
    }

    void titleFontIsBoldAndLarger()
    {
        QFont font;
        // Set in points explicitly, because a font sized in pixels reports a point size of -1.
        font.setPointSize(10);
        const QFont title = FolderStatusDelegate::titleFont(font);
        QCOMPARE(title.pointSize(), 12);
        QCOMPARE(title.weight(), QFont::Bold);
    }

    void rectanglesMirrorRightToLeft_data()
    {
        QTest::addColumn<bool>("addButton");
        QTest::newRow("add button") << true;
        QTest::newRow("options button") << false;
    }

    // Right to left must be a pure mirror image: same size, same top, left and right swapped.
    // QRect::right() is left + width - 1, so this row ends at 499. A button spanning 10 to 109
    // would have to move to 390 to 489, keeping its margin of 10. The formula relies on the row
    // starting at 0.
    void rectanglesMirrorRightToLeft()
    {
        QFETCH(bool, addButton);
        const QRect row(0, 0, 500, 200);
        const auto rectFor = [&](Qt::LayoutDirection direction) {
            return addButton ? FolderStatusDelegate::addFolderButtonRect(row, direction)
                             : FolderStatusDelegate::moreButtonRect(row, direction);
        };
        const QRect ltr = rectFor(Qt::LeftToRight);
        const QRect rtl = rectFor(Qt::RightToLeft);
        QCOMPARE(rtl.size(), ltr.size());
        QCOMPARE(rtl.top(), ltr.top());
        QCOMPARE(rtl.left(), row.right() - ltr.right());
        // The add button sits at the start of the row, the options button at its end.
        QCOMPARE(ltr.left() < row.width() / 2, addButton);
        if (!addButton) {
            // Centred in the header, not in the whole row.
            QCOMPARE(ltr.top(), FolderStatusDelegate::headerHeight(QFont()) / 2 - ltr.height() / 2);
        }
        // The messages start where the header ends, with no gap. The row's top is 0, so the header
        // height can be compared directly.
        QCOMPARE(FolderStatusDelegate::messagesAreaRect(row).top(), FolderStatusDelegate::headerHeight(QFont()));
    }

    // The view overrides both visualRect() and indexAt() for the add row, and the two have to
    // agree. The point 20 pixels beside the button is first proved to lie within the row;
    // otherwise an invalid index could simply mean that the row was missed.
    void addRowReactsOnlyOnItsButton()
    {
        const QModelIndex add = _model->index(2);
        const QRect button = _view->visualRect(add);
        const QRect wholeRow = _view->QTreeView::visualRect(add);
        QVERIFY(wholeRow.contains(button));
        QVERIFY(button.width() < wholeRow.width());
        QCOMPARE(_view->indexAt(button.center()), add);
        const QPoint beside(button.right() + 20, button.center().y());
        QVERIFY(wholeRow.contains(beside));
        QVERIFY(!_view->indexAt(beside).isValid());
        // Other rows are hit anywhere.
        const QRect folderRow = _view->visualRect(_model->index(0));
        QCOMPARE(_view->indexAt(QPoint(folderRow.right() - 5, folderRow.center().y())), _model->index(0));
    }

    void pressingTheAddButtonSinksIt()
    {
        static_cast<PinnedAccountState *>(_state.data())->setConnected(true);
        const QModelIndex add = _model->index(2);
        const QPoint centre = _view->visualRect(add).center();
        // Sent to the viewport, which receives an item view's mouse events and whose coordinates
        // visualRect() uses.
        QTest::mousePress(_view->viewport(), Qt::LeftButton, {}, centre);
        // Converted so that both sides of QCOMPARE have the same type.
        QCOMPARE(QModelIndex(_delegate->pressedIndex()), add);
        QTest::mouseRelease(_view->viewport(), Qt::LeftButton, {}, centre);
        QVERIFY(!_delegate->pressedIndex().isValid());
    }

    void paintsEveryKindOfRow_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("syncing");
        QTest::addColumn<Qt::LayoutDirection>("direction");
        QTest::newRow("idle, signed out") << false << false << Qt::LeftToRight;
        QTest::newRow("syncing, connected") << true << true << Qt::LeftToRight;
        QTest::newRow("syncing, right to left") << true << true << Qt::RightToLeft;
    }

    // A smoke test for painting: it proves that something appears in the folder row for each state
    // and direction, not that it looks right.
    void paintsEveryKindOfRow()
    {
        QFETCH(bool, connected);
        QFETCH(bool, syncing);
        QFETCH(Qt::LayoutDirection, direction);
        _view->setLayoutDirection(direction);
        static_cast<PinnedAccountState *>(_state.data())->setConnected(connected);
        if (syncing) {
            ProgressInfo progress;
            progress.setStatus(ProgressInfo::Propagation);
            SyncFileItem item;
            item._file = QStringLiteral("big.iso");
            item._instruction = InstructionNew;
            item._type = ItemTypeFile;
            item._size = 1000;
            // A new file of 1000 bytes enters the totals and is then reported with 400 bytes done,
            // which puts the sync midway.
            progress.adjustTotalsForFile(item);
            progress.setProgressItem(item, 400);
            emit _plain->progressInfo(progress);
            // Guards the data row's name: without progress text the picture would show an idle
            // folder. Reading the role right after the emit relies on the model being updated
            // during the signal.
            QVERIFY(!_model->data(_model->index(0), FolderStatusModel::ItemProgressTextRole).toString().isEmpty());
        }
        const QImage shot = _view->viewport()->grab().toImage();
        QVERIFY(!shot.isNull());
        // Something besides the background was drawn in the folder row.
        const QRect folderRow = _view->visualRect(_model->index(0));
        // Takes the bottom right corner as background, which assumes that the three rows end above
        // it.
        const QRgb background = shot.pixel(shot.width() - 2, shot.height() - 2);
        bool drawn = false;
        // Looks at every second pixel in both directions and stops at the first that differs; one
        // is enough.
        for (int y = folderRow.top(); y < folderRow.bottom() && !drawn; y += 2) {
            for (int x = folderRow.left(); x < folderRow.right() && !drawn; x += 2)
                drawn = shot.pixel(x, y) != background;
        }
        QVERIFY(drawn);
    }

    void pausedFolderReadsPaused_data()
    {
        QTest::addColumn<bool>("paused");
        QTest::addColumn<bool>("syncing");
        QTest::addColumn<QString>("detail");
        QTest::newRow("running folder names its mode")
            << false << false << QStringLiteral("Synchronizing files in local folder");
        QTest::newRow("paused folder reads paused") << true << false << QStringLiteral("Sync paused");
        QTest::newRow("folder paused during a sync reads paused") << true << true << QStringLiteral("Sync paused");
    }

    // Checks the wording rather than the pixels, by letting the delegate paint into a
    // TextRecorder. The third data row matters most: progress arrives first and the pause second,
    // so the stale progress must give way to the paused text.
    void pausedFolderReadsPaused()
    {
        QFETCH(bool, paused);
        QFETCH(bool, syncing);
        QFETCH(QString, detail);
        static_cast<PinnedAccountState *>(_state.data())->setConnected(true);
        if (syncing) {
            ProgressInfo progress;
            progress.setStatus(ProgressInfo::Propagation);
            SyncFileItem item;
            item._file = QStringLiteral("big.iso");
            item._instruction = InstructionNew;
            item._type = ItemTypeFile;
            item._size = 1000;
            progress.adjustTotalsForFile(item);
            progress.setProgressItem(item, 400);
            emit _plain->progressInfo(progress);
            QVERIFY(!_model->data(_model->index(0), FolderStatusModel::ItemProgressTextRole).toString().isEmpty());
        }
        _plain->setSyncPaused(paused);
        const QModelIndex plain = _model->index(0);

        TextRecorder device;
        QPainter painter(&device);
        // Calling the delegate directly keeps the texts of the other rows out of the recording.
        _delegate->paint(&painter, optionFor(plain), plain);
        painter.end();
        const QStringList texts = device.texts();
        // On failure the message lists what was painted, separated by bars.
        QVERIFY2(texts.contains(detail), qPrintable(texts.join(QLatin1Char('|'))));
        QCOMPARE(texts.contains(QStringLiteral("Synchronizing files in local folder")), !paused);
        // No progress caption claims a paused folder is at work.
        QCOMPARE(texts.filter(QStringLiteral("big.iso")).isEmpty(), paused || !syncing);
    }

    // Covers a tool tip that is already open while the folder underneath moves on.
    void toolTipFollowsProgressOfTheRowUnderTheMouse()
    {
        const QModelIndex plain = _model->index(0);
        const QRect rowRect = _view->visualRect(plain);
        const QPoint local(rowRect.center());
        QCursor::setPos(_view->viewport()->mapToGlobal(local));
        if (QCursor::pos() != _view->viewport()->mapToGlobal(local))
            QSKIP("this platform cannot place the mouse pointer");

        // Sent by hand instead of waiting for the hover delay. The event carries the position
        // twice, relative to the viewport and on the screen.
        QHelpEvent help(QEvent::ToolTip, local, _view->viewport()->mapToGlobal(local));
        QApplication::sendEvent(_view->viewport(), &help);
        QTRY_VERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(), _model->data(plain, Qt::ToolTipRole).toString());

        // A progress report of that row renews the text.
        ProgressInfo progress;
        progress.setStatus(ProgressInfo::Reconcile);
        emit _plain->progressInfo(progress);
        // Compared without waiting, so the text has to change within the emit.
        QCOMPARE(QToolTip::text(), QStringLiteral("Syncing local and remote changes"));

        // Another row's report leaves it alone.
        ProgressInfo other;
        other.setStatus(ProgressInfo::Discovery);
        other._currentDiscoveredRemoteFolder = QStringLiteral("elsewhere");
        // The troubled folder's state differs from the text on show, so an updater that ignored
        // which row reported would be noticed.
        emit _troubled->progressInfo(other);
        QCOMPARE(QToolTip::text(), QStringLiteral("Syncing local and remote changes"));
    }
};

// Supplies main() with a QApplication. The class above carries Q_OBJECT inside a source file,
// which is why the moc output is included after it.
QTEST_MAIN(TestFolderStatusView)
#include "tst_folderstatusview.moc"
