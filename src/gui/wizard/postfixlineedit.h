#pragma once

#include <QLineEdit>

namespace Kiv {

/// A line edit that paints a fixed grey postfix (for example "/dav") behind the typed text. text()
/// is what the user typed; textWithPostfix() adds the postfix.
class PostfixLineEdit : public QLineEdit {
    Q_OBJECT

public:
    explicit PostfixLineEdit(QWidget *parent = nullptr);

    /// Sets the postfix and widens the right text margin by its width plus 4. The margin is never
    /// narrowed again, so each call widens it once more.
    void setPostfix(const QString &postfix);
    QString postfix() const { return _postfix; }
    QString textWithPostfix() const;
    /// Sets the text without a trailing postfix (compared case-sensitively).
    void setTextWithPostfix(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int postfixWidth() const;

    QString _postfix;
};

} // namespace Kiv
