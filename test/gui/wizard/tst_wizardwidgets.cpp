// The small widgets the setup wizard's pages share: label styling helpers, the postfix line edit,
// the busy indicator, the slide show and the elided and link labels, all under the offscreen platform.

#include "config/theme.h"
#include "urlcatcher.h"
#include "widgets/elidedlabel.h"
#include "widgets/linklabel.h"
#include "widgets/qprogressindicator.h"
#include "widgets/wizardutils.h"
#include "wizard/postfixlineedit.h"
#include "wizard/slideshow.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

using namespace Kiv;

namespace {

/// The widget's own drawing on a transparent image, without its window background.
QImage renderAlone(QWidget *widget)
{
    QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

bool isBlank(const QImage &image)
{
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) != 0)
                return false;
        }
    }
    return true;
}

/// Intervals of the timers the object runs itself.
QList<int> timerIntervals(QObject *object)
{
    QList<int> intervals;
    const auto timers = QAbstractEventDispatcher::instance()->registeredTimers(object);
    for (const auto &timer : timers)
        intervals.append(timer.interval);
    return intervals;
}

void sendTimerEvents(QObject *object, int count)
{
    for (int i = 0; i < count; ++i) {
        QTimerEvent event(0);
        QCoreApplication::sendEvent(object, &event);
    }
}

QPixmap filledPixmap(int width, int height)
{
    QPixmap pixmap(width, height);
    pixmap.fill(Qt::darkGreen);
    return pixmap;
}

/// Opens the line edit's cursor rectangle (in widget coordinates) to the test.
class CursorProbeEdit : public PostfixLineEdit {
public:
    using QLineEdit::cursorRect;
};

} // namespace

class TestWizardWidgets : public QObject {
    Q_OBJECT

private:
    // Stands in for the system browser.
    Test::UrlCatcher _browser{QStringList{QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("ftp")}};

private slots:
    void init() { _browser.clear(); }

    // --- WizardUtils

    void errorLabelIsHiddenButKeepsItsPlace()
    {
        QWidget page;
        auto *layout = new QVBoxLayout(&page);
        auto *above = new QLabel(QStringLiteral("above"), &page);
        auto *error = new QLabel(QStringLiteral("Something went wrong"), &page);
        auto *below = new QLabel(QStringLiteral("below"), &page);
        layout->addWidget(above);
        layout->addWidget(error);
        layout->addWidget(below);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));

        WizardUtils::setupErrorLabel(error);
        layout->activate();

        QVERIFY(error->isHidden());
        QVERIFY(error->wordWrap());
        QVERIFY(error->sizePolicy().retainSizeWhenHidden());
        QCOMPARE(error->styleSheet(),
            QStringLiteral("border: 1px solid #eed3d7; border-radius: 5px; padding: 3px;background-color: #f2dede; "
                           "color: #b94a48;"));
        // Showing the error later moves nothing: the hidden label kept its place.
        const int belowY = below->y();
        error->show();
        layout->activate();
        QCOMPARE(below->y(), belowY);
        QVERIFY(belowY > above->y() + above->height() + error->height() / 2);
    }

    void hintLabelTextIsHalfTransparent()
    {
        QLabel label;
        QPalette palette = label.palette();
        palette.setColor(QPalette::Text, QColor(10, 20, 30));
        label.setPalette(palette);

        WizardUtils::dimHintLabel(&label);

        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            QCOMPARE(label.palette().color(group, QPalette::Text), QColor(10, 20, 30, 128));
    }

    void labelMedia_data()
    {
        QTest::addColumn<QVariant>("media");
        QTest::addColumn<bool>("startsVisible");
        QTest::addColumn<bool>("shownAfter");
        QTest::addColumn<QString>("textAfter");
        QTest::addColumn<bool>("hasPixmap");

        const QPixmap picture = filledPixmap(8, 6);
        QTest::newRow("picture") << QVariant(picture) << false << true << QString() << true;
        QTest::newRow("rich text") << QVariant(QStringLiteral("<a href=\"https://example.org\">site</a>")) << false
                                   << true << QStringLiteral("<a href=\"https://example.org\">site</a>") << false;
        QTest::newRow("empty text keeps a hidden label hidden")
            << QVariant(QString()) << false << false << QStringLiteral("before") << false;
        QTest::newRow("empty variant keeps a shown label shown")
            << QVariant() << true << true << QStringLiteral("before") << false;
    }

    void labelMedia()
    {
        QFETCH(QVariant, media);
        QFETCH(bool, startsVisible);
        QFETCH(bool, shownAfter);
        QFETCH(QString, textAfter);
        QFETCH(bool, hasPixmap);

        QWidget page;
        auto *label = new QLabel(QStringLiteral("before"), &page);
        label->setVisible(startsVisible);
        const Qt::TextFormat formatBefore = label->textFormat();

        WizardUtils::setLabelMedia(media, label);

        QCOMPARE(!label->isHidden(), shownAfter);
        QCOMPARE(label->text(), textAfter);
        QCOMPARE(!label->pixmap().isNull(), hasPixmap);
        if (hasPixmap) {
            QCOMPARE(label->alignment(), Qt::AlignRight | Qt::AlignTop);
            QCOMPARE(label->pixmap().size(), QSize(8, 6));
        } else if (textAfter != QLatin1String("before")) {
            QCOMPARE(label->textFormat(), Qt::RichText);
            QVERIFY(label->openExternalLinks());
        } else {
            QCOMPARE(label->textFormat(), formatBefore);
            QVERIFY(!label->openExternalLinks());
        }

        WizardUtils::setLabelMedia(media, nullptr);
    }

    void htmlTemplates()
    {
        const QString color = Theme::instance()->wizardHeaderTitleColor().name(QColor::HexRgb);
        QCOMPARE(WizardUtils::titleHtmlTemplate().arg(QStringLiteral("Connect")),
            QStringLiteral("<font color=\"%1\" size=\"5\">Connect</font>").arg(color));
        QCOMPARE(WizardUtils::subtitleHtmlTemplate().arg(QStringLiteral("Step 2")),
            QStringLiteral("<font color=\"%1\">Step 2</font>").arg(color));
    }

    // --- PostfixLineEdit

    void postfixText_data()
    {
        QTest::addColumn<QString>("postfix");
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("withPostfix");

        QTest::newRow("postfix dropped") << "/dav"
                                         << "cloud/dav"
                                         << "cloud"
                                         << "cloud/dav";
        QTest::newRow("case differs: kept") << "/dav"
                                            << "cloud/DAV"
                                            << "cloud/DAV"
                                            << "cloud/DAV/dav";
        QTest::newRow("only the last one dropped") << "/dav"
                                                   << "cloud/dav/dav"
                                                   << "cloud/dav"
                                                   << "cloud/dav/dav";
        QTest::newRow("nothing but the postfix") << "/dav"
                                                 << "/dav"
                                                 << ""
                                                 << "/dav";
        QTest::newRow("no postfix") << ""
                                    << "cloud/dav"
                                    << "cloud/dav"
                                    << "cloud/dav";
    }

    void postfixText()
    {
        QFETCH(QString, postfix);
        QFETCH(QString, given);
        QFETCH(QString, field);
        QFETCH(QString, withPostfix);

        PostfixLineEdit edit;
        edit.setPostfix(postfix);
        edit.setTextWithPostfix(given);
        QCOMPARE(edit.text(), field);
        QCOMPARE(edit.textWithPostfix(), withPostfix);
    }

    void typingStaysClearOfThePostfix()
    {
        CursorProbeEdit edit;
        edit.resize(200, edit.sizeHint().height());
        edit.setPostfix(QStringLiteral("/remote.php"));
        edit.show();
        QVERIFY(QTest::qWaitForWindowExposed(&edit));

        QTest::keyClicks(&edit, QStringLiteral("cloud.example.org/a/long/path/that/scrolls"));

        QCOMPARE(edit.text(), QStringLiteral("cloud.example.org/a/long/path/that/scrolls"));
        QCOMPARE(edit.cursorPosition(), edit.text().size());
        QCOMPARE(edit.textWithPostfix(), edit.text() + QStringLiteral("/remote.php"));
        // The cursor never walks under the painted postfix.
        const int postfixWidth = qRound(QFontMetricsF(edit.font()).horizontalAdvance(QStringLiteral("/remote.php")));
        // QLineEdit works out its scroll position while painting.
        edit.repaint();
        const QRect cursor = edit.cursorRect();
        QVERIFY2(cursor.right() < edit.rect().right() - postfixWidth,
            qPrintable(QStringLiteral("cursor at %1").arg(cursor.right())));
    }

    void eachPostfixWidensTheMargin()
    {
        PostfixLineEdit edit;
        const int width = static_cast<int>(
            std::lround(QFontMetricsF(edit.font()).horizontalAdvance(QStringLiteral("/dav"))));
        const int start = edit.textMargins().right();

        edit.setPostfix(QStringLiteral("/dav"));
        QCOMPARE(edit.textMargins().right(), start + width + 4);
        edit.setPostfix(QStringLiteral("/dav"));
        QCOMPARE(edit.textMargins().right(), start + 2 * (width + 4));
    }

    void postfixIsPaintedInTheDisabledTextColour()
    {
        const auto redPixelsRightOfMiddle = [](const QString &postfix) {
            PostfixLineEdit edit;
            QPalette palette = edit.palette();
            palette.setColor(QPalette::Disabled, QPalette::Text, Qt::red);
            edit.setPalette(palette);
            edit.resize(200, 30);
            edit.setPostfix(postfix);
            edit.setText(QStringLiteral("x"));
            QImage image(edit.size(), QImage::Format_ARGB32);
            image.fill(Qt::white);
            edit.render(&image);
            int count = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = image.width() / 2; x < image.width(); ++x) {
                    const QRgb pixel = image.pixel(x, y);
                    if (qRed(pixel) > 200 && qGreen(pixel) < 120 && qBlue(pixel) < 120)
                        ++count;
                }
            }
            return count;
        };
        QVERIFY(redPixelsRightOfMiddle(QStringLiteral("/dav")) > 0);
        QCOMPARE(redPixelsRightOfMiddle(QString()), 0);
    }

    // --- QProgressIndicator

    void indicatorDrawsOnlyWhenAnimatedOrAsked()
    {
        QProgressIndicator indicator;
        indicator.resize(indicator.sizeHint());
        QCOMPARE(indicator.sizeHint(), QSize(20, 20));
        QCOMPARE(indicator.heightForWidth(37), 37);
        QVERIFY(isBlank(renderAlone(&indicator)));

        indicator.setDisplayedWhenStopped(true);
        QVERIFY(!isBlank(renderAlone(&indicator)));

        indicator.setDisplayedWhenStopped(false);
        indicator.startAnimation();
        QVERIFY(!isBlank(renderAlone(&indicator)));
        indicator.stopAnimation();
        QVERIFY(isBlank(renderAlone(&indicator)));
    }

    void leadingBarTurnsThirtyDegreesAStep()
    {
        QProgressIndicator indicator;
        indicator.resize(48, 48);
        indicator.startAnimation();

        sendTimerEvents(&indicator, 3);
        QCOMPARE(indicator.angle(), 90);
        // At 90 degrees the opaque bar points right of the centre (23, 23).
        const QImage image = renderAlone(&indicator);
        QCOMPARE(qAlpha(image.pixel(23 + 16, 23)), 255);
        QCOMPARE(qAlpha(image.pixel(23, 23 - 16)) < 255, true);

        sendTimerEvents(&indicator, 9);
        QCOMPARE(indicator.angle(), 0);
    }

    void indicatorKeepsOneTimer()
    {
        QProgressIndicator indicator;
        QCOMPARE(indicator.property("delay").toInt(), 40);

        indicator.startAnimation();
        sendTimerEvents(&indicator, 2);
        indicator.startAnimation();
        QCOMPARE(indicator.angle(), 0);
        QCOMPARE(timerIntervals(&indicator), QList<int>{40});

        indicator.setAnimationDelay(100);
        QCOMPARE(timerIntervals(&indicator), QList<int>{100});

        indicator.stopAnimation();
        QVERIFY(timerIntervals(&indicator).isEmpty());
        QVERIFY(!indicator.isAnimated());

        indicator.setAnimationDelay(70);
        QVERIFY(timerIntervals(&indicator).isEmpty());
        indicator.startAnimation();
        QCOMPARE(timerIntervals(&indicator), QList<int>{70});
    }

    void barGeometry_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("row"); // a row through the middle of the leading bar
        QTest::addColumn<int>("firstColumn");
        QTest::addColumn<int>("barWidth");

        QTest::newRow("20") << QSize(20, 20) << 2 << 8 << 2;
        QTest::newRow("32: wide factor") << QSize(32, 32) << 4 << 13 << 4;
        QTest::newRow("33: narrow factor") << QSize(33, 33) << 5 << 15 << 2;
        QTest::newRow("48") << QSize(48, 48) << 7 << 21 << 3;
        QTest::newRow("wide widget: smaller side, centred") << QSize(60, 20) << 2 << 28 << 2;
        QTest::newRow("tall widget: smaller side, centred") << QSize(20, 60) << 22 << 8 << 2;
    }

    void barGeometry()
    {
        QFETCH(QSize, size);
        QFETCH(int, row);
        QFETCH(int, firstColumn);
        QFETCH(int, barWidth);

        QProgressIndicator indicator;
        indicator.resize(size);
        indicator.setColor(Qt::blue);
        indicator.setDisplayedWhenStopped(true);
        const QImage image = renderAlone(&indicator);

        // Only the leading bar is fully opaque; the others fade from 11/12 down.
        QList<int> opaque;
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, row)) == 255)
                opaque.append(x);
        }
        QCOMPARE(opaque.size(), barWidth);
        QCOMPARE(opaque.first(), firstColumn);
        QCOMPARE(QColor(image.pixel(firstColumn, row)), QColor(Qt::blue));
    }

    // --- SlideShow

    void slideWrapsAround_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<bool>("forward");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("reverse");

        QTest::newRow("next from the last") << 3 << true << 0 << false;
        QTest::newRow("next in the middle") << 1 << true << 2 << false;
        QTest::newRow("previous from the first") << 0 << false << 3 << true;
        QTest::newRow("previous in the middle") << 2 << false << 1 << true;
    }

    void slideWrapsAround()
    {
        QFETCH(int, start);
        QFETCH(bool, forward);
        QFETCH(int, expected);
        QFETCH(bool, reverse);

        SlideShow show;
        for (int i = 0; i < 4; ++i)
            show.addSlide(filledPixmap(10, 10), QStringLiteral("Slide %1").arg(i));
        show.setCurrentSlide(start);

        QSignalSpy changed(&show, &SlideShow::currentSlideChanged);
        forward ? show.nextSlide() : show.prevSlide();
        QCOMPARE(show.currentSlide(), expected);
        QCOMPARE(show.isReverse(), reverse);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().first().toInt(), expected);
    }

    void sameSlideChangesNothing()
    {
        SlideShow show;
        show.addSlide(filledPixmap(10, 10), QStringLiteral("one"));
        show.addSlide(filledPixmap(10, 10), QStringLiteral("two"));
        QSignalSpy changed(&show, &SlideShow::currentSlideChanged);

        show.setCurrentSlide(0);
        QCOMPARE(changed.size(), 0);
        QVERIFY(!show.transition());
    }

    void transitionIsRetargetedAndEnds()
    {
        SlideShow show;
        for (int i = 0; i < 3; ++i)
            show.addSlide(filledPixmap(10, 10), QStringLiteral("Slide %1").arg(i));

        show.setCurrentSlide(1);
        QPointer<QVariantAnimation> transition = show.transition();
        QVERIFY(transition);
        show.setCurrentSlide(2);
        QCOMPARE(show.transition(), transition.data());
        QCOMPARE(transition->startValue().toReal(), 0.0);
        QCOMPARE(transition->endValue().toReal(), 2.0);
        show.resize(300, 200);
        QVERIFY(!renderAlone(&show).isNull());

        QTRY_VERIFY_WITH_TIMEOUT(!transition, 5000);
        QVERIFY(!show.transition());
    }

    void intervals()
    {
        SlideShow show;
        show.addSlide(filledPixmap(10, 10), QStringLiteral("one"));
        QSignalSpy intervalChanged(&show, &SlideShow::intervalChanged);
        QCOMPARE(show.interval(), 3500);

        show.setInterval(5000);
        show.setInterval(5000);
        QCOMPARE(intervalChanged.size(), 1);
        QVERIFY(!show.isRunning());

        show.startShow();
        QCOMPARE(timerIntervals(&show), QList<int>{5000});
        show.startShow(2000);
        QCOMPARE(timerIntervals(&show), QList<int>{2000});
        QCOMPARE(show.interval(), 2000);
        QCOMPARE(intervalChanged.size(), 1);

        show.setInterval(3000);
        QCOMPARE(timerIntervals(&show), QList<int>{3000});
        show.stopShow();
        QVERIFY(timerIntervals(&show).isEmpty());
    }

    void manualChangeRestartsTheWait()
    {
        SlideShow show;
        show.addSlide(filledPixmap(10, 10), QStringLiteral("one"));
        show.addSlide(filledPixmap(10, 10), QStringLiteral("two"));
        // A coarse timer may be moved by 5 % of its interval; the margins below allow for that.
        show.startShow(4000);
        const auto remaining = [&show] {
            const auto timers = QAbstractEventDispatcher::instance()->registeredTimers(&show);
            return timers.size() == 1 ? QAbstractEventDispatcher::instance()->remainingTime(timers.first().timerId)
                                      : -1;
        };
        QTRY_VERIFY_WITH_TIMEOUT(remaining() >= 0 && remaining() < 3000, 5000);

        show.nextSlide();
        QVERIFY2(remaining() > 3600, qPrintable(QString::number(remaining())));
    }

    void showCycles()
    {
        SlideShow show;
        for (int i = 0; i < 3; ++i)
            show.addSlide(filledPixmap(10, 10), QStringLiteral("Slide %1").arg(i));
        QSignalSpy changed(&show, &SlideShow::currentSlideChanged);

        show.startShow(20);
        // A loaded machine may let more changes through before the stop: the first four tell the order.
        QTRY_VERIFY_WITH_TIMEOUT(changed.size() >= 4, 10000);
        show.stopShow();

        QList<int> order;
        for (const auto &arguments : changed.mid(0, 4))
            order.append(arguments.first().toInt());
        QCOMPARE(order, (QList<int>{1, 2, 0, 1}));
    }

    void clicks_data()
    {
        QTest::addColumn<bool>("duringTransition");
        QTest::addColumn<int>("distance");
        QTest::addColumn<bool>("clicked");

        const int drag = QApplication::startDragDistance();
        QTest::newRow("in place") << false << 0 << true;
        QTest::newRow("just under the drag distance") << false << drag - 1 << true;
        QTest::newRow("at the drag distance") << false << drag << false;
        QTest::newRow("during a transition") << true << 0 << false;
    }

    void clicks()
    {
        QFETCH(bool, duringTransition);
        QFETCH(int, distance);
        QFETCH(bool, clicked);

        SlideShow show;
        show.addSlide(filledPixmap(10, 10), QStringLiteral("one"));
        show.addSlide(filledPixmap(10, 10), QStringLiteral("two"));
        show.resize(300, 200);
        show.show();
        QVERIFY(QTest::qWaitForWindowExposed(&show));
        if (duringTransition)
            show.nextSlide();
        QSignalSpy clickSpy(&show, &SlideShow::clicked);

        QTest::mousePress(&show, Qt::LeftButton, {}, QPoint(50, 50));
        QTest::mouseRelease(&show, Qt::LeftButton, {}, QPoint(50 + distance, 50));
        QCOMPARE(clickSpy.size(), clicked ? 1 : 0);
    }

    void resetEmptiesTheShow()
    {
        SlideShow show;
        show.addSlide(filledPixmap(40, 30), QStringLiteral("one"));
        show.addSlide(filledPixmap(10, 50), QStringLiteral("two"));
        QVERIFY(show.sizeHint().height() > 50);
        QVERIFY(show.sizeHint().width() >= 40);
        show.setCurrentSlide(1);
        show.startShow();

        show.reset();
        QVERIFY(!show.isRunning());
        QCOMPARE(show.slideCount(), 0);
        QCOMPARE(show.currentSlide(), 1);
        QCOMPARE(show.sizeHint(), QSize(-1, 4));
        // Drawing a slide index beyond the empty lists draws nothing.
        show.resize(100, 100);
        QTRY_VERIFY_WITH_TIMEOUT(!show.transition(), 5000);
        QVERIFY(isBlank(renderAlone(&show)));
        // Without slides there is nowhere to move.
        show.nextSlide();
        show.prevSlide();
        QCOMPARE(show.currentSlide(), 1);
    }

    // --- ElidedLabel

    void elidedLabel_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("shortened");

        QTest::newRow("middle") << int(Qt::ElideMiddle) << true;
        QTest::newRow("right") << int(Qt::ElideRight) << true;
        QTest::newRow("none") << int(Qt::ElideNone) << false;
    }

    void elidedLabel()
    {
        QFETCH(int, mode);
        QFETCH(bool, shortened);
        const QString full = QStringLiteral("/home/someone/Documents/a/rather/deep/folder/for/the/sync/Nextfolder");

        ElidedLabel label;
        label.show();
        QVERIFY(QTest::qWaitForWindowExposed(&label));
        label.setText(full);
        QCOMPARE(label.text(), full);

        // The mode alone changes nothing; the next resize does.
        label.setElideMode(static_cast<Qt::TextElideMode>(mode));
        QCOMPARE(label.text(), full);
        label.resize(120, label.height());

        const QString shown = label.text();
        if (!shortened) {
            QCOMPARE(shown, full);
            return;
        }
        QVERIFY(shown != full);
        QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
        QVERIFY(shown.startsWith(QStringLiteral("/ho")));
        if (mode == Qt::ElideMiddle)
            QVERIFY2(shown.endsWith(QStringLiteral("der")), qPrintable(shown));
        QVERIFY(QFontMetrics(label.font()).horizontalAdvance(shown) <= 120);
        QCOMPARE(label.fullText(), full);

        // Wider again: all of it.
        label.resize(2000, label.height());
        QCOMPARE(label.text(), full);
    }

    // --- LinkLabel

    void linkLabelHover()
    {
        LinkLabel label;
        label.setText(QStringLiteral("More"));
        label.setCursor(Qt::WaitCursor);

        QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
        QCoreApplication::sendEvent(&label, &enter);
        QVERIFY(label.font().underline());
        QCOMPARE(label.cursor().shape(), Qt::PointingHandCursor);

        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(&label, &leave);
        QVERIFY(!label.font().underline());
        QCOMPARE(label.cursor().shape(), Qt::ArrowCursor);
    }

    void linkLabelRelease_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<bool>("opened");

        QTest::newRow("no address") << QUrl() << false;
        QTest::newRow("https") << QUrl(QStringLiteral("https://example.org/help")) << true;
        QTest::newRow("other scheme refused") << QUrl(QStringLiteral("ftp://example.org/file")) << false;
    }

    void linkLabelRelease()
    {
        QFETCH(QUrl, url);
        QFETCH(bool, opened);

        LinkLabel label;
        label.setUrl(url);
        label.resize(80, 20);
        QSignalSpy clicked(&label, &LinkLabel::clicked);
        if (url.isValid() && !opened)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("URL format is not supported")));

        QTest::mouseRelease(&label, Qt::RightButton, {}, QPoint(200, 200));

        QCOMPARE(clicked.size(), 1);
        QCOMPARE(_browser.urls(), opened ? QList<QUrl>{url} : QList<QUrl>{});
    }
};

QTEST_MAIN(TestWizardWidgets)
#include "tst_wizardwidgets.moc"
