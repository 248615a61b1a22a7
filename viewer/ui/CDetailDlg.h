#pragma once

// The sensitivity-tuning dialog. The settings editor opens it in one of three
// modes: the parking motion sensitivity (1), the event G-sensor sensitivities
// (2) or the parking G-sensor sensitivities (3). It lists recordings of its
// own, plays them through the main window's engine and video window, and
// replays the recorder's own decisions on them: in the G modes every
// G-sensor sample drawn goes through the recorder's shock judge with the
// sensitivities being tuned (an orange-red frame around the video marks a
// shock), in the motion mode the video window runs the recorder's motion
// detector (a blue frame and the detector's block mark motion).

#include "afxwin.h"

#include "g3_judge.h"

#include <QImage>
#include <QStringList>

class CBitmapSlider;
class CMyListCtrl;

// The caption of a motion-sensitivity slider in the interface's language:
// "Off" at 0, else "Insensitive" (the slider's low end).
QString MotionCaption(int sensitivity);
class CRavelkinDlg;
class CTransparentGraph2;

class CDetailDlg : public CDialog {
public:
    explicit CDetailDlg(CRavelkinDlg* mainDlg);

    // The G modes' sensitivities 0..100 per axis, in and out. In: each
    // becomes the threshold t = 50 - s / 2 (band pixels) of its reference
    // band and of the band being tuned. Out: an axis whose bar was dragged
    // gives (50 - t) x 2, the others the value handed in.
    void SetSensitivities(const int sensitivity[3]);
    void GetSensitivities(int sensitivity[3]) const;

    // Calls of the main window while the dialog is open (UI thread).
    void AckStart();
    void AckStop();
    void SetRange(int seconds);
    void SetPrograss(int seconds);
    void ZProcess(int x, int y, int z, int unused);
    // Motion in the video window; block in frame pixels (left, top, right, bottom).
    void MotionisOn(const QRect& block);
    void OnRightBtn();
    void GisOn();

    // Listing.
    void Open1(const QString& folder);
    void LoadFileList(const QString& pattern);
    void Open2();
    void InsertListItem(int row, const QString& name, int seconds, const QString& start);
    QString GetFullPath(const QString& name) const;

    // Controls.
    void OnButtonOpen();
    void OnButtonRota();
    void OnButtonPlay();
    void OnButtonPause();
    void OnAdvNoraml();
    void OnAdvEvent();
    void OnAdvPark();
    void OnButton1();  // OK
    void OnButton2();  // Cancel
    void OnDblclkList1(int row);
    LRESULT OnBitmapSliderMoved(WPARAM id, LPARAM position);
    LRESULT OnBitmapSliderMoving(WPARAM id, LPARAM position);
    void OnMouseMove(Qt::MouseButtons buttons, QPoint point);

    int m_nTuneMode = 1;
    int m_nMotionSens = 50;
    int m_nBaseThreshold[3] = {30, 30, 30};
    int m_nThreshold[3] = {0, 0, 0};
    int m_nSensitivity[3] = {40, 40, 40};  // what the shock judge uses per axis; set by dragging a bar
    int m_nBarState[3] = {0, 0, 0};
    int m_bEventLamp = 0, m_bMotionLamp = 0;
    int m_nEventsShown = 0, m_nMotionsShown = 0;  // times each frame was lit
    QRect m_rcMotionBlock;                        // the detector's block of the last lit motion frame
    int m_bResetHistory = 0;
    int m_nCurSample[3] = {};
    int32_t m_nHistory[3][kGSensorHistory] = {};
    int m_nDiff[3][kGSensorHistory] = {};
    int m_nAbsDiff[3][kGSensorHistory] = {};
    int m_nMaxDiff[3] = {};
    QString m_strSearchFolder;
    QString m_strSearchPattern;
    QString m_strListFolder;
    QString m_strPlayFile;
    QStringList m_arrListNames;
    CMyListCtrl* m_List = nullptr;
    CTransparentGraph2* m_pGraph[3] = {};

protected:
    BOOL OnInitDialog() override;
    void OnDestroy() override;
    void OnEraseBkgnd(QPainter& painter) override;
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void OnOK() override { OnButton1(); }
    void OnCancel() override { OnButton2(); }

private:
    void InitBitmap();
    void Reset3gf();
    void BindControls();
    void OnTimer(UINT id);
    void ShowPlay(bool play);
    void MoveVideoIn();
    bool Playable(int row) const;
    void PlayRow(int row);
    void FillDurations();
    void ToggleFilter(int id);
    void SetMotionCaption(int sensitivity);
    void SetThresholdLabel(int axis, int threshold);
    void DisplayGraph(int axis, int value);
    void RedrawFrame();
    bool GMode() const { return m_nTuneMode == 2 || m_nTuneMode == 3; }
    CBitmapSlider* Slider(int id) const;

    CRavelkinDlg* m_pMainDlg;
    QImage m_bmpBar[3];  // threshold bar idle, hover, drag
};
