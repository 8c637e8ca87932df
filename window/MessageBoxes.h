// Modal message boxes with one OK button, behind a small interface so that
// tests can record what the operator would have been told.
#pragma once

#include <QString>

class QWidget;

namespace qz {

enum class BoxIcon { None, Exclamation };

class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    // Returns once the operator has closed the box.
    virtual void Show(const QString& title, const QString& text, BoxIcon icon) = 0;
};

class QtMessageBoxes : public MessageBoxes {
public:
    explicit QtMessageBoxes(QWidget* parent = nullptr) : parent_(parent) {}
    void setParent(QWidget* parent) { parent_ = parent; }
    void Show(const QString& title, const QString& text, BoxIcon icon) override;

private:
    QWidget* parent_;
};

}  // namespace qz
