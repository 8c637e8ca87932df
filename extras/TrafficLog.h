// The traffic log window: shows what the traffic recorder holds.
#pragma once

#include "extras/ExtrasCommon.h"
#include "extras/TrafficRecorder.h"

#include <QWidget>

class QPushButton;
class QStatusBar;
class QTableView;

namespace qz {

// The non-modal window of the log: the table, the counters at its foot,
// "导出CSV…", "记录到文件…" and a status line.
class TrafficLogWindow : public QWidget {
    Q_OBJECT
public:
    TrafficLogWindow(TrafficRecorder& recorder, FileChooser chooseFile,
                     FileChooser chooseRecordFile, QWidget* parent = nullptr);

    // Writes every row the log holds; the status line tells how it went.
    bool ExportCsv(const QString& path);

    QTableView* table() const { return table_; }
    LiveText* counters() const { return counters_; }
    LiveText* rowsNote() const { return rowsNote_; }
    QStatusBar* statusBar() const { return status_; }
    QPushButton* exportButton() const { return export_; }
    QPushButton* recordButton() const { return record_->button(); }
    LiveText* recordNote() const { return record_->note(); }
    // Footer and status line up to date now (they follow the rows otherwise).
    void Refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void ChooseAndExport();

    TrafficRecorder& recorder_;
    FileChooser chooseFile_;
    QTableView* table_ = nullptr;
    LiveText* counters_ = nullptr;
    LiveText* rowsNote_ = nullptr;
    QStatusBar* status_ = nullptr;
    QPushButton* export_ = nullptr;
    RecordControl* record_ = nullptr;
    bool followNewest_ = true;
};

}  // namespace qz
