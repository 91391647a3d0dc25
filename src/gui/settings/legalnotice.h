#pragma once

#include <QDialog>

#include <memory>

class QEvent;

namespace Kiv {

namespace Ui {
class LegalNotice;
}

/// Shows who holds the rights to the program and the build's details. The notice's links follow
/// the light or dark background: it is rebuilt on palette, style and theme changes.
class LegalNotice : public QDialog {
    Q_OBJECT

public:
    explicit LegalNotice(QWidget *parent = nullptr);
    ~LegalNotice() override;

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyPaletteColors();

    std::unique_ptr<Ui::LegalNotice> _ui;
};

} // namespace Kiv
