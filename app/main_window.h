#pragma once

#include "app/window_port.h"
#include "preview/style.h"
#include "processing/request.h"

#include <QWidget>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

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
class PreviewWindow;
class ProgressWatcher;
class RunLayers;

// The program's main window: input path, output format, buffer distance, the options of a run, the Process
// button, a status line and the Preview button, which opens the map preview beside it.
class MainWindow : public QWidget {
    Q_OBJECT

public:
    MainWindow();
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Browse: replaces the path with the picked file; a cancelled dialog leaves it as typed.
    void select_file();
    // The Process button: runs the processing with the window painted but taking no input until it ends.
    void process();
    // The run the controls ask for now.
    RunRequest request() const;
    // While a run works: stops it.
    void cancel();
    // The Preview button: opens the preview (or brings it to the front) and reads the input into it anew on a
    // worker thread, its progress in the bar; a run while the preview is open hands it the run's sets too.
    void show_preview();
    // The preview once opened; null before.
    PreviewWindow* preview() const { return preview_.get(); }
    // Whether the preview's reading of the input has ended (or never started).
    bool preview_read_finished() const { return !preview_read_.joinable(); }

protected:
    // A file dropped from a file manager fills the path as Browse does; nothing else starts.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // New layers for the preview in place of those it shows; their run display posts what grows to this thread.
    std::shared_ptr<RunLayers> new_preview_layers();
    void show_preview_layer(std::uint64_t generation, preview::LayerKind kind);
    // Stops a reading of the input for the preview that is still going, and waits for its end.
    void end_preview_read();
    void finish_preview_read(std::uint64_t generation);
    void update_preview_button();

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
    QPushButton* btn_preview;
    WindowPort port;
    std::unique_ptr<PreviewWindow> preview_;
    // The layers the preview shows, and which of the layers made so far they are.
    std::shared_ptr<RunLayers> preview_layers_;
    std::uint64_t preview_generation_ = 0;
    std::unique_ptr<ProgressWatcher> preview_progress_;
    std::atomic<bool> preview_read_done_ = true;
    std::thread preview_read_;
};

}  // namespace tarnquill
