// The file viewer screen on a real display over files of the real test host
// (SSH): every kind of view in light and dark (screenshots go to
// $KESTROW_SCREENSHOT_DIR), keyboard navigation of both lists, copy, and the
// web views' confinement (no script, nothing outside the session folder, no
// window, links only to the system opener when clicked).
#include "FilesHostSupport.h"
#include "files/ChangedFilesList.h"
#include "files/CodeTextView.h"
#include "files/DiffFileView.h"
#include "files/DirectoryTreeList.h"
#include "files/DocumentWebView.h"
#include "files/FileContentView.h"
#include "files/FileViewerModel.h"
#include "files/FileViewerScreen.h"
#include "files/HtmlFileView.h"
#include "files/ImageFileView.h"
#include "files/MarkdownFileView.h"
#include "files/PdfFileView.h"
#include "platform/UserDefaults.h"
#include "terminal/TerminalAppearance.h"
#include "terminal/Toast.h"
#include "support/TestOutput.h"

#include <QTextBlock>
#include <QTextLayout>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfWriter>
#include <QScreen>
#include <QStyleFactory>
#include <QTest>
#include <QToolButton>
#include <QWebEngineView>

namespace kestrow::files::test {
namespace {

constexpr int kWait = 90000; // generous: web views start slowly under load

bool waitFor(const std::function<bool()> &condition, int ms = kWait)
{
    return QTest::qWaitFor(condition, ms);
}

void setAppearance(bool dark)
{
    static const QPalette light = QApplication::palette();
    if (dark) {
        QPalette p;
        p.setColor(QPalette::Window, QColor(30, 30, 30));
        p.setColor(QPalette::WindowText, QColor(230, 230, 230));
        p.setColor(QPalette::Base, QColor(20, 20, 20));
        p.setColor(QPalette::Text, QColor(230, 230, 230));
        p.setColor(QPalette::Button, QColor(45, 45, 45));
        p.setColor(QPalette::ButtonText, QColor(230, 230, 230));
        p.setColor(QPalette::Highlight, QColor(10, 132, 255));
        QApplication::setPalette(p);
    } else {
        QApplication::setPalette(light);
    }
    TerminalAppearance::shared().setColorScheme(dark ? TerminalAppearance::ColorScheme::dark
                                                     : TerminalAppearance::ColorScheme::light);
}

class FileViewerScreenDisplayTest : public FilesHostTest {
protected:
    void SetUp() override
    {
        FilesHostTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        QApplication::setStyle(QStyleFactory::create("Fusion"));
        repo = base + "/project";
        QDir().mkpath(repo + "/img");
        QDir().mkpath(repo + "/docs");
        runIn(repo, "git", {"init", "-q", "-b", "trunk"});
        runIn(repo, "git", {"config", "user.email", "t@example.invalid"});
        runIn(repo, "git", {"config", "user.name", "T"});
        writeFile(repo + "/main.cpp", cppSource(false));
        writeFile(repo + "/README.md",
                  "# Project\n\nA *small* project.\n\n| Name | Kind |\n|------|------|\n| main.cpp | source |\n"
                  "| README.md | text |\n\n- [x] write the code\n- [ ] write the tests\n\n![logo](img/logo.png)\n\n"
                  "<script>document.title = 'owned'</script>\n\n![up](../../../../../etc/passwd)\n");
        writeFile(repo + "/page.html",
                  "<!doctype html><html><head><title>page</title></head><body style='font-family:sans-serif'>"
                  "<a id='web' href='https://example.com/docs' style='display:block;width:600px;height:80px;"
                  "background:#cde'>Open the docs</a><h1>Hello</h1><img src='img/logo.png'>"
                  "<img src='../../../../../../etc/passwd'><img src='file:///etc/passwd'>"
                  "<script>fetch('file:///etc/passwd'); window.open('https://example.com/popup');"
                  " document.title = 'owned';</script></body></html>");
        QImage logo(240, 120, QImage::Format_RGB32);
        logo.fill(QColor(40, 120, 200));
        QPainter(&logo).fillRect(20, 20, 80, 80, Qt::yellow);
        logo.save(repo + "/img/logo.png");
        QImage photo(800, 600, QImage::Format_RGB32);
        {
            QPainter p(&photo);
            QLinearGradient g(0, 0, 800, 600);
            g.setColorAt(0, Qt::darkGreen);
            g.setColorAt(1, Qt::cyan);
            p.fillRect(photo.rect(), g);
        }
        photo.save(repo + "/photo.jpg", "JPEG");
        {
            QPdfWriter pdf(repo + "/docs/two-pages.pdf");
            QPainter p(&pdf);
            QFont f = p.font();
            f.setPointSize(28);
            p.setFont(f);
            p.drawText(200, 600, "Page one");
            pdf.newPage();
            p.drawText(200, 600, "Page two");
        }
        runIn(repo, "git", {"add", "-A"});
        runIn(repo, "git", {"commit", "-q", "-m", "first"});
        writeFile(repo + "/main.cpp", cppSource(true));
        handOver();

        defaults = UserDefaults::inMemory();
        model = std::make_shared<FileViewerModel>(
            "w1", service, FileViewerModel::directoryFrom([r = repo] { return std::optional<QString>(r); }),
            [] { return qint64(100) * 1048576; });
        FileViewerScreen::Options options;
        options.defaults = defaults;
        screen = std::make_unique<FileViewerScreen>(nullptr, model, options);
        screen->resize(1500, 900);
        screen->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        // No window manager under Xvfb: make the window active for keyboard focus.
        screen->activateWindow();
        QApplication::setActiveWindow(screen.get());
        ASSERT_TRUE(waitFor([&] { return model->loaded() && !model->changedFiles().isEmpty(); }))
            << (model->error() ? model->error()->toStdString() : std::string("no listing"));
    }

    void TearDown() override
    {
        screen.reset();
        model.reset();
        setAppearance(false);
        FilesHostTest::TearDown();
    }

    static QByteArray cppSource(bool changed)
    {
        QByteArray s = "#include <iostream>\n#include <string>\n\n// Greets the world.\nnamespace demo {\n\n"
                       "struct Greeter {\n    std::string name;\n    int count = 3;\n};\n\n}\n\nint main()\n{\n"
                       "    demo::Greeter g{\"world\"};\n    for (int i = 0; i < g.count; ++i)\n";
        s += changed ? "        std::cout << \"Hello, \" << g.name << \"!\\n\"; // changed\n"
                     : "        std::cout << \"Hi \" << g.name << '\\n';\n";
        s += "    return 0;\n}\n";
        return s;
    }

    void shoot(const QString &name)
    {
        QApplication::processEvents();
        QTest::qWait(300); // let the compositor put the last frame up
        const QString dir = kestrow::test::testOutputDir();
        QScreen *s = QGuiApplication::primaryScreen();
        const QPixmap shot = s->grabWindow(0, screen->x(), screen->y(), screen->width(), screen->height());
        shot.save(dir + "/" + name + ".png");
    }

    void open(const Selection &selection)
    {
        model->setSelection(selection);
        ASSERT_TRUE(waitFor([&] { return !model->isFileLoading(); }));
        ASSERT_FALSE(model->fileError()) << model->fileError()->toStdString();
    }

    // Shows `selection` in light then dark, waiting for `ready` each time.
    void showBothWays(const Selection &selection, const QString &name, const std::function<bool()> &ready)
    {
        for (bool dark : {false, true}) {
            setAppearance(dark);
            open(selection);
            ASSERT_TRUE(waitFor(ready)) << name.toStdString() << (dark ? " dark" : " light");
            shoot(name + (dark ? "-dark" : "-light"));
        }
        setAppearance(false);
    }

    QString repo;
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<FileViewerModel> model;
    std::unique_ptr<FileViewerScreen> screen;
};

TEST_P(FileViewerScreenDisplayTest, EachKindShowsInLightAndDark)
{
    FileContentView *content = screen->contentView();
    showBothWays(Selection::view("main.cpp"), "code", [&] {
        return content->codeView() && content->codeView()->isFullyHighlighted();
    });
    CodeTextView *code = content->codeView();
    EXPECT_TRUE(code->text().startsWith(" 1  #include <iostream>"));
    // Highlighted: some line carries more than its gutter format.
    bool coloured = false;
    for (QTextBlock b = code->textView()->document()->begin(); b.isValid() && !coloured; b = b.next())
        coloured = b.layout()->formats().size() > 1;
    EXPECT_TRUE(coloured);

    showBothWays(Selection::view("README.md"), "markdown", [&] {
        return content->markdownView() && content->markdownView()->webView()->isLoaded();
    });
    showBothWays(Selection::diff("main.cpp"), "diff", [&] {
        return content->diffView() && content->diffView()->isRendered();
    });
    EXPECT_FALSE(content->diffView()->webView()->renderFailed());
    showBothWays(Selection::view("page.html"), "html", [&] {
        return content->htmlView() && content->htmlView()->webView()->isLoaded();
    });
    showBothWays(Selection::view("img/logo.png"), "png", [&] {
        return content->imageView() && content->imageView()->hasImage();
    });
    EXPECT_EQ(content->imageView()->imageSize(), QSize(240, 120));
    showBothWays(Selection::view("photo.jpg"), "jpeg", [&] {
        return content->imageView() && content->imageView()->hasImage()
            && content->imageView()->imageSize() == QSize(800, 600);
    });
    showBothWays(Selection::view("docs/two-pages.pdf"), "pdf", [&] {
        return content->pdfView() && content->pdfView()->document()
            && content->pdfView()->document()->status() == QPdfDocument::Status::Ready;
    });
    EXPECT_EQ(content->pdfView()->document()->pageCount(), 2);
}

// The web views run no page script, load nothing outside the session folder,
// open no window, and hand only clicked web links to the system opener.
TEST_P(FileViewerScreenDisplayTest, WebViewsStayInsideTheSessionFolder)
{
    FileContentView *content = screen->contentView();
    open(Selection::view("README.md"));
    ASSERT_TRUE(waitFor([&] { return content->markdownView() && content->markdownView()->webView()->isLoaded(); }));
    DocumentWebView *md = content->markdownView()->webView();
    EXPECT_NE(md->page()->title(), "owned");
    EXPECT_TRUE(waitFor([&] { return !md->handler()->refusals().isEmpty(); }));
    for (const QString &refused : md->handler()->refusals())
        EXPECT_TRUE(refused.contains("etc/passwd")) << refused.toStdString();

    open(Selection::view("page.html"));
    ASSERT_TRUE(waitFor([&] { return content->htmlView() && content->htmlView()->webView()->isLoaded(); }));
    DocumentWebView *html = content->htmlView()->webView();
    QList<QUrl> opened;
    html->setOpener([&](const QUrl &u) { opened.append(u); });
    EXPECT_EQ(html->page()->title(), "page"); // the page's script never ran
    // The file:// image: refused by the engine itself, or blocked by us.
    EXPECT_TRUE(waitFor([&] {
        for (const QUrl &u : html->interceptor()->blocked())
            if (u.scheme() == "file")
                return true;
        return html->page()->consoleMessages().join("\n").contains("Not allowed to load local resource: file:///etc/passwd");
    })) << "the file:// image was not stopped";
    EXPECT_TRUE(waitFor([&] {
        for (const QString &r : html->handler()->refusals())
            if (r.contains("etc/passwd"))
                return true;
        return false;
    })) << "the ../ image was not refused";
    QTest::qWait(500);
    EXPECT_TRUE(opened.isEmpty()); // window.open opened nothing

    // A click on the web link goes to the system opener, and the page stays.
    QWidget *surface = html->view()->focusProxy();
    ASSERT_TRUE(surface);
    QTest::mouseClick(surface, Qt::LeftButton, {}, QPoint(100, 30));
    EXPECT_TRUE(waitFor([&] { return !opened.isEmpty(); }, 30000));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first(), QUrl("https://example.com/docs"));
    EXPECT_EQ(html->currentUrl().scheme(), "kestrow-file");
}

TEST_P(FileViewerScreenDisplayTest, ListsNavigateFromTheKeyboardAndCopyPutsTheTextOnTheClipboard)
{
    ChangedFilesList *changes = screen->changesList();
    ASSERT_TRUE(changes->isVisible());
    EXPECT_EQ(changes->headerText(), "1 changed");
    // A screen reader going from button to button hears which file each opens.
    auto *diffButton = changes->findChild<QToolButton *>("quorl.fileviewer.diff.main.cpp");
    auto *fileButton = changes->findChild<QToolButton *>("quorl.fileviewer.view.main.cpp");
    ASSERT_TRUE(diffButton && fileButton);
    EXPECT_EQ(diffButton->accessibleName(), "Show diff of main.cpp");
    EXPECT_EQ(fileButton->accessibleName(), "Show file main.cpp");
    changes->setFocus();
    QTest::keyClick(changes, Qt::Key_Down);
    QTest::keyClick(changes, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return model->openDiff().has_value(); }));
    EXPECT_EQ(*model->selection(), Selection::diff("main.cpp"));

    // The whole directory: the tree opens a folder with Right and a file with Return.
    auto *mode = screen->findChild<QToolButton *>("quorl.fileviewer.mode");
    ASSERT_TRUE(mode);
    QTest::mouseClick(mode, Qt::LeftButton);
    DirectoryTreeList *tree = screen->directoryList();
    ASSERT_TRUE(waitFor([&] { return tree->isVisible() && !tree->shownTexts().isEmpty(); }));
    QListView *list = tree->listView();
    const int docsRow = int(tree->shownTexts().indexOf("docs"));
    ASSERT_GE(docsRow, 0);
    QTest::mouseClick(tree->searchField(), Qt::LeftButton);
    QTest::keyClick(tree->searchField(), Qt::Key_Down);
    EXPECT_TRUE(list->currentIndex().isValid());
    for (int i = 0; i < docsRow; ++i)
        QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Right); // docs opens
    ASSERT_TRUE(waitFor([&] { return tree->shownTexts().contains("two-pages.pdf"); }));
    QTest::keyClick(list, Qt::Key_Left); // and closes
    ASSERT_TRUE(waitFor([&] { return !tree->shownTexts().contains("two-pages.pdf"); }));
    const int mainRow = int(tree->shownTexts().indexOf("main.cpp"));
    ASSERT_GE(mainRow, docsRow);
    for (int i = docsRow; i < mainRow; ++i)
        QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return model->openFile().has_value(); }));
    EXPECT_EQ(*model->selection(), Selection::view("main.cpp"));

    // The filter: a name that matches nothing says so with the query as typed.
    QTest::keyClicks(tree->searchField(), "zzz ");
    ASSERT_TRUE(waitFor([&] { return model->filtered().has_value(); }));
    ASSERT_TRUE(waitFor([&] { return tree->shownTexts() == QStringList{"No file name contains \u201Czzz \u201D."}; }));

    // Copy: the text of the open file on the clipboard, and the toast.
    QGuiApplication::clipboard()->setText("before");
    auto *copy = screen->findChild<QToolButton *>("quorl.fileviewer.copy");
    ASSERT_TRUE(copy && copy->isVisible());
    QTest::mouseClick(copy, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !screen->contentView()->isCopying(); }));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8(cppSource(true)));
    EXPECT_EQ(screen->contentView()->toast()->message().value_or(""), "Copied");

    // A PDF cannot be copied.
    open(Selection::view("docs/two-pages.pdf"));
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(screen->contentView()->toast()->message().value_or(""), "Unsupported format");
}

INSTANTIATE_TEST_SUITE_P(OverSsh, FileViewerScreenDisplayTest, ::testing::Values(Road::sshBash), roadName);

} // namespace
} // namespace kestrow::files::test
