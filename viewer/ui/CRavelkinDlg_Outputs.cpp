// What the main window takes out of the viewer and the view options of the
// video: export of the marked recording (an MP4 copied, a QVR converted to
// AVI by the engine with the progress box), the still picture saved as a
// JPEG or BMP file with its recording time above it, the still picture
// printed on one page, and the lens, rotation, overlay and date/time
// switches. Everything here runs on the UI thread.

#include "CRavelkinDlg.h"

#include "CInfoDlg.h"
#include "CInformation.h"
#include "CMyListCtrl.h"
#include "COvrWnd.h"
#include "CRavelkinApp.h"
#include "CSnapShotDlg.h"
#include "CTrackLookButton.h"
#include "QVRMME.h"
#include "SnapshotFile.h"
#include "UT_ColorConv.h"
#include "platform.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QPrinter>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace {

constexpr int kBandHeight = 20;  // the black band with the time above a snapshot
constexpr uint32_t kExportToEnd = 0x0FFFFFFF;
const char* const kAviExportFailed = "Avi Export Failed!!";

// Copies a recording unchanged; a copy that fails leaves no partial file.
bool CopyRecording(const QString& source, const QString& target)
{
    namespace fs = std::filesystem;
    const fs::path from = QFile::encodeName(source).constData(), to = QFile::encodeName(target).constData();
    std::error_code error;
    if (fs::equivalent(from, to, error))
        return true;  // the recording itself was chosen: it stays as it is
    if (fs::copy_file(from, to, fs::copy_options::overwrite_existing, error))
        return true;
    RemovePartialFile(target);
    return false;
}

// The engine's 4:2:0 frame as an RGB picture, through the engine's converter.
QImage FramePicture(const std::vector<BYTE>& frame, int w, int h)
{
    std::vector<BYTE> bgr(size_t(w) * size_t(h) * 3);
    const BYTE* u = frame.data() + w * h;
    yuv2rgb_24(frame.data(), w, u, u + w * h / 4, w / 2, bgr.data(), w, h);
    QImage picture(w, h, QImage::Format_BGR888);
    for (int y = 0; y < h; ++y)
        std::memcpy(picture.scanLine(y), bgr.data() + size_t(y) * size_t(w) * 3, size_t(w) * 3);
    return picture.convertToFormat(QImage::Format_RGB888);
}

// The frame as the printed page shows it, converted by its own formula.
QImage PrintPicture(const std::vector<BYTE>& frame, int w, int h)
{
    QImage picture(w, h, QImage::Format_RGB888);
    const BYTE* u = frame.data() + w * h;
    const BYTE* v = u + w * h / 4;
    auto limit = [](double value) { return BYTE(std::clamp(value, 0.0, 255.0)); };
    for (int y = 0; y < h; ++y) {
        BYTE* out = picture.scanLine(y);
        for (int x = 0; x < w; ++x) {
            const int chroma = (y / 2) * (w / 2) + x / 2;
            const double c = frame[size_t(y * w + x)] - 16, d = u[chroma] - 128, e = v[chroma] - 128;
            out[x * 3] = limit(1.164 * c + 1.596 * e);
            out[x * 3 + 1] = limit(1.164 * c - 0.813 * e - 0.391 * d);
            out[x * 3 + 2] = limit(1.164 * c + 2.018 * d);
        }
    }
    return picture;
}

// The first ten bytes of a card's version file, up to a zero byte; false
// when the drive has no such file or it does not open.
bool ReadCardVersion(const std::string& root, QString* text)
{
    QFile version(QString::fromStdString(desktop::ResolveNoCase(root, "Quorvane/config/version.bin")));
    if (version.fileName().isEmpty() || !version.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = version.read(10);
    *text = QString::fromLatin1(head.left(int(qstrnlen(head.constData(), size_t(head.size())))));
    return true;
}

QFont TimeFont()
{
    return LogFont("Arial", 18, 400);
}

}  // namespace

// ---- Shared steps -------------------------------------------------------------------

// The row last clicked, marked, selected and shown again; its name, or ""
// when there is no such recording.
QString CRavelkinDlg::RowInQuestion()
{
    const int row = m_List->GetSelectionMark();
    if (row < 0 || row >= m_List->GetItemCount())
        return QString();
    m_List->SetSelectionMark(row);
    m_List->SelectItem(row);
    m_List->EnsureVisible(row);
    const QString name = m_List->GetItemText(row, 2);
    return GetFullPath(name).isEmpty() ? QString() : name;
}

bool CRavelkinDlg::StillPictureShown() const
{
    return m_nURLHandle != 0 && (m_bPaused || m_bSeekPaused);
}

const QVRMME_STREAM_INFO* CRavelkinDlg::FirstVideoStream() const
{
    for (int i = 0; i < m_URLInfo.streamCount && i < QM_MAX_STREAMS; ++i)
        if (m_URLInfo.pStream[i] && m_URLInfo.pStream[i]->type == QM_STREAM_VIDEO)
            return m_URLInfo.pStream[i];
    return nullptr;
}

// The frame the engine has on screen, at its decoded size.
bool CRavelkinDlg::FetchStillFrame(const QVRMME_STREAM_INFO& stream, std::vector<BYTE>* frame)
{
    frame->assign(size_t(stream.width) * stream.height * 3 / 2, 0);
    uint64_t time = 0;
    return !frame->empty() &&
           QVRMME_URLCaptureVideoFrame(Engine(), m_nURLHandle, stream.streamId, frame->data(), uint32_t(frame->size()),
                                       &time) == QM_ERR_OK;
}

time_t CRavelkinDlg::StillPictureTime() const
{
    return m_pOvrWnd->m_tStart + m_pOvrWnd->PlayPosMs() / 1000;
}

QString CRavelkinDlg::RecordingTimeText(time_t when)
{
    struct tm local;
    localtime_r(&when, &local);
    return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                             local.tm_hour, local.tm_min, local.tm_sec);
}

void CRavelkinDlg::ShowSkinnedMessage(const QString& text)
{
    CInformation box(this);
    box.m_strMessage = text;
    box.DoModal();
}

// ---- Export -------------------------------------------------------------------------

void CRavelkinDlg::OnButtonAviout()
{
    const QString name = RowInQuestion();
    if (name.isEmpty())
        return;
    QString chosen;
    if (name.endsWith("mp4")) {
        if (SaveFileDialog(this, "mp4", name.left(name.size() - 4), "MP4 file (*.mp4)|*.mp4|All Files (*.*)|*.*||",
                           &chosen) &&
            !CopyRecording(GetFullPath(name), chosen))
            AfxMessageBox("MP4 Export Failed!!");
        return;
    }
    if (!SaveFileDialog(this, "avi", QString(name).remove(".qvr"), "AVI file(*.avi)|*.avi|All Files (*.*)|*.*||",
                        &chosen))
        return;
    m_strExportSource = name;
    m_strExportTarget = QFileInfo(chosen).fileName();
    m_strExportPath = chosen;
    const QByteArray source = QFile::encodeName(GetFullPath(name)), target = QFile::encodeName(chosen);
    if (QVRMME_ExportOpen(Engine(), source.constData(), 0, kExportToEnd, target.constData()) != QM_ERR_OK) {
        AfxMessageBox(kAviExportFailed);
        return;
    }
    m_bExportDone = 0;
    m_bExportFailed = 0;
    CSnapShotDlg progress(this);
    progress.m_pMainDlg = this;
    progress.m_strExportName = m_strExportTarget;
    progress.m_strSourceName = m_strExportSource;
    progress.DoModal();
}

// The export worker has ended; a failed export leaves no partial file and
// the progress box says so.
LRESULT CRavelkinDlg::OnQMAckCMDExportEnd(WPARAM code, LPARAM)
{
    QVRMME_ExportClose(Engine());
    if ((uint32_t(code) & 0xFF) != QM_ERR_OK) {
        m_bExportFailed = 1;
        RemovePartialFile(m_strExportPath);
    }
    m_bExportDone = 1;
    return 0;
}

QString CRavelkinDlg::ExportFailedText()
{
    return kAviExportFailed;
}

// ---- Snapshot -----------------------------------------------------------------------

void CRavelkinDlg::OnButtonCapture()
{
    const QString name = RowInQuestion();
    if (name.isEmpty())
        return;
    if (!StillPictureShown()) {
        ShowSkinnedMessage(m_strText[2]);
        return;
    }
    QString chosen;
    if (!SaveFileDialog(this, "jpg", QString(name).remove(".qvr").remove(".mp4"),
                        "JPEG file(*.jpg)|*.jpg|BMP file(*.bmp)|*.bmp||", &chosen))
        return;
    const QVRMME_STREAM_INFO* stream = FirstVideoStream();
    std::vector<BYTE> frame;
    if (!stream || !FetchStillFrame(*stream, &frame))
        return;
    OnbtnSnapShot(chosen, std::move(frame), StillPictureTime());
}

void CRavelkinDlg::OnbtnSnapShot(const QString& path, std::vector<BYTE> frame, time_t when)
{
    if (!StillPictureShown()) {
        ShowSkinnedMessage(m_strText[2]);
        return;
    }
    const bool bmp = path.size() > 7 && path.right(3).compare("bmp", Qt::CaseInsensitive) == 0;
    const QVRMME_STREAM_INFO* stream = FirstVideoStream();
    if (!stream) {
        AfxMessageBox("Exception error");
        return;
    }
    const int w = stream->width, h = stream->height;
    QImage picture = FramePicture(frame, w, h);
    if (m_bRotate180)
        picture = picture.mirrored(true, true);
    QImage canvas(w, h + kBandHeight, QImage::Format_RGB888);
    canvas.fill(Qt::black);
    {
        QPainter dc(&canvas);
        dc.drawImage(0, kBandHeight, picture);
        dc.setFont(TimeFont());
        dc.setPen(Qt::white);
        dc.drawText(QRect(QPoint(5, 1), QPoint(w - 6, 18)), Qt::AlignLeft | Qt::AlignTop, RecordingTimeText(when));
    }
    const SnapshotResult result = bmp ? WriteBmpFile(path, canvas) : WriteJpegFile(path, canvas);
    switch (result) {
    case SnapshotResult::Ok: break;
    case SnapshotResult::CannotCreate: AfxMessageBox(bmp ? "Can not create BMP file" : "Can not create JPEG file"); break;
    case SnapshotResult::HeaderFailed: AfxMessageBox("write BMP file header failed"); break;
    case SnapshotResult::InfoFailed: AfxMessageBox("write BMP file info failed"); break;
    case SnapshotResult::DataFailed:
        AfxMessageBox(bmp ? "write BMP file data failed" : "write JPEG file data failed");
        break;
    }
}

// ---- Print --------------------------------------------------------------------------

void CRavelkinDlg::OnButtonPrint()
{
    if (RowInQuestion().isEmpty())
        return;
    if (!StillPictureShown()) {
        ShowSkinnedMessage(m_strText[2]);
        return;
    }
    const QVRMME_STREAM_INFO* stream = FirstVideoStream();
    std::vector<BYTE> frame;
    if (!stream || !FetchStillFrame(*stream, &frame))
        return;
    const int w = stream->width, h = stream->height;
    const QString when = RecordingTimeText(StillPictureTime());
    QImage picture = PrintPicture(frame, w, h);
    if (m_bRotate180)
        picture = picture.mirrored(true, true);
    QPrinter printer(QPrinter::HighResolution);
    // The print job and a file printed to are named after the program.
    printer.setDocName(GetWindowText() + "Image");
    if (!PrintDialog(this, &printer))
        return;
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    QPainter dc;
    if (!dc.begin(&printer)) {
        QGuiApplication::restoreOverrideCursor();
        AfxMessageBox("Could not start page (printing)");
        return;
    }
    // A 750 x 1000 area, as large as fits, centred on the printable area.
    const QRect page = dc.viewport();
    const double scale = std::min(page.width() / 750.0, page.height() / 1000.0);
    const QSize area(int(750 * scale), int(1000 * scale));
    dc.setViewport(QRect(page.center() - QPoint(area.width() / 2, area.height() / 2), area));
    dc.setWindow(0, 0, 750, 1000);
    const QPoint at(375 - w / 2, 510 - 3 * h / 4);
    dc.drawImage(QRect(at, QSize(w, h)), picture);
    dc.setFont(TimeFont());
    dc.setPen(Qt::black);
    dc.drawText(at.x(), at.y() - 20 + dc.fontMetrics().ascent(), when);
    dc.end();
    QGuiApplication::restoreOverrideCursor();
}

// ---- Version box --------------------------------------------------------------------

// The first removable card's version; the card the viewer runs from, when
// it is one, takes precedence.
void CRavelkinDlg::OnButtonInfo()
{
    QString text = "Not available";
    for (const std::string& root : desktop::RemovableDriveRoots())
        if (ReadCardVersion(root, &text))
            break;
    if (MyDrive())
        ReadCardVersion(desktop::DriveRootOf(theApp.m_strCurrentDir.toStdString()), &text);
    CInfoDlg info(this);
    info.m_strFirmwareVer = text;
    info.DoModal();
}

// ---- View options -------------------------------------------------------------------

BOOL CRavelkinDlg::ToggleOption(int id)
{
    CTrackLookButton* button = Button(id);
    const BOOL on = !button->GetCheckBut();
    button->SetButtonPush(on);
    button->update();
    return on;
}

void CRavelkinDlg::OnReplication()
{
    m_bLensChecked = ToggleOption(1044);
    OnCheck1();
    DrawCurrentFrame();
}

void CRavelkinDlg::OnReplication2()
{
    m_bRotate180 = ToggleOption(1047);
    m_pOvrWnd->m_bRotate180 = m_bRotate180;
    DrawCurrentFrame();
}

// The video window builds its surfaces again; its lock keeps the render
// thread out meanwhile, and frames that arrive are dropped.
void CRavelkinDlg::OnReplication4()
{
    m_bOverlayOption = ToggleOption(1052);
    m_pOvrWnd->m_bRebuilding = 1;
    m_pOvrWnd->ResetOverlay();
    DrawCurrentFrame();
    update(0, 0, 742, 636);
}

void CRavelkinDlg::OnReplication5()
{
    m_bDateTime = ToggleOption(1057);
    m_pOvrWnd->m_bShowDateTime = m_bDateTime;
    m_pOvrWnd->update();
}
