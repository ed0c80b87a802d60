#pragma once

#include "app/window_port.h"
#include "processing/request.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;

namespace tarnquill {

class FreeSpinBox;

// The program's one window: input path, output format, buffer distance, the options of a run, the Process
// button and a status line.
class MainWindow : public QWidget {
    Q_OBJECT

public:
    MainWindow();

    // Browse: replaces the path with the picked file; a cancelled dialog leaves it as typed.
    void select_file();
    // The Process button: runs the processing with the window painted but taking no input until it ends.
    void process();
    // The run the controls ask for now.
    RunRequest request() const;
    // While a run works: stops it.
    void cancel();

protected:
    // A file dropped from a file manager fills the path as Browse does; nothing else starts.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QFrame* frame_path;
    QLineEdit* entry_path;
    QPushButton* btn_browse;
    QFrame* frame_format;
    QLabel* lbl_format;
    QComboBox* combo_format;
    QFrame* frame_buffer;
    QLabel* lbl_buffer;
    FreeSpinBox* spin_buffer;
    QFrame* frame_options;
    QCheckBox* check_cut;
    QCheckBox* check_ground;
    QCheckBox* check_every_ring;
    QCheckBox* check_repair;
    QLabel* lbl_arc;
    QSpinBox* spin_arc;
    QPushButton* btn_process;
    QLabel* lbl_status;
    // The run's progress, below the status line; shown only while a run works.
    QProgressBar* bar_progress;
    // Beside the bar while a run works.
    QPushButton* btn_cancel;
    WindowPort port;
};

}  // namespace tarnquill
