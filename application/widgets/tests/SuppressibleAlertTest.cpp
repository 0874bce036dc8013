/*
 * Tests ZKSuppressibleAlert's optional suppression checkbox. State and text do nothing until the
 * checkbox is shown, switching it off and on rebuilds it unticked, and showing it grows the panel.
 * Buttons report their return codes through the sheet callback.
 */
#include "zk/app/ZKSuppressibleAlert.h"

#include <QCheckBox>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace zk::app;

TEST(SuppressibleAlert, WithoutCheckboxStateIsMinusOneAndSettersChangeNothing) {
    auto alert = ZKSuppressibleAlert::alertWithMessageText("Message", "Continue", "", "", "Info");
    EXPECT_FALSE(alert->showsCheckbox());
    // -1 means there is no checkbox, as distinct from 0, an unticked one.
    EXPECT_EQ(alert->checkboxState(), -1);
    alert->setCheckboxState(1);
    alert->setCheckboxText("ignored");
    EXPECT_EQ(alert->checkboxState(), -1);
    EXPECT_FALSE(alert->checkboxText());
    // An empty alternate title leaves that button out, so button() returns nullptr.
    EXPECT_EQ(alert->button(ZKSuppressibleAlert::kAlternateReturn), nullptr);
}

TEST(SuppressibleAlert, CheckboxOnTwiceKeepsOneAndOffOnGivesAFreshUntickedOne) {
    auto alert = ZKSuppressibleAlert::alertWithMessageText("Message", "Continue", "", "", "Info");
    alert->setShowsCheckbox(true);
    QCheckBox* first = alert->checkbox();
    alert->setShowsCheckbox(true);
    EXPECT_EQ(alert->checkbox(), first);
    // Showing twice still leaves one QCheckBox child.
    EXPECT_EQ(alert->findChildren<QCheckBox*>().size(), 1);
    alert->setCheckboxState(1);
    EXPECT_EQ(alert->checkboxState(), 1);
    alert->setShowsCheckbox(false);
    alert->setShowsCheckbox(true);
    // Off then on drops the earlier tick. Only one checkbox child remains, so the old one does not
    // linger.
    EXPECT_EQ(alert->checkboxState(), 0);
    EXPECT_EQ(alert->findChildren<QCheckBox*>().size(), 1);
}

TEST(SuppressibleAlert, PanelGrowsByCheckboxHeightPlusFourteenUnderTheInformativeText) {
    auto alert = ZKSuppressibleAlert::alertWithMessageText("You should always backup before using any disk utility.",
                                                           "Continue", "", "", "Some informative text");
    int before = alert->height();
    alert->setShowsCheckbox(true);
    alert->setCheckboxText("Do not show this message again");
    // Layout is run explicitly after the checkbox changes, so the height is recomputed before the
    // comparison.
    alert->layoutPanel();
    int h = alert->checkbox()->height();
    // For example, a checkbox 18 px high makes the panel 32 px taller.
    EXPECT_EQ(alert->height(), before + h + 14);
    EXPECT_GT(alert->checkbox()->y(), 0);
    QPushButton* ok = alert->button(ZKSuppressibleAlert::kDefaultReturn);
    ASSERT_NE(ok, nullptr);
    EXPECT_GE(ok->y(), alert->checkbox()->geometry().bottom());
    // Grabbing on the offscreen platform still renders the full panel height.
    QImage picture = alert->grab().toImage();
    EXPECT_EQ(picture.height(), alert->height());
}

TEST(SuppressibleAlert, InformativeTextIsLiteralAndButtonsAnswerTheirCodes) {
    // "%" and "%@" must come through unchanged, not be taken as format specifiers.
    auto alert = ZKSuppressibleAlert::alertWithMessageText("M", "Ignore", "Quit Application", "", "100% %@ done");
    EXPECT_EQ(alert->informativeText().toStdString(), "100% %@ done");
    int answered = 99;
    // No parent window; the callback receives the code of the button that was clicked.
    alert->beginSheetModalForWindow(nullptr, [&](int code) { answered = code; });
    alert->button(ZKSuppressibleAlert::kAlternateReturn)->click();
    EXPECT_EQ(answered, ZKSuppressibleAlert::kAlternateReturn);
}
