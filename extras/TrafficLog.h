// The traffic log window: shows what the traffic recorder holds.
#pragma once

#include "extras/ExtrasCommon.h"
#include "extras/TrafficRecorder.h"

#include <QWidget>

#include <memory>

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
    LiveText* rowsNote() const { return files_->count; }
    QStatusBar* statusBar() const { return files_->status; }
    QPushButton* exportButton() const { return files_->exportButton; }
    QPushButton* recordButton() const { return files_->record->button(); }
    LiveText* recordNote() const { return files_->record->note(); }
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
    std::unique_ptr<FileControls> files_;
    bool followNewest_ = true;
};

}  // namespace qz
