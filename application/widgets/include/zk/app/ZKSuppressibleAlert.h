// An alert panel (message, informative text, up to three buttons) with an
// optional checkbox, such as "Do not show this message again", placed under
// the informative text. Shown as a sheet on a window (window-modal, the
// answer arrives in a callback) or run modally. Return codes: the default
// button 1, the alternate button 0, the other button -1.
#pragma once

#include <QDialog>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QPushButton;

namespace zk::app {

class ZKSuppressibleAlert : public QDialog {
    Q_OBJECT
public:
    enum ReturnCode : int { kDefaultReturn = 1, kAlternateReturn = 0, kOtherReturn = -1 };
    enum class Style { Warning, Informational, Critical };

    // Empty button titles leave the button out (a default "OK" when all are
    // empty); the informative text is shown literally.
    static std::unique_ptr<ZKSuppressibleAlert> alertWithMessageText(const std::string& message,
                                                                     const std::string& defaultButton,
                                                                     const std::string& alternateButton,
                                                                     const std::string& otherButton,
                                                                     const std::string& informativeText,
                                                                     QWidget* parent = nullptr);
    ~ZKSuppressibleAlert() override;

    void setAlertStyle(Style style) { mStyle = style; }
    Style alertStyle() const { return mStyle; }

    bool showsCheckbox() const { return mSuppresionCheckbox != nullptr; }
    void setShowsCheckbox(bool shows);
    // nullopt without a checkbox.
    std::optional<std::string> checkboxText() const;
    void setCheckboxText(const std::string& text);
    // 0 off, 1 on, -1 without a checkbox.
    int checkboxState() const;
    void setCheckboxState(int state);
    QCheckBox* checkbox() const { return mSuppresionCheckbox; }

    QString messageText() const;
    QString informativeText() const;
    QPushButton* button(int returnCode) const;

    // Lays the panel out; then places the checkbox (addCheckboxToWindow).
    void layoutPanel();
    // Puts the checkbox under the informative text and grows the panel by
    // the checkbox height plus 14; the default button keeps the focus.
    void addCheckboxToWindow();
    // The panel's height before the checkbox was placed.
    int heightWithoutCheckbox() const { return mBaseHeight; }

    // Window-modal on `window` (application-modal without one); `done` gets the return code.
    void beginSheetModalForWindow(QWidget* window, std::function<void(int)> done);
    int runModal();
    // Puts `alert` up as a sheet kept in `slot` (replacing any earlier one);
    // `done` runs with the return code, then the sheet is released.
    static void presentInSlot(std::unique_ptr<ZKSuppressibleAlert>& slot, std::unique_ptr<ZKSuppressibleAlert> alert,
                              QWidget* window, std::function<void(int)> done);
    // Ends the panel as if the button of `returnCode` had been pressed.
    void pressButton(int returnCode);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    explicit ZKSuppressibleAlert(QWidget* parent);
    QPushButton* addButton(const std::string& title, int code);

    Style mStyle = Style::Warning;
    QLabel* mMessage = nullptr;
    QLabel* mInformative = nullptr;
    QPushButton* mButtons[3] = {nullptr, nullptr, nullptr};  // default, alternate, other
    QCheckBox* mSuppresionCheckbox = nullptr;
    int mBaseHeight = 0;
    std::function<void(int)> mDone;
};

} // namespace zk::app
