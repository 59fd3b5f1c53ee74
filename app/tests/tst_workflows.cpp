// The file workflows of the main window with real files, the real engine and FreeImage;
// Qt's dialogs are answered through the workflow hooks.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMenu>
#include <QMimeData>
#include <QPrinter>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QMessageBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyleFactory>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "builtdecoder.h"
#include "drcwidget.h"
#include "memorypolicy.h"
#include "picturememory.h"
#include "savetestkit.h"
#include "systemlimits.h"
#include "viewertestkit.h"

using namespace testkit;

namespace {
QByteArray fileStart(const QString& path, int bytes) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(bytes) : QByteArray();
}

const QByteArray JpegStart("\xFF\xD8\xFF", 3);
const QByteArray PngStart("\x89PNG\r\n\x1A\n", 8);

// Mean absolute difference of two same-sized pictures over their colour samples.
double meanDifference(const QImage& a, const QImage& b) {
    if (a.size() != b.size() || a.isNull())
        return 1e9;
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
                   std::abs(qBlue(p) - qBlue(q));
        }
    return sum / (3.0 * a.width() * a.height());
}

// Paint events that reached widgets of one window, as the application delivers them.
class WindowPaints : public QObject {
public:
    explicit WindowPaints(QWidget* window) : window(window) { qApp->installEventFilter(this); }
    ~WindowPaints() override { qApp->removeEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->window() == window)
            ++count;
        return false;
    }

private:
    QWidget* window;
};

// A key pressed and released as the window system reports it: queued, and delivered
// by the event loop when it takes the user's input.
void queueKeyClick(QWindow* window, int key, Qt::KeyboardModifiers modifiers) {
    QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
        window, QEvent::KeyPress, key, modifiers);
    QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
        window, QEvent::KeyRelease, key, modifiers);
}

// The page content of a PDF written by Qt: its one compressed stream that draws.
QString pdfContent(const QByteArray& pdf) {
    QString text;
    qsizetype at = 0;
    while ((at = pdf.indexOf("stream\n", at)) >= 0) {
        const qsizetype start = at + 7;
        const qsizetype end = pdf.indexOf("endstream", start);
        if (end < 0)
            break;
        QByteArray packed = pdf.mid(start, end - start);
        packed.prepend(QByteArray("\x00\x10\x00\x00", 4));  // room for 1 MiB
        const QByteArray plain = qUncompress(packed);
        if (plain.contains(" Do"))
            text += QString::fromLatin1(plain);
        at = end + 9;
    }
    return text;
}

// A style that lays out dialog buttons as one desktop does that puts the affirmative
// button last.
class TrailingYesStyle : public QProxyStyle {
public:
    TrailingYesStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* answer) const override {
        if (hint == SH_DialogButtonLayout)
            return QDialogButtonBox::GnomeLayout;
        return QProxyStyle::styleHint(hint, option, widget, answer);
    }
};

int visibleBoxes() {
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) ++count;
    return count;
}

using savekit::everyEntry;

// The attachment a mail link names, without its quotes.
QString attachmentOf(const QUrl& url) {
    const QString quoted = QUrlQuery(url).queryItemValue("attachment", QUrl::FullyDecoded);
    return quoted.mid(1, quoted.size() - 2);
}

// A real folder, not a link, of this user's, that no one else may enter.
bool isPrivateFolder(const QString& folder) {
    struct stat status = {};
    return lstat(QFile::encodeName(folder).constData(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == geteuid() && (status.st_mode & 0777) == 0700;
}

// The temporary location is the given folder while this lives.
class TemporaryLocationAt {
public:
    explicit TemporaryLocationAt(const QString& folder) : saved(qgetenv("TMPDIR")) {
        qputenv("TMPDIR", QFile::encodeName(folder));
    }
    ~TemporaryLocationAt() { qputenv("TMPDIR", saved); }
    TemporaryLocationAt(const TemporaryLocationAt&) = delete;
    TemporaryLocationAt& operator=(const TemporaryLocationAt&) = delete;

private:
    QByteArray saved;
};
}  // namespace

Q_DECLARE_METATYPE(PictureUse)

class TestWorkflows : public QObject {
    Q_OBJECT

    Environment env;
    std::unique_ptr<ImageViewer> viewer;
    SettingsController* store = nullptr;

    // The File menu's entries between its first and second separator.
    QList<QAction*> recentActions() const {
        QList<QAction*> recent;
        for (QMenu* menu : viewer->findChildren<QMenu*>()) {
            if (menu->title() != "&File")
                continue;
            int separators = 0;
            for (QAction* action : menu->actions()) {
                if (action->isSeparator())
                    ++separators;
                else if (separators == 1)
                    recent << action;
            }
        }
        return recent;
    }

    void answerOpen(const QStringList& files) {
        workflowDialogs().openFileNames = [files](QWidget*, const QString&, const QString&,
                                                  const QString&) { return files; };
    }

    void answerFolders(const QString& input, const QString& output) {
        auto answers = std::make_shared<QStringList>(QStringList{input, output});
        workflowDialogs().existingDirectory = [answers](QWidget*, const QString&, const QString&) {
            return answers->isEmpty() ? QString() : answers->takeFirst();
        };
    }

    // The open dialog answers with the files, and the batch question with yes.
    void answerBatch(const QStringList& files) {
        answerOpen(files);
        workflowDialogs().batchQuestion = [](QWidget*, const QString&, const QString&) {
            return WorkflowDialogs::BatchYes;
        };
    }

    // The warnings of a batch of the files, and then of a drop of the first two.
    QPair<QStringList, QStringList> batchThenDrop(const QStringList& files) {
        answerBatch(files);
        viewer->openFiles();
        const QStringList batch = env.warnings;
        env.warnings.clear();
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(files[0]), QUrl::fromLocalFile(files[1])});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewer.get(), &enter);
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewer.get(), &drop);
        const QStringList dropped = env.warnings;
        env.warnings.clear();
        return {batch, dropped};
    }

    // The attachment of each mail handed to the mail program goes into mailed.
    static void collectMail(QStringList& mailed) {
        workflowDialogs().openUrl = [&mailed](const QUrl& url) {
            mailed << attachmentOf(url);
            return true;
        };
    }

private slots:
    void initTestCase() {
        QVERIFY(env.dir.isValid());
        env.install();
        // As the program does before its window: a drawing thread made on demand
        // later would need a descriptor, which a test may have left none of.
        QVERIFY(startWindowThreads());
    }

    void init() {
        env.reset();
        viewer = std::make_unique<ImageViewer>();
        viewer->show();
        store = new SettingsController;
    }

    void cleanup() {
        delete store;
        store = nullptr;
        viewer.reset();
        useBuiltDecoder();
        qunsetenv("VELARIN_TEST_DECODER_FAULT");
        qunsetenv("VELARIN_TEST_DECODER_MS");
    }

    void openingOneFileLoadsItAndRemembersItsFolder() {
        const QString written = writeGradient(env.makeFolder("open") + "/one.png", 20, 10);
        QString askedFolder;
        workflowDialogs().openFileNames = [&](QWidget*, const QString& caption, const QString& dir,
                                              const QString& filter) {
            askedFolder = dir;
            [&] {
                QCOMPARE(caption, QString("Open File"));
                QVERIFY(filter.startsWith("All Images (*.hdr *.exr *.jpg"));
                QVERIFY(filter.endsWith(";;All HDR Images (*.hdr *.exr);;All Files (*.*)"));
            }();
            return QStringList{written};
        };
        viewer->openFiles();
        QVERIFY(viewer->inputImage());
        QCOMPARE(viewer->inputImage()->filePath(), written);
        QCOMPARE(askedFolder, QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
        QCOMPARE(store->homeDir(), QFileInfo(written).canonicalFilePath());
        QCOMPARE(store->recentFileList(), QStringList{written});
    }

    void severalFilesAskForABatch_data() {
        QTest::addColumn<int>("answer");
        QTest::newRow("yes") << int(WorkflowDialogs::BatchYes);
        QTest::newRow("no") << int(WorkflowDialogs::BatchNo);
        QTest::newRow("cancel") << int(WorkflowDialogs::BatchCancel);
    }

    void severalFilesAskForABatch() {
        QFETCH(int, answer);
        const QString folder = env.makeFolder(QTest::currentDataTag());
        const QString a = writeGradient(folder + "/a.png", 12, 12);
        const QString b = writeGradient(folder + "/b.png", 14, 10);
        answerOpen({a, b});
        QString title, text;
        workflowDialogs().batchQuestion = [&](QWidget*, const QString& t, const QString& x) {
            title = t;
            text = x;
            return WorkflowDialogs::BatchAnswer(answer);
        };
        viewer->openFiles();
        QCOMPARE(title, QString("velarin"));
        QCOMPARE(text, QString("You have opened multiple files.\nDo you want to batch process "
                               "them using the current parameters?"));
        QCOMPARE(store->homeDir(), QFileInfo(a).canonicalFilePath());
        switch (answer) {
        case WorkflowDialogs::BatchYes:
            QCOMPARE(everyEntry(folder), (QStringList{"a.png", "a_vrk.jpg", "b.png", "b_vrk.jpg"}));
            QCOMPARE(viewer->inputImage()->filePath(), b);
            QVERIFY(dockWidget<DRCWidget>(*viewer)->isTonemapOn());
            break;
        case WorkflowDialogs::BatchNo:
            QCOMPARE(viewer->inputImage()->filePath(), a);
            QCOMPARE(everyEntry(folder), (QStringList{"a.png", "b.png"}));
            break;
        default:
            QVERIFY(!viewer->inputImage());
            QCOMPARE(everyEntry(folder), (QStringList{"a.png", "b.png"}));
        }
    }

    // The real question box: its three buttons read Yes, No, Cancel from left to right
    // whatever the desktop's button order, Yes is the default, Escape means Cancel.
    void batchQuestionBoxKeepsItsButtonOrder_data() {
        QTest::addColumn<QString>("press");
        QTest::addColumn<QString>("opened");
        QTest::newRow("yes") << "&Yes" << "b.png";
        QTest::newRow("no") << "&No" << "a.png";
        QTest::newRow("escape") << "" << "";
    }

    void batchQuestionBoxKeepsItsButtonOrder() {
        QFETCH(QString, press);
        QFETCH(QString, opened);
        const QString folder = env.makeFolder(QString("question-") + QTest::currentDataTag());
        answerOpen({writeGradient(folder + "/a.png", 12, 12), writeGradient(folder + "/b.png", 12, 12)});
        workflowDialogs().batchQuestion = nullptr;
        const QString previousStyle = QApplication::style()->name();
        QApplication::setStyle(new TrailingYesStyle);
        QStringList order;
        QString title, defaultText;
        bool information = false;
        // Answers the box once it is up; until then it looks again, while the test runs.
        QObject scope;
        std::function<void()> answer = [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) {
                QTimer::singleShot(10, &scope, answer);
                return;
            }
            title = box->windowTitle();
            information = box->icon() == QMessageBox::Information && box->parentWidget() == viewer.get();
            QList<QAbstractButton*> buttons = box->buttons();
            std::sort(buttons.begin(), buttons.end(), [box](QAbstractButton* l, QAbstractButton* r) {
                return l->mapTo(box, QPoint()).x() < r->mapTo(box, QPoint()).x();
            });
            for (QAbstractButton* button : buttons)
                order << button->text();
            defaultText = box->defaultButton() ? box->defaultButton()->text() : QString();
            for (QAbstractButton* button : buttons)
                if (button->text() == press)
                    button->click();
            if (press.isEmpty())
                QTest::keyClick(box, Qt::Key_Escape);
        };
        QTimer::singleShot(0, &scope, answer);
        viewer->openFiles();
        QApplication::setStyle(previousStyle);
        QCOMPARE(title, QString("velarin"));
        QVERIFY(information);
        QCOMPARE(order, (QStringList{"&Yes", "&No", "&Cancel"}));
        QCOMPARE(defaultText, QString("&Yes"));
        if (opened.isEmpty())
            QVERIFY(!viewer->inputImage());
        else
            QCOMPARE(viewer->inputImage()->fileName(), opened);
    }

    void recentFilesKeepTheNewestFive() {
        const QString folder = env.makeFolder("recent");
        QStringList files;
        for (const char* name : {"f1.png", "f2.png", "f3.png", "f4.png", "f5.png", "f6.png"})
            files << writeGradient(folder + "/" + name, 8, 8);
        QVERIFY(viewer->loadFile(files[0]));
        QVERIFY(viewer->loadFile(files[0]));
        QCOMPARE(store->recentFileList(), QStringList{files[0]});
        for (const QString& file : files)
            QVERIFY(viewer->loadFile(file));
        QCOMPARE(store->recentFileList(),
                 (QStringList{files[5], files[4], files[3], files[2], files[1]}));
    }

    void recentFileActionsShowTheStoredList() {
        store->setRecentFileList({"/p/c.png", "/p/b&w.tif", "/p/a.png"});
        // A new window builds its menu from the stored list.
        viewer = std::make_unique<ImageViewer>();
        QStringList texts, paths;
        int visible = 0;
        for (QAction* action : recentActions()) {
            if (!action->isVisible())
                continue;
            ++visible;
            texts << action->text();
            paths << action->data().toString();
        }
        QCOMPARE(visible, 3);
        QCOMPARE(texts, (QStringList{"&1 c.png", "&2 b&&w.tif", "&3 a.png"}));
        QCOMPARE(paths, (QStringList{"/p/c.png", "/p/b&w.tif", "/p/a.png"}));
    }

    void recentEntryOfARemovedFileWarnsAndStays() {
        const QString file = writeGradient(env.path("gone.png"), 8, 8);
        QVERIFY(viewer->loadFile(file));
        QVERIFY(QFile::remove(file));
        QAction* entry = nullptr;
        for (QAction* action : recentActions())
            if (action->isVisible() && action->data().toString() == file)
                entry = action;
        QVERIFY(entry);
        entry->trigger();
        QCOMPARE(env.warnings, QStringList{"Unable to load gone.png. File does not exist."});
        QCOMPARE(store->recentFileList(), QStringList{file});
        QVERIFY(!viewer->outputImage());
    }

    void droppingFortyFilesOpensTheFirst32() {
        const QString folder = env.makeFolder("drop");
        QList<QUrl> urls;
        for (int i = 0; i < 40; ++i)
            urls << QUrl::fromLocalFile(
                writeGradient(folder + QString("/d%1.png").arg(i, 2, 10, QChar('0')), 6, 6));
        QMimeData data;
        data.setUrls(urls);
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewer.get(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewer.get(), &drop);
        QCOMPARE(viewer->inputImage()->filePath(), urls[31].toLocalFile());
        QCOMPARE(store->recentFileList().first(), urls[31].toLocalFile());
        QVERIFY(env.warnings.isEmpty());
    }

    void droppedUrlThatIsNoFileWarns() {
        const QString file = writeGradient(env.path("local.png"), 6, 6);
        QMimeData data;
        data.setUrls({QUrl("http://example.invalid/remote.png"), QUrl::fromLocalFile(file)});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewer.get(), &enter);
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewer.get(), &drop);
        QCOMPARE(env.warnings, QStringList{"File  is not a valid filename"});
        QCOMPARE(viewer->inputImage()->filePath(), file);
    }

    void dragWithoutUrlsIsRefused() {
        QMimeData data;
        data.setText("no files here");
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        enter.setAccepted(false);
        QApplication::sendEvent(viewer.get(), &enter);
        QVERIFY(!enter.isAccepted());
    }

    // While a slow decoder works the window goes on: the wait cursor is up from the
    // start of the load, paints reach the window, and what the user does meanwhile
    // waits: a shortcut pressed then opens its dialog once the load has ended, and a
    // drop then is refused.
    void slowDecodeShowsBusyAndHoldsInput() {
        const QString file = writeGradient(env.path("slow.png"), 12, 12);
        const QString dropped = writeGradient(env.path("dropped.png"), 6, 6);
        QVERIFY(QTest::qWaitForWindowActive(viewer.get()));
        DecoderProcess::setProgram(QStringLiteral(MISBEHAVING_DECODER));
        qputenv("VELARIN_TEST_DECODER_FAULT", "slow");
        int asked = 0;
        workflowDialogs().openFileNames = [&asked](QWidget*, const QString&, const QString&, const QString&) {
            ++asked;
            return QStringList();
        };
        WindowPaints paints(viewer.get());
        struct Moment {
            bool loading, waitCursor;
            int paints, asked;
        };
        QList<Moment> seen;
        bool dropAccepted = true;
        QTimer tick;
        tick.setInterval(100);
        connect(&tick, &QTimer::timeout, this, [&] {
            const QCursor* cursor = QGuiApplication::overrideCursor();
            seen << Moment{viewer->isLoading(), cursor && cursor->shape() == Qt::WaitCursor, paints.count, asked};
            if (seen.size() != 1)
                return;
            viewer->update();
            queueKeyClick(viewer->windowHandle(), Qt::Key_O, Qt::ControlModifier);
            QMimeData data;
            data.setUrls({QUrl::fromLocalFile(dropped)});
            QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            enter.setAccepted(false);
            QApplication::sendEvent(viewer.get(), &enter);
            QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(viewer.get(), &drop);
            dropAccepted = enter.isAccepted() || drop.isAccepted();
        });
        tick.start();
        QVERIFY(viewer->loadFile(file));
        tick.stop();
        QVERIFY2(seen.size() >= 3, qPrintable(QString::number(seen.size())));
        for (const Moment& moment : seen) {
            QVERIFY(moment.loading);
            QVERIFY(moment.waitCursor);
            QCOMPARE(moment.asked, 0);
        }
        QVERIFY(seen.last().paints > seen.first().paints);
        QVERIFY(!dropAccepted);
        QCOMPARE(viewer->inputImage()->filePath(), file);
        QVERIFY(!viewer->isLoading());
        QVERIFY(!QGuiApplication::overrideCursor());
        QCOMPARE(asked, 0);
        QTRY_COMPARE(asked, 1);
        QCOMPARE(viewer->inputImage()->filePath(), file);
    }

    // The version check's answer that comes while a file loads waits for the end
    // of the load: the notice then comes once.
    void versionNoticeDuringALoadWaitsForItsEnd() {
        const QString file = writeGradient(env.path("noticed.png"), 12, 12);
        DecoderProcess::setProgram(QStringLiteral(MISBEHAVING_DECODER));
        qputenv("VELARIN_TEST_DECODER_FAULT", "slow");
        int noticesDuringTheLoad = -1;
        QTimer::singleShot(100, this, [&] {
            emit viewer->settingsController()->sigNotUsingLatestVersion();
            noticesDuringTheLoad = visibleBoxes();
        });
        QVERIFY(viewer->loadFile(file));
        QCOMPARE(noticesDuringTheLoad, 0);
        int noticesAfter = 0;
        QTimer::singleShot(0, this, [&] {
            // Inside the notice's own loop: answered, as the user would.
            QTRY_VERIFY(visibleBoxes() == 1);
            noticesAfter = visibleBoxes();
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(widget)) box->accept();
        });
        QTRY_COMPARE(noticesAfter, 1);
        QVERIFY(viewer->isVisible());
    }

    // A wish to leave during a load, by the window manager's close, by Ctrl+Q or by
    // "E&xit", stops the decoder at once, says nothing about the file, and closes
    // the window as it does without a load. The decoder here would otherwise work
    // for its whole time limit, or end in a warning.
    void leavingDuringALoadStopsIt_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QByteArray>("fault");
        for (const char* route : {"window manager's close", "Ctrl+Q", "E&xit"}) {
            QTest::addRow("%s, decoder that hangs", route) << QString(route) << QByteArray("hang");
            QTest::addRow("%s, file that fails", route) << QString(route) << QByteArray("slow failure");
        }
    }
    void leavingDuringALoadStopsIt() {
        QFETCH(QString, route);
        QFETCH(QByteArray, fault);
        const QString file = writeGradient(env.path("left.png"), 12, 12);
        QVERIFY(QTest::qWaitForWindowActive(viewer.get()));
        DecoderProcess::setProgram(QStringLiteral(MISBEHAVING_DECODER));
        qputenv("VELARIN_TEST_DECODER_FAULT", fault);
        qputenv("VELARIN_TEST_DECODER_MS", "3000");
        QAction* exit = nullptr;
        for (QAction* action : viewer->findChildren<QAction*>())
            if (action->text() == "E&xit") exit = action;
        QVERIFY(exit);
        QSignalSpy lastWindowClosed(qApp, &QGuiApplication::lastWindowClosed);
        QTimer::singleShot(200, this, [&] {
            if (route == "Ctrl+Q")
                queueKeyClick(viewer->windowHandle(), Qt::Key_Q, Qt::ControlModifier);
            else if (route == "E&xit")
                exit->trigger();
            else
                QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::AsynchronousDelivery>(
                    viewer->windowHandle());
        });
        QVERIFY(!viewer->loadFile(file));
        QVERIFY(env.warnings.isEmpty());
        QVERIFY(!viewer->isLoading());
        QVERIFY(!QGuiApplication::overrideCursor());
        QVERIFY(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
        // Nothing more is loaded once the wish to leave is known.
        QVERIFY(!viewer->loadFile(file));
        QTRY_VERIFY(!viewer->isVisible());
        QVERIFY(env.warnings.isEmpty());
        QCOMPARE(visibleBoxes(), 0);
    }

    // A click during a load is held like a key, and takes effect after it, also
    // when the version notice held for the load's end opens its box: the click
    // comes first, never swallowed by the box.
    void clickDuringALoadComesAfterIt_data() {
        QTest::addColumn<bool>("noticeHeld");
        QTest::newRow("alone") << false;
        QTest::newRow("with the version notice held") << true;
    }
    void clickDuringALoadComesAfterIt() {
        QFETCH(bool, noticeHeld);
        QVERIFY(viewer->loadFile(writeGradient(env.path("first.png"), 12, 12)));
        const QString file = writeGradient(env.path("clicked.png"), 12, 12);
        QVERIFY(QTest::qWaitForWindowActive(viewer.get()));
        DecoderProcess::setProgram(QStringLiteral(MISBEHAVING_DECODER));
        qputenv("VELARIN_TEST_DECODER_FAULT", "slow");
        QPushButton* button = viewer->findChild<DRCWidget*>()->switchButton();
        QVERIFY(button->isVisible());
        bool onDuringTheLoad = true;
        QTimer::singleShot(100, this, [&] {
            QWindow* window = viewer->windowHandle();
            const QPointF at = button->mapTo(viewer.get(), QPointF(button->rect().center()));
            const QPointF global = viewer->mapToGlobal(at);
            QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::AsynchronousDelivery>(
                window, at, global, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress);
            QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::AsynchronousDelivery>(
                window, at, global, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease);
            QTimer::singleShot(100, this, [&] {
                onDuringTheLoad = button->isChecked();
                if (noticeHeld) emit viewer->settingsController()->sigNotUsingLatestVersion();
            });
        });
        QVERIFY(viewer->loadFile(file));
        QVERIFY(!onDuringTheLoad);
        QVERIFY(!button->isChecked());
        if (noticeHeld) {
            int notices = 0;
            bool onUnderTheNotice = false;
            QTimer::singleShot(0, this, [&] {
                // Inside the notice's own loop: answered, as the user would.
                QTRY_VERIFY(visibleBoxes() == 1);
                notices = visibleBoxes();
                onUnderTheNotice = button->isChecked();
                for (QWidget* widget : QApplication::topLevelWidgets())
                    if (auto* box = qobject_cast<QMessageBox*>(widget)) box->accept();
            });
            QTRY_COMPARE(notices, 1);
            QVERIFY(onUnderTheNotice);
        }
        QTRY_VERIFY(button->isChecked());
        QCOMPARE(viewer->inputImage()->filePath(), file);
    }

    // A warning in the middle of a load asks for the user: the wait cursor steps aside
    // while it is up and comes back for the rest of the load.
    void warningDuringALoadShowsNoWaitCursor() {
        QFile damaged(env.path("damaged.png"));
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        damaged.write(QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR garbage follows", 32));
        damaged.close();
        QList<bool> busyDuringWarning;
        const MessageHandler previous = setMessageHandler([&busyDuringWarning](const QString&) {
            busyDuringWarning << (QGuiApplication::overrideCursor() != nullptr);
        });
        const bool loaded = viewer->loadFile(env.path("damaged.png"));
        setMessageHandler(previous);
        QVERIFY(!loaded);
        QCOMPARE(busyDuringWarning, QList<bool>{false});
        QVERIFY(!QGuiApplication::overrideCursor());
        // Work that goes on after its warning has the wait cursor back.
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        showMessage(QStringLiteral("a warning"));
        const QCursor* after = QGuiApplication::overrideCursor();
        const bool busyAfterWarning = after && after->shape() == Qt::WaitCursor;
        QGuiApplication::restoreOverrideCursor();
        QVERIFY(busyAfterWarning);
        QVERIFY(!QGuiApplication::overrideCursor());
    }

    // Without a decoder every file would fail alike: a batch or a drop of several
    // shows the one message that names it, and stops; the next open says it again.
    void missingDecoderIsToldOncePerAction() {
        const QString folder = env.makeFolder("nodecoder");
        const QStringList files = {writeGradient(folder + "/m1.png", 10, 10),
                                   writeGradient(folder + "/m2.png", 10, 10),
                                   writeGradient(folder + "/m3.png", 10, 10)};
        const QString missing = env.path("nowhere/velarin-decoder");
        DecoderProcess::setProgram(missing);
        const QStringList once = {QString("The picture decoder velarin-decoder cannot be started (No such file or "
                                          "directory), so no picture can be opened. It is looked for beside the "
                                          "program, at %1.")
                                      .arg(missing)};
        const auto warnings = batchThenDrop(files);
        QCOMPARE(warnings.first, once);
        QCOMPARE(warnings.second, once);
        QCOMPARE(everyEntry(folder), (QStringList{"m1.png", "m2.png", "m3.png"}));

        QVERIFY(!viewer->loadFile(files[2]));
        QCOMPARE(env.warnings, once);
        QVERIFY(!viewer->outputImage());
    }

    // A pixel store that the system refuses would fail every file alike: a batch
    // or a drop of several says once that the system refused and why, and stops;
    // a later action tries again, and opens the file once the system allows it.
    void refusedStoreIsToldOncePerAction_data() {
        addStoreRefusalRows();
    }
    void refusedStoreIsToldOncePerAction() {
        QFETCH(int, resource);
        QFETCH(int, error);
        if (const char* why = storeRefusalCannotRun(resource)) QSKIP(why);
        const QString folder = env.makeFolder("nostore");
        const QStringList files = {writeGradient(folder + "/s1.png", 10, 10),
                                   writeGradient(folder + "/s2.png", 10, 10),
                                   writeGradient(folder + "/s3.png", 10, 10)};
        const QStringList once = {QString("No picture can be opened now: the system refused the shared memory that "
                                          "holds the picture's pixels (%1).")
                                      .arg(QString::fromLocal8Bit(std::strerror(error)))};
        const auto held = holdEveryStore();
        QPair<QStringList, QStringList> warnings;
        {
            const LoweredLimit tight = LoweredLimit::leavingNoStore(resource);
            warnings = batchThenDrop(files);
        }
        QCOMPARE(warnings.first, once);
        QCOMPARE(warnings.second, once);
        QCOMPARE(everyEntry(folder), (QStringList{"s1.png", "s2.png", "s3.png"}));
        QVERIFY(!viewer->outputImage());
        QVERIFY(viewer->loadFile(files[2]));
        QVERIFY(env.warnings.isEmpty());
    }

    // The window maps a picture's pixels only as far as that picture needs. Where
    // its address space has no room even for those, the memory is short: said
    // once for that file, and a batch or a drop goes on with the next; with room
    // again the same file opens.
    void pixelsBeyondTheAddressSpaceAreTheMemorysShortage() {
#ifdef VELARIN_SANITIZED
        QSKIP("The address-space limit stops the sanitizer's own reservations first");
#endif
        const QString folder = env.makeFolder("noroom");
        // 120 MB of pixels, with 64 MB of room.
        const QString big = writeBytePicture(folder + "/big.png", 6000, 5000, [](int, int) { return qRgb(90, 120, 150); });
        const QStringList files = {big, writeGradient(folder + "/small.png", 10, 10)};
        const QStringList once = {"There is insufficient memory on your platform"};
        // A store mapped for a large picture before would hold these pixels already.
        const auto held = holdEveryStore();
        QPair<QStringList, QStringList> warnings;
        {
            const LoweredLimit tight(RLIMIT_AS, addressSpaceInUse() + (rlim_t(64) << 20));
            warnings = batchThenDrop(files);
        }
        QCOMPARE(warnings.first, once);
        QCOMPARE(warnings.second, once);
        QCOMPARE(everyEntry(folder), (QStringList{"big.png", "small.png", "small_vrk.jpg"}));
        QCOMPARE(viewer->inputImage()->filePath(), files[1]);
        QVERIFY(viewer->loadFile(big));
        QVERIFY(env.warnings.isEmpty());
    }

    // A limit of the session's that one file's decode runs into is that file's
    // alone: a batch, or a drop of several, says so for it and goes on.
    void sessionLimitStopsOneFileOfABatch() {
        const QString folder = env.makeFolder("sizelimit");
        // 1.2 MB of pixels past the limit, 400 bytes within it.
        const QStringList files = {writeGradient(folder + "/big.png", 600, 500),
                                   writeGradient(folder + "/small.png", 10, 10)};
        const QStringList once = {"The picture decoder was stopped by the file-size limit of this session (1048576 "
                                  "bytes) before it could decode big.png."};
        {
            // Stores to reuse: under the limit the system refuses a new one.
            const auto first = PixelStore::acquire(), second = PixelStore::acquire();
        }
        QPair<QStringList, QStringList> warnings;
        {
            const LoweredLimit tight(RLIMIT_FSIZE, rlim_t(1) << 20);
            warnings = batchThenDrop(files);
        }
        QCOMPARE(warnings.first, once);
        QCOMPARE(warnings.second, once);
        QCOMPARE(everyEntry(folder), (QStringList{"big.png", "small.png", "small_vrk.jpg"}));
        QCOMPARE(viewer->inputImage()->filePath(), files[1]);
    }

    void copyThenPasteRoundTripsThePixels() {
        QVERIFY(viewer->loadFile(writeGradient(env.path("copy.png"), 23, 17)));
        const QImage copied = viewer->outputImage()->toQImage().copy();
        viewer->copyFileToClipboard();
        viewer->closeFile();
        QVERIFY(viewer->pasteFromClipboard());
        QCOMPARE(viewer->inputImage()->fileName(), QString("Image"));
        QCOMPARE(viewer->outputImage()->fileName(), QString("Image_vrk.jpg"));
        const BlockDesc& block = viewer->inputImage()->getWholeBlock();
        QCOMPARE(block.width, 23);
        QCOMPARE(block.height, 17);
        QCOMPARE(meanDifference(QImage(static_cast<const uchar*>(block.plane0), 23, 17,
                                       block.stride0, QImage::Format_RGB32),
                                copied),
                 0.0);
        QVERIFY(store->recentFileList() == QStringList{env.path("copy.png")});
    }

    // Without memory for the clipboard's copy, or for the pasted picture in the
    // program's form, the box says so once; the clipboard keeps what it held, and a
    // paste leaves no document behind.
    void copyOrPasteWithoutMemoryIsTold_data() {
        QTest::addColumn<PictureUse>("refused");
        QTest::newRow("copy") << PictureUse::ClipboardCopy;
        QTest::newRow("paste") << PictureUse::Pasted;
    }
    void copyOrPasteWithoutMemoryIsTold() {
        QFETCH(PictureUse, refused);
        QImage held(20, 10, QImage::Format_ARGB32);
        held.fill(qRgb(10, 200, 30));
        QGuiApplication::clipboard()->setImage(held);
        QVERIFY(viewer->loadFile(writeGradient(env.path("short.png"), 23, 17)));
        setPictureRefusal([refused](PictureUse use, QSize) { return use == refused; });
        const auto restore = qScopeGuard([] { setPictureRefusal({}); });
        QTest::keyClick(viewer.get(), Qt::Key_Shift);
        if (refused == PictureUse::ClipboardCopy) {
            viewer->copyFileToClipboard();
        } else {
            QVERIFY(!viewer->pasteFromClipboard());
            QVERIFY(!viewer->inputImage() && !viewer->outputImage());
        }
        QCoreApplication::processEvents();
        QCOMPARE(env.warnings, QStringList{"There is insufficient memory on your platform"});
        QCOMPARE(QGuiApplication::clipboard()->image().size(), QSize(20, 10));
    }

    void pasteNeedsFourByFour_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("opens");
        QTest::newRow("3 x 100") << 3 << 100 << false;
        QTest::newRow("100 x 3") << 100 << 3 << false;
        QTest::newRow("4 x 4") << 4 << 4 << true;
    }

    void pasteNeedsFourByFour() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(bool, opens);
        const QString file = writeGradient(env.path("open.png"), 9, 9);
        QVERIFY(viewer->loadFile(file));
        QImage picture(width, height, QImage::Format_RGB32);
        picture.fill(qRgb(10, 200, 30));
        QGuiApplication::clipboard()->setImage(picture);
        QCOMPARE(viewer->pasteFromClipboard(), opens);
        QCOMPARE(viewer->inputImage()->fileName(), opens ? QString("Image") : QString("open.png"));
        QVERIFY(env.warnings.isEmpty());
    }

    void saveWritesTheDefaultName() {
        const QString file = writeGradient(env.path("beach.png"), 30, 20);
        QVERIFY(viewer->loadFile(file));
        viewer->saveFile();
        QCOMPARE(fileStart(env.path("beach_vrk.jpg"), 3), JpegStart);
    }

    void saveAsFollowsTheSuffix_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("start");
        QTest::newRow("png") << "out.png" << PngStart;
        QTest::newRow("jpeg") << "out.jpeg" << JpegStart;
        QTest::newRow("unknown suffix") << "out.xyz" << QByteArray();
        QTest::newRow("cancelled") << "" << QByteArray();
    }

    void saveAsFollowsTheSuffix() {
        QFETCH(QString, name);
        QFETCH(QByteArray, start);
        const QString folder = env.makeFolder(QString("saveas-") + QTest::currentDataTag());
        QVERIFY(viewer->loadFile(writeGradient(folder + "/pic.png", 30, 20)));
        const QString target = name.isEmpty() ? QString() : folder + "/" + name;
        QString proposed, caption, filter;
        workflowDialogs().saveFileName = [&](QWidget*, const QString& c, const QString& p,
                                             const QString& f) {
            caption = c;
            proposed = p;
            filter = f;
            return target;
        };
        viewer->saveasFile();
        QCOMPARE(caption, QString("Save File"));
        QCOMPARE(proposed, folder + "/pic_vrk.jpg");
        QCOMPARE(filter, QString("JPEG (*.jpg *.jpeg *.jpe);;PNG (*.png);;TIFF (*.tif *.tiff);;"
                                 "BMP (*.bmp *.rle *.dib)"));
        if (name.isEmpty()) {
            QCOMPARE(viewer->outputImage()->filePath(), folder + "/pic_vrk.jpg");
            QCOMPARE(everyEntry(folder), QStringList{"pic.png"});
            return;
        }
        QCOMPARE(viewer->outputImage()->filePath(), target);
        QCOMPARE(viewer->windowTitle(),
                 QString("velarin - %1 [0.00MP]").arg(QFileInfo(target).completeBaseName()));
        if (start.isEmpty()) {
            QCOMPARE(env.warnings, QStringList{"This image particular image cannot be saved in this "
                                               "format, please try re-saving in a different format"});
            QVERIFY(!QFile::exists(target));
        } else {
            QCOMPARE(fileStart(target, int(start.size())), start);
            QVERIFY(env.warnings.isEmpty());
        }
    }

    void emailHandsTheMailProgramAnAttachment_data() {
        QTest::addColumn<QString>("tempFolder");
        QTest::newRow("plain folder") << "mailtmp";
        QTest::newRow("folder with URL characters") << "mail tmp&to=x@y#frag?Subject=z%41";
    }

    void emailHandsTheMailProgramAnAttachment() {
        QFETCH(QString, tempFolder);
        const QString temp = env.makeFolder(tempFolder);
        const QByteArray savedTemp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(temp));
        const QString file = writeGradient(env.path("mail.png"), 16, 16);
        QVERIFY(viewer->loadFile(file));
        const QString title = viewer->windowTitle();
        QList<QUrl> opened;
        workflowDialogs().openUrl = [&opened](const QUrl& url) {
            opened << url;
            return true;
        };
        viewer->emailFile();
        viewer->emailFile();
        qputenv("TMPDIR", savedTemp);

        QCOMPARE(viewer->windowTitle(), title);
        QCOMPARE(viewer->outputImage()->filePath(), env.path("mail_vrk.jpg"));
        QVERIFY(!QFile::exists(env.path("mail_vrk.jpg")));
        QCOMPARE(opened.size(), 2);
        const QUrl url = opened.last();
        QCOMPARE(url.scheme(), QString("mailto"));
        QCOMPARE(url.path(), QString(VelarinSite::mailRecipient));
        const QUrlQuery query(url);
        QCOMPARE(query.queryItems(QUrl::FullyDecoded).size(), 3);
        QCOMPARE(query.queryItemValue("Subject", QUrl::FullyDecoded), QString("Processed Image"));
        QCOMPARE(query.queryItemValue("body", QUrl::FullyDecoded),
                 QString("Processed by ") + VelarinSite::productPageUrl);
        QString attachment = query.queryItemValue("attachment", QUrl::FullyDecoded);
        QVERIFY(attachment.startsWith('"') && attachment.endsWith('"'));
        attachment = attachment.mid(1, attachment.size() - 2);
        QCOMPARE(QFileInfo(attachment).fileName(), QString("image.jpg"));
        QVERIFY2(attachment.startsWith(temp + "/"), qPrintable(attachment));
        QCOMPARE(fileStart(attachment, 3), JpegStart);
        QCOMPARE(opened.first(), opened.last());  // the same file, overwritten
    }

    // A mail program may read its attachment only when the message is sent, after
    // velarin has ended: the attachment outlasts the window, in the one private
    // folder of the user's that the next window uses again.
    void mailAttachmentOutlastsTheWindow() {
        const QString temp = env.makeFolder("mailstays");
        const TemporaryLocationAt location(temp);
        QStringList mailed;
        collectMail(mailed);
        QVERIFY(viewer->loadFile(writeGradient(env.path("stays.png"), 16, 16)));
        viewer->emailFile();
        QCOMPARE(mailed.size(), 1);
        viewer.reset();
        QVERIFY2(QFile::exists(mailed.first()), qPrintable(mailed.first()));
        QCOMPARE(QImage(mailed.first()).size(), QSize(16, 16));

        viewer = std::make_unique<ImageViewer>();
        viewer->show();
        QVERIFY(viewer->loadFile(writeGradient(env.path("next.png"), 24, 12)));
        viewer->emailFile();
        QCOMPARE(mailed.size(), 2);
        QCOMPARE(mailed.last(), mailed.first());
        QCOMPARE(QImage(mailed.last()).size(), QSize(24, 12));
        const QString folder = QFileInfo(mailed.first()).path();
        QCOMPARE(everyEntry(temp), QStringList{QFileInfo(folder).fileName()});
        QCOMPARE(everyEntry(folder), QStringList{"image.jpg"});
        QVERIFY(isPrivateFolder(folder));
    }

    // A name in a shared temporary folder can be taken by anyone first: whatever
    // holds the mail folder's name and is no private folder of the user's is left
    // alone, and the attachment goes into a private folder of its own, the same
    // for every mail of the window.
    void mailFolderNameTakenByAnotherIsLeftAlone_data() {
        QTest::addColumn<QString>("taken");
        QTest::newRow("link to another folder") << "link";
        QTest::newRow("a stranger's folder") << "stranger";
        QTest::newRow("a folder others may write") << "open folder";
        QTest::newRow("a file") << "file";
    }
    void mailFolderNameTakenByAnotherIsLeftAlone() {
        QFETCH(QString, taken);
        const QString temp = env.makeFolder(QString("taken-") + taken);
        const QString elsewhere = env.makeFolder(QString("planted-") + taken);
        const QString name = temp + "/velarin-mail-" + QString::number(geteuid());
        const QByteArray encoded = QFile::encodeName(name);
        // Each would pass but for the one check it is there for: the link leads
        // to a private folder of the user's, the stranger's folder is private to
        // the stranger, whom root may write for, and the file is the user's own,
        // that no one else may read.
        QVERIFY(chmod(QFile::encodeName(elsewhere).constData(), 0700) == 0);
        if (taken == "link") {
            QVERIFY(QFile::link(elsewhere, name));
        } else if (taken == "file") {
            QFile file(name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("a file of that name\n");
            QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        } else {
            QVERIFY(QDir().mkdir(name));
            QVERIFY(chmod(encoded.constData(), taken == "stranger" ? 0700 : 0777) == 0);
            if (taken == "stranger" && chown(encoded.constData(), savekit::Stranger, savekit::StrangersGroup) != 0)
                QSKIP("Only root can make a stranger's folder");
        }
        QStringList mailed;
        collectMail(mailed);
        QVERIFY(viewer->loadFile(writeGradient(env.path("taken.png"), 16, 16)));
        {
            const TemporaryLocationAt location(temp);
            viewer->emailFile();
            viewer->emailFile();
        }
        QVERIFY(env.warnings.isEmpty());
        QCOMPARE(mailed.size(), 2);
        QCOMPARE(mailed.last(), mailed.first());
        QCOMPARE(QImage(mailed.first()).size(), QSize(16, 16));
        const QString folder = QFileInfo(mailed.first()).path();
        QCOMPARE(QFileInfo(folder).path(), temp);
        QVERIFY(folder != name);
        QVERIFY(isPrivateFolder(folder));
        QVERIFY(everyEntry(elsewhere).isEmpty());
        if (taken == "file")
            QCOMPARE(savekit::fileBytes(name), QByteArray("a file of that name\n"));
        else if (taken != "link")
            QVERIFY(everyEntry(name).isEmpty());
    }

    void printFillsOnePageInTheAspectRatio() {
        QVERIFY(viewer->loadFile(writeGradient(env.path("print.png"), 300, 100)));
        const QString pdf = env.path("print.pdf");
        QRectF printable;
        workflowDialogs().printSetup = [&](QPrinter* printer, QWidget*) {
            printer->setOutputFormat(QPrinter::PdfFormat);
            printer->setOutputFileName(pdf);
            printable = printer->pageRect(QPrinter::DevicePixel);
            return true;
        };
        viewer->print();
        QFile file(pdf);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(bytes.startsWith("%PDF"));
        int pages = 0;
        const QRegularExpression page("/Type /Page\\b(?!s)");
        for (auto it = page.globalMatch(QString::fromLatin1(bytes)); it.hasNext(); it.next())
            ++pages;
        QCOMPARE(pages, 1);
        QVERIFY(bytes.contains("/Width 300") && bytes.contains("/Height 100"));

        // The picture is drawn through the scale "sx 0 0 sy 0 0 cm" that maps its own
        // pixels to the printer's, from the top left of the printable area.
        const QString content = pdfContent(bytes);
        const QRegularExpression placement(
            "([0-9.]+) 0 0 ([0-9.]+) 0 0 cm\\s+300 0 0 -100 0 100 cm /Im\\d+\\s+Do");
        const QRegularExpressionMatch match = placement.match(content);
        QVERIFY2(match.hasMatch(), qPrintable(content));
        const double width = 300 * match.captured(1).toDouble();
        const double height = 100 * match.captured(2).toDouble();
        QVERIFY2(std::abs(width - printable.width()) <= 1.0, qPrintable(content));
        QVERIFY(std::abs(width / height - 3.0) < 0.01);
    }

    void printCancelledWritesNothing() {
        QVERIFY(viewer->loadFile(writeGradient(env.path("noprint.png"), 30, 10)));
        const QString pdf = env.path("noprint.pdf");
        workflowDialogs().printSetup = [pdf](QPrinter* printer, QWidget*) {
            printer->setOutputFormat(QPrinter::PdfFormat);
            printer->setOutputFileName(pdf);
            return false;
        };
        viewer->print();
        QVERIFY(!QFile::exists(pdf));
    }

    // Both inputs name the same result; the later file in name order wins.
    void batchOfOneBaseNameLeavesOneResult() {
        const QString input = env.makeFolder("same-in");
        const QString output = env.makeFolder("same-out");
        writeBytePicture(input + "/a.png", 40, 30, [](int x, int) { return qRgb(20, 20 + x, 40); });
        writeFloatPicture(input + "/a.tif", 40, 30, [](int x, int y, int c) {
            return c == 0 ? x / 40.0f : c == 1 ? y / 30.0f : 0.5f;
        });
        answerFolders(input, output);
        viewer->directoryBatchProcess();
        QCOMPARE(everyEntry(output), QStringList{"a_vrk.jpg"});
        QCOMPARE(viewer->inputImage()->filePath(), input + "/a.tif");
        QVERIFY(meanDifference(QImage(output + "/a_vrk.jpg"),
                               viewer->outputImage()->toQImage()) < 4.0);
    }

    void folderBatchSkipsWhatCannotBeRead() {
        const QString input = env.makeFolder("mixed-in");
        const QString output = env.makeFolder("mixed-out");
        QDir(input).mkdir("sub");
        writeGradient(input + "/b.png", 10, 10);
        writeGradient(input + "/.hidden.png", 10, 10);
        writeGradient(input + "/sub/inner.png", 10, 10);
        QFile::link(input + "/b.png", input + "/link.png");
        QFile text(input + "/c.txt");
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("no picture in here\n");
        text.close();
        QFile empty(input + "/d.png");
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        writeGradient(input + "/e.png", 12, 8);
        answerFolders(input, output);
        QStringList captions;
        const auto answers = workflowDialogs().existingDirectory;
        workflowDialogs().existingDirectory = [&](QWidget* parent, const QString& caption,
                                                  const QString& dir) {
            captions << caption;
            return answers(parent, caption, dir);
        };
        viewer->directoryBatchProcess();
        QCOMPARE(captions, (QStringList{"Select Input Folder", "Select Output Folder"}));
        QCOMPARE(everyEntry(output), (QStringList{"b_vrk.jpg", "e_vrk.jpg"}));
        QCOMPARE(env.warnings, (QStringList{"Unable to load c.txt. File format unknown.",
                                            "Unable to load d.png."}));
        QCOMPARE(viewer->inputImage()->filePath(), input + "/e.png");
    }

    void folderBatchAsksNoFurtherWhenCancelled() {
        const QString input = env.makeFolder("cancel-in");
        writeGradient(input + "/x.png", 10, 10);
        answerFolders(input, QString());
        viewer->directoryBatchProcess();
        QVERIFY(!viewer->inputImage());
        QCOMPARE(everyEntry(input), QStringList{"x.png"});
    }

    void abortStopsBetweenFiles() {
        const QString folder = env.makeFolder("abort");
        const QStringList files = {writeGradient(folder + "/p1.png", 10, 10),
                                   writeGradient(folder + "/p2.png", 10, 10),
                                   writeGradient(folder + "/p3.png", 10, 10)};
        answerBatch(files);
        QString label;
        connect(viewer.get(), &ImageViewer::sigImageOutUpdated, this, [&] {
            if (auto* progress = viewer->findChild<QProgressDialog*>()) {
                label = progress->labelText();
                const auto* abort = progress->findChild<QPushButton*>();
                QCOMPARE(abort->text(), QString("Abort"));
                QCOMPARE(progress->windowModality(), Qt::WindowModal);
                progress->cancel();
            }
        });
        viewer->openFiles();
        QCOMPARE(label, QString("Processing files..."));
        QCOMPARE(everyEntry(folder), (QStringList{"p1.png", "p1_vrk.jpg", "p2.png", "p3.png"}));
        QCOMPARE(viewer->inputImage()->filePath(), files[0]);
        QVERIFY(!viewer->findChild<QProgressDialog*>());
    }

    // Too little room for the result, on each road that saves: the save fails
    // with its one warning, the earlier file of that name is as it was, byte for
    // byte, or there is still none, and nothing new lies beside it; a mail whose
    // attachment could not be written is not handed to the mail program.
    void resultWithoutRoomKeepsTheEarlierOne_data() {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("earlier");
        QTest::addColumn<qint64>("room");  // 0: one byte less than the whole file
        QTest::newRow("Save over an earlier result, 4 KiB") << "save" << "pic_vrk.jpg" << true << qint64(4096);
        QTest::newRow("Save, 64 KiB") << "save" << "pic_vrk.jpg" << false << qint64(65536);
        QTest::newRow("Save As PNG over an earlier result, room ends inside the last write")
            << "save as" << "out.png" << true << qint64(0);
        QTest::newRow("Save As BMP, room ends inside the last write") << "save as" << "out.bmp" << false << qint64(0);
        QTest::newRow("Save As TIFF, 200 KiB") << "save as" << "out.tif" << false << qint64(200 << 10);
        QTest::newRow("Save As TIFF over an earlier result, 64 KiB") << "save as" << "out.tif" << true << qint64(65536);
        QTest::newRow("mail over the earlier attachment, 64 KiB") << "mail" << "image.jpg" << true << qint64(65536);
    }
    void resultWithoutRoomKeepsTheEarlierOne() {
        QFETCH(QString, road);
        QFETCH(QString, name);
        QFETCH(bool, earlier);
        QFETCH(qint64, room);
        const QString folder = env.makeFolder(QString("room-") + QTest::currentDataTag());
        const TemporaryLocationAt location(env.makeFolder(QString("roomtmp-") + QTest::currentDataTag()));
        QStringList mailed;
        collectMail(mailed);
        QString target = folder + "/" + name;
        if (road == "mail") {
            QVERIFY(viewer->loadFile(writeGradient(env.path("small.png"), 16, 16)));
            viewer->emailFile();
            QCOMPARE(mailed.size(), 1);
            target = mailed.first();
        } else if (earlier) {
            QVERIFY(savekit::noisePicture(600, 900, 8).save(target));
        }
        const QString input = folder + "/pic.png";
        QVERIFY(savekit::noisePicture(600, 900, 1).save(input));
        QVERIFY(viewer->loadFile(input));
        if (room == 0) {
            const QString whole = env.path(QString("whole-") + QTest::currentDataTag() + "." + QFileInfo(name).suffix());
            QVERIFY(viewer->outputImage()->toQImage().save(whole));
            room = QFileInfo(whole).size() - 1;
        }
        workflowDialogs().saveFileName = [target](QWidget*, const QString&, const QString&, const QString&) {
            return target;
        };
        const QByteArray before = savekit::fileBytes(target);
        const QStringList beside = everyEntry(QFileInfo(target).path());
        {
            const LoweredLimit tight(RLIMIT_FSIZE, rlim_t(room));
            if (road == "save")
                viewer->saveFile();
            else if (road == "save as")
                viewer->saveasFile();
            else
                viewer->emailFile();
        }
        QCOMPARE(env.warnings, QStringList{savekit::saveWarning()});
        QCOMPARE(everyEntry(QFileInfo(target).path()), beside);
        QCOMPARE(QFileInfo::exists(target), earlier);
        QVERIFY2(savekit::fileBytes(target) == before, "the earlier file has changed");
        QCOMPARE(mailed.size(), road == "mail" ? 1 : 0);
    }

    // A save that fails in a batch fails alone: its one warning, its earlier
    // result kept, and the batch goes on with whole results of the others.
    void batchGoesOnPastASaveThatFails() {
        const QString folder = env.makeFolder("batchroom");
        const QStringList files = {writeGradient(folder + "/a.png", 40, 30), folder + "/b.png",
                                   writeGradient(folder + "/c.png", 40, 30)};
        QVERIFY(savekit::noisePicture(600, 900, 1).save(files[1]));
        QVERIFY(savekit::noisePicture(600, 900, 2).save(folder + "/b_vrk.jpg"));
        const QByteArray earlier = savekit::fileBytes(folder + "/b_vrk.jpg");
        answerBatch(files);
        // The limit holds from the render of b to that of c: the decoder writes the
        // pixels of b into a store, which is a file to the system too.
        std::unique_ptr<LoweredLimit> tight;
        connect(viewer.get(), &ImageViewer::sigImageOutUpdated, this, [&] {
            if (viewer->inputImage()->fileName() != "b.png")
                tight.reset();
            else if (!tight)
                tight = std::make_unique<LoweredLimit>(RLIMIT_FSIZE, 65536);
        });
        viewer->openFiles();
        QVERIFY(!tight);
        QCOMPARE(env.warnings, QStringList{savekit::saveWarning()});
        QCOMPARE(everyEntry(folder), (QStringList{"a.png", "a_vrk.jpg", "b.png", "b_vrk.jpg", "c.png", "c_vrk.jpg"}));
        QVERIFY2(savekit::fileBytes(folder + "/b_vrk.jpg") == earlier, "the earlier result has changed");
        // a and c are the same picture: both results are what a save without a limit writes.
        QCOMPARE(viewer->inputImage()->filePath(), files[2]);
        const QString whole = env.path("batch-whole.jpg");
        QVERIFY(viewer->outputImage()->toQImage().save(whole));
        QCOMPARE(savekit::fileBytes(folder + "/a_vrk.jpg"), savekit::fileBytes(whole));
        QCOMPARE(savekit::fileBytes(folder + "/c_vrk.jpg"), savekit::fileBytes(whole));
    }
};

QTEST_MAIN(TestWorkflows)
#include "tst_workflows.moc"
