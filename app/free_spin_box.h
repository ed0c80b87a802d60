#pragma once

#include <QAbstractSpinBox>

#include <optional>

namespace tarnquill {

// A spin box whose text is whatever the user types, letters included: the run does all checking of it.
// Only the arrows (and the Up/Down keys and the wheel) keep to the range, stepping by 1.
class FreeSpinBox : public QAbstractSpinBox {
    Q_OBJECT

public:
    FreeSpinBox(int minimum, int maximum, int width_chars, QWidget* parent);

    void set_text(const QString& text);

    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;
    void stepBy(int steps) override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    StepEnabled stepEnabled() const override;

private:
    std::optional<double> value() const;

    int minimum_;
    int maximum_;
    int width_chars_;
};

}  // namespace tarnquill
