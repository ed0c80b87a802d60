#include "app/free_spin_box.h"

#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionSpinBox>

#include <algorithm>
#include <cmath>

namespace tarnquill {

FreeSpinBox::FreeSpinBox(int minimum, int maximum, int width_chars, QWidget* parent)
    : QAbstractSpinBox(parent), minimum_(minimum), maximum_(maximum), width_chars_(width_chars) {}

void FreeSpinBox::set_text(const QString& text) { lineEdit()->setText(text); }

QValidator::State FreeSpinBox::validate(QString&, int&) const { return QValidator::Acceptable; }

void FreeSpinBox::fixup(QString&) const {}

// A text that is not a finite number steps to the minimum, the way an arrow press on garbage starts over.
void FreeSpinBox::stepBy(int steps) {
    const std::optional<double> current = value();
    const double next = current ? std::clamp(*current + steps, double(minimum_), double(maximum_)) : minimum_;
    set_text(QString::number(next));
}

QAbstractSpinBox::StepEnabled FreeSpinBox::stepEnabled() const {
    const std::optional<double> current = value();
    if (!current) return StepUpEnabled | StepDownEnabled;
    StepEnabled enabled = StepNone;
    if (*current < maximum_) enabled |= StepUpEnabled;
    if (*current > minimum_) enabled |= StepDownEnabled;
    return enabled;
}

std::optional<double> FreeSpinBox::value() const {
    bool ok = false;
    const double parsed = text().toDouble(&ok);
    if (!ok || !std::isfinite(parsed)) return std::nullopt;
    return parsed;
}

// QAbstractSpinBox sizes itself from a value range it doesn't have here; the width is set in characters instead.
QSize FreeSpinBox::sizeHint() const {
    ensurePolished();
    QStyleOptionSpinBox option;
    initStyleOption(&option);
    const QSize text_area(fontMetrics().averageCharWidth() * width_chars_, lineEdit()->sizeHint().height());
    return style()->sizeFromContents(QStyle::CT_SpinBox, &option, text_area, this);
}

QSize FreeSpinBox::minimumSizeHint() const { return sizeHint(); }

}  // namespace tarnquill
