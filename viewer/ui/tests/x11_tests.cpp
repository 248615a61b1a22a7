// The viewer's skinned boxes on a real X server (Xvfb) under a window
// manager (openbox): what the server shows of them, as the user sees it.

#include "offscreen_app.h"
#include "CInformation.h"
#include "CSetupDlg2.h"
#include "CTrackLookButton.h"
#include "platform.h"
#include "x_display.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QStandardPaths>
#include <QElapsedTimer>
#include <QTimer>
#include <QWindow>

#include <filesystem>
#include <limits>
#include <set>
#include <fstream>

namespace fs = std::filesystem;

namespace {

constexpr int kGuardMs = 60000;

// The first of the programs that is not on the PATH; "" when all are.
QString MissingProgram(const QStringList& programs)
{
    for (const QString& program : programs)
        if (QStandardPaths::findExecutable(program).isEmpty())
            return program;
    return "";
}

// An X server of its own with openbox on it, and the application on that
// server; the viewer's texts and skins from a program folder.
class X11Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        missing = MissingProgram({"Xvfb", "openbox"});
        if (!missing.isEmpty())
            return;
        const QString error = m_display.Start();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();

        // The windows are drawn without OpenGL: no software GL threads.
        qputenv("QT_XCB_GL_INTEGRATION", "none");
        static char name[] = "x11_tests";
        app = MakeOffscreenApp(root, name, "xcb");

        const QString program = root.path() + "/program";
        QDir().mkpath(program);
        QFile::copy(QString(BIN_DIR) + "/strInfo_e.dat", program + "/strInfo_e.dat");
        QDir::setCurrent(program);
        nLANGUAGE = 2;
        theApp.DetectSettings();
        theApp.LoadImages();
    }
    void TearDown() override
    {
        delete app;
        m_display.Stop();
    }

    QTemporaryDir root;
    QApplication* app = nullptr;
    QString missing;  // a program the tests need and the machine lacks

private:
    XDisplay m_display;
};

X11Environment* env = static_cast<X11Environment*>(::testing::AddGlobalTestEnvironment(new X11Environment));

QImage Rgb(const QImage& image)
{
    return image.convertToFormat(QImage::Format_RGB32);
}

// Pixels of `shown` outside `skipped` that differ from `expected` by more
// than a little.
int DifferingPixels(const QImage& shown, const QImage& expected, const QRegion& skipped = {})
{
    int differing = 0;
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x) {
            if (skipped.contains(QPoint(x, y)))
                continue;
            const QRgb a = shown.pixel(x, y), b = expected.pixel(x, y);
            differing +=
                std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) > 24;
        }
    return differing;
}

// The box's face as its skin gives it: the message background bitmap one
// pixel up and left, on black.
QImage Face(const QSize& size)
{
    QImage face(size, QImage::Format_RGB32);
    face.fill(Qt::black);
    QPainter(&face).drawImage(QPoint(-1, -1), theApp.m_bmpMessageBack);
    return face;
}

CInformation* ShownMessageBox()
{
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* box = dynamic_cast<CInformation*>(window); box && box->isVisible() && box->windowHandle() &&
                                                             box->windowHandle()->isExposed())
            return box;
    return nullptr;
}

// The message the settings editor gives after a save, over the editor: the
// X server shows the whole box as the box draws itself, not only its top
// band with the editor through the rest.
TEST(SkinnedBoxOnX11, SavedMessageOverTheSettingsEditorIsPaintedWhole)
{
    if (!env->missing.isEmpty())
        GTEST_SKIP() << env->missing.toStdString() << " is not installed";
    // A card mounted under a long name: the path in the message is wider
    // than the box.
    const fs::path card = env->root.path().toStdString() + "/SDXC_UHS-I_128GB_card_of_the_recorder_in_the_reader_of_this_desktop";
    fs::create_directories(card / "Quorvane/Config");
    std::ofstream(card / "Quorvane/Config/version.bin", std::ios::binary) << "3.010\r\n3.010G\r\n";
    desktop::SetRemovableDrivesForTest({card.string()});
    nGPS = 1;

    CRavelkinDlg main;
    main.m_strText[19] = "The settings were saved to %s";
    main.resize(1026, 770);
    main.move(100, 100);
    main.show();
    theApp.m_pMainWnd = &main;
    CSetupDlg2 editor(&main);

    QImage shown, drawn;
    const int allowed = 398 * 258 / 100;
    int differing = std::numeric_limits<int>::max();  // until a box is seen
    bool saved = false;
    QTimer poll;
    QElapsedTimer guard;
    guard.start();
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (guard.elapsed() > kGuardMs) {
            poll.stop();
            if (CInformation* box = ShownMessageBox())
                box->EndDialog(IDOK);
            editor.EndDialog(0);
            return;
        }
        if (!saved) {
            if (!editor.isVisible() || !editor.windowHandle() || !editor.windowHandle()->isExposed())
                return;
            saved = true;
            // The save button writes the card; the box that follows runs its
            // own loop, so the press leaves this one first.
            QTimer::singleShot(0, &editor, [&] { Click(editor.Item<CTrackLookButton>(1045)); });
            return;
        }
        CInformation* box = ShownMessageBox();
        if (!box)
            return;
        drawn = Rgb(box->grab().toImage());
        shown = Rgb(box->screen()->grabWindow(0, box->x(), box->y(), box->width(), box->height()).toImage());
        if (shown.size() != drawn.size())
            return;
        // Apart from its controls the box shows its face from edge to edge,
        // and everywhere the server shows what the box draws.
        differing = std::max(DifferingPixels(shown, drawn),
                             DifferingPixels(shown, Face(box->size()), box->childrenRegion()));
        if (differing < allowed) {
            poll.stop();
            box->EndDialog(IDOK);
        }
    });
    poll.start(50);
    editor.DoModal();
    poll.stop();

    QDir().mkpath(QString(BIN_DIR) + "/../test-output");
    EXPECT_TRUE(shown.save(QString(BIN_DIR) + "/../test-output/x11_saved_box_on_screen.png"));
    EXPECT_TRUE(drawn.save(QString(BIN_DIR) + "/../test-output/x11_saved_box_drawn.png"));
    ASSERT_FALSE(drawn.isNull()) << "no message box after the save";
    EXPECT_EQ(shown.size(), QSize(398, 258));
    EXPECT_LT(differing, allowed) << "pixels on the screen not as the box's face and controls: " << differing;
    EXPECT_TRUE(fs::exists(card / "Quorvane/Config/config.bin"));

    // The message's ink: where the box differs from its face under the text.
    // The long path wraps inside the box, clear of both its sides.
    QRect ink;
    std::set<int> inkedRows;
    const QImage face = Face(drawn.size());
    for (int y = 100; y < 200; ++y)
        for (int x = 0; x < drawn.width(); ++x)
            if (DifferingPixels(drawn.copy(x, y, 1, 1), face.copy(x, y, 1, 1))) {
                ink |= QRect(x, y, 1, 1);
                inkedRows.insert(y);
            }
    int lines = 0;
    for (int y : inkedRows)
        lines += !inkedRows.count(y - 1);
    EXPECT_GE(lines, 2) << "the message is not wrapped onto lines of its own";
    EXPECT_GE(ink.left(), 8);
    EXPECT_LE(ink.right(), drawn.width() - 9);
    EXPECT_LT(ink.bottom(), 199) << "the message runs out of its place";
    theApp.m_pMainWnd = nullptr;
    desktop::ClearRemovableDrivesForTest();
}

}  // namespace
