/*
 * A message dialog with a painted icon, a bold message, informative text, up to three buttons and
 * an optional suppression checkbox, laid out by hand with fixed geometry. alertWithMessageText
 * builds the alert and lays it out. setShowsCheckbox creates or deletes the checkbox, but only
 * layoutPanel places and shows it (through addCheckboxToWindow), and beginSheetModalForWindow runs
 * layout again. A button press hides the dialog, runs the stored completion at most once, and ends
 * any exec loop with the button's code. presentInSlot keeps the alert alive in a caller's slot
 * until then.
 */
#include "zk/app/ZKSuppressibleAlert.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>

namespace zk::app {

namespace {
constexpr int kMargin = 20;
constexpr int kIconSize = 56;
// The text column starts to the right of the icon: 20 + 56 + 16 = 92.
constexpr int kTextLeft = kMargin + kIconSize + 16;
constexpr int kTextWidth = 340;
constexpr int kCheckboxGap = 14;
} // namespace

ZKSuppressibleAlert::ZKSuppressibleAlert(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QApplication::applicationDisplayName());
    mMessage = new QLabel(this);
    mMessage->setWordWrap(true);
    QFont bold = mMessage->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() + 1);
    mMessage->setFont(bold);
    mInformative = new QLabel(this);
    mInformative->setWordWrap(true);
    // Plain text, so any markup in a message is shown literally.
    mInformative->setTextFormat(Qt::PlainText);
    mMessage->setTextFormat(Qt::PlainText);
}

ZKSuppressibleAlert::~ZKSuppressibleAlert() = default;

std::unique_ptr<ZKSuppressibleAlert> ZKSuppressibleAlert::alertWithMessageText(const std::string& message,
                                                                               const std::string& defaultButton,
                                                                               const std::string& alternateButton,
                                                                               const std::string& otherButton,
                                                                               const std::string& informativeText,
                                                                               QWidget* parent) {
    std::unique_ptr<ZKSuppressibleAlert> alert(new ZKSuppressibleAlert(parent));
    alert->mMessage->setText(QString::fromStdString(message));
    alert->mInformative->setText(QString::fromStdString(informativeText));
    // When no button has a title, an "OK" default button is made so the alert can still be
    // dismissed.
    bool none = defaultButton.empty() && alternateButton.empty() && otherButton.empty();
    // mButtons holds the default, alternate and other buttons in slots 0 to 2; an empty title
    // leaves its slot null.
    alert->mButtons[0] = alert->addButton(none ? "OK" : defaultButton, kDefaultReturn);
    alert->mButtons[1] = alert->addButton(alternateButton, kAlternateReturn);
    alert->mButtons[2] = alert->addButton(otherButton, kOtherReturn);
    if (alert->mButtons[0]) alert->mButtons[0]->setDefault(true);
    alert->layoutPanel();
    return alert;
}

QPushButton* ZKSuppressibleAlert::addButton(const std::string& title, int code) {
    if (title.empty()) return nullptr;
    auto* button = new QPushButton(QString::fromStdString(title), this);
    button->setMinimumWidth(96);
    // Each button reports its own return code through pressButton.
    connect(button, &QPushButton::clicked, this, [this, code] { pressButton(code); });
    return button;
}

void ZKSuppressibleAlert::setShowsCheckbox(bool shows) {
    if (shows && !mSuppresionCheckbox) {
        mSuppresionCheckbox = new QCheckBox(this);
        // Hidden at zero size until addCheckboxToWindow gives it a place during layout.
        mSuppresionCheckbox->setGeometry(0, 0, 0, 0);
        mSuppresionCheckbox->hide();
    } else if (!shows && mSuppresionCheckbox) {
        delete mSuppresionCheckbox;
        mSuppresionCheckbox = nullptr;
    }
}

std::optional<std::string> ZKSuppressibleAlert::checkboxText() const {
    if (!mSuppresionCheckbox) return std::nullopt;
    // Without a checkbox the result is nullopt, which is distinct from a checkbox whose text is
    // empty.
    return mSuppresionCheckbox->text().toStdString();
}

void ZKSuppressibleAlert::setCheckboxText(const std::string& text) {
    if (mSuppresionCheckbox) mSuppresionCheckbox->setText(QString::fromStdString(text));
}

int ZKSuppressibleAlert::checkboxState() const {
    // -1 means no checkbox, distinct from unchecked (0) and checked (1).
    if (!mSuppresionCheckbox) return -1;
    return mSuppresionCheckbox->isChecked() ? 1 : 0;
}

void ZKSuppressibleAlert::setCheckboxState(int state) {
    // Any non-zero state checks the box.
    if (mSuppresionCheckbox) mSuppresionCheckbox->setChecked(state != 0);
}

QString ZKSuppressibleAlert::messageText() const { return mMessage->text(); }
QString ZKSuppressibleAlert::informativeText() const { return mInformative->text(); }

QPushButton* ZKSuppressibleAlert::button(int returnCode) const {
    switch (returnCode) {
    case kDefaultReturn: return mButtons[0];
    case kAlternateReturn: return mButtons[1];
    case kOtherReturn: return mButtons[2];
    default: return nullptr;
    }
}

void ZKSuppressibleAlert::layoutPanel() {
    int y = kMargin;
    // heightForWidth measures the wrapped height at the fixed 340-pixel width.
    int messageHeight = mMessage->heightForWidth(kTextWidth);
    mMessage->setGeometry(kTextLeft, y, kTextWidth, messageHeight);
    y += messageHeight + 10;
    // Empty informative text takes no height; only the 10-pixel gap after the message remains.
    int informativeHeight = mInformative->text().isEmpty() ? 0 : mInformative->heightForWidth(kTextWidth);
    mInformative->setGeometry(kTextLeft, y, kTextWidth, informativeHeight);
    y += informativeHeight;
    // Content is at least as tall as the icon: a 20-pixel message ends at y 50, which is raised to
    // 76, and the button row then starts at 96.
    y = std::max(y, kMargin + kIconSize);
    y += 20;
    // Buttons right to left: default, alternate; the other button at the left.
    int x = kTextLeft + kTextWidth;
    int buttonHeight = 0;
    // Starts at the right edge, 92 + 340 = 432: a 96-pixel default button lands at x 336, and
    // after the 12-pixel gap the alternate button ends at 324.
    for (int i = 0; i < 2; ++i) {
        if (!mButtons[i]) continue;
        QSize hint = mButtons[i]->sizeHint().expandedTo(QSize(96, 0));
        x -= hint.width();
        mButtons[i]->setGeometry(x, y, hint.width(), hint.height());
        x -= 12;
        buttonHeight = std::max(buttonHeight, hint.height());
    }
    if (mButtons[2]) {
        QSize hint = mButtons[2]->sizeHint().expandedTo(QSize(96, 0));
        // The other button is aligned with the left edge of the text column.
        mButtons[2]->setGeometry(kTextLeft, y, hint.width(), hint.height());
        buttonHeight = std::max(buttonHeight, hint.height());
    }
    y += buttonHeight + kMargin;
    // The height without the checkbox is kept so addCheckboxToWindow grows from it, and repeated
    // layouts do not add up.
    mBaseHeight = y;
    // The width is 92 + 340 + 20 = 452.
    setFixedSize(kTextLeft + kTextWidth + kMargin, y);
    addCheckboxToWindow();
}

void ZKSuppressibleAlert::addCheckboxToWindow() {
    if (!mSuppresionCheckbox) return;
    mSuppresionCheckbox->setFont(mInformative->font());
    QSize fitted = mSuppresionCheckbox->sizeHint();
    int h = fitted.height();
    int grow = h + kCheckboxGap;
    // Everything under the informative text moves down to make room.
    int below = mInformative->geometry().bottom() + 1;
    // Only buttons at or below the bottom of the informative text move; the labels keep their
    // places.
    for (QPushButton* b : mButtons) {
        if (b && b->y() >= below) b->move(b->x(), b->y() + grow);
    }
    // The height grows by the checkbox height plus the 14-pixel gap.
    setFixedSize(width(), mBaseHeight + grow);
    mSuppresionCheckbox->setGeometry(mInformative->x(), below + kCheckboxGap, fitted.width(), h);
    mSuppresionCheckbox->show();
    if (mButtons[0]) mButtons[0]->setFocus();
}

void ZKSuppressibleAlert::beginSheetModalForWindow(QWidget* window, std::function<void(int)> done) {
    mDone = std::move(done);
    if (window) {
        // Reparenting with these flags keeps the alert its own window, and WindowModal blocks only
        // that window.
        setParent(window, Qt::Sheet | Qt::Dialog);
        setWindowModality(Qt::WindowModal);
    } else {
        setWindowModality(Qt::ApplicationModal);
    }
    layoutPanel();
    if (window) {
        // Centred horizontally over the window and placed 40 pixels below its top, in global
        // coordinates.
        QPoint top = window->mapToGlobal(QPoint((window->width() - width()) / 2, 40));
        move(top);
    }
    // show returns at once; the result arrives through done when a button is pressed.
    show();
    if (mButtons[0]) mButtons[0]->setFocus();
}

// Blocks in exec and returns the code that pressButton passes to QDialog::done; any stored
// completion runs first.
int ZKSuppressibleAlert::runModal() { return exec(); }

void ZKSuppressibleAlert::presentInSlot(std::unique_ptr<ZKSuppressibleAlert>& slot, std::unique_ptr<ZKSuppressibleAlert> alert,
                                        QWidget* window, std::function<void(int)> done) {
    // An alert already in the slot is destroyed when it is replaced.
    slot = std::move(alert);
    ZKSuppressibleAlert* sheet = slot.get();
    sheet->beginSheetModalForWindow(window, [&slot, sheet, done = std::move(done)](int code) {
        std::unique_ptr<ZKSuppressibleAlert> ended;
        // The slot is emptied only if it still holds this alert; a newer alert placed there
        // meanwhile is left alone. The slot must outlive the alert.
        if (slot.get() == sheet) ended = std::move(slot);
        if (done) done(code);
        // Released once its own click handling has returned.
        if (ended) ended.release()->deleteLater();
    });
}

void ZKSuppressibleAlert::pressButton(int returnCode) {
    // The completion is moved out and cleared before it runs, so it runs at most once, even if it
    // presents another alert or presses again.
    auto done = std::move(mDone);
    mDone = nullptr;
    hide();
    if (done) done(returnCode);
    // Ends a running exec loop with the same code.
    QDialog::done(returnCode);
}

void ZKSuppressibleAlert::paintEvent(QPaintEvent* event) {
    QDialog::paintEvent(event);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF icon(kMargin, kMargin, kIconSize, kIconSize);
    // Critical uses orange; every other style uses blue.
    QColor accent = mStyle == Style::Critical ? QColor(214, 120, 30) : QColor(70, 110, 170);
    QPainterPath triangle;
    triangle.moveTo(icon.center().x(), icon.top() + 2);
    triangle.lineTo(icon.right() - 2, icon.bottom() - 4);
    triangle.lineTo(icon.left() + 2, icon.bottom() - 4);
    triangle.closeSubpath();
    // Informational draws a filled circle with "i"; the other styles draw a triangle with "!".
    if (mStyle == Style::Informational) {
        p.setBrush(accent);
        p.setPen(Qt::NoPen);
        p.drawEllipse(icon.adjusted(4, 4, -4, -4));
    } else {
        QLinearGradient g(icon.topLeft(), icon.bottomLeft());
        g.setColorAt(0, accent.lighter(130));
        g.setColorAt(1, accent);
        p.setBrush(g);
        p.setPen(QPen(accent.darker(130), 1.5));
        p.drawPath(triangle);
    }
    p.setPen(Qt::white);
    QFont f = font();
    f.setBold(true);
    f.setPointSize(22);
    p.setFont(f);
    // The glyph box is shifted 10 pixels down so the mark sits in the wider lower part of the
    // triangle.
    p.drawText(icon.adjusted(0, 10, 0, 0), Qt::AlignCenter, mStyle == Style::Informational ? "i" : "!");
}

} // namespace zk::app
