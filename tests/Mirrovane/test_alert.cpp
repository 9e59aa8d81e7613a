// The password prompt: Return answers "Ok" with the typed text, an empty field
// gives the empty string, the owner can end it from outside, and a plain
// alert has no password; the hyperlink helper escapes what it is given.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <functional>

#include "Mirrovane/MVAlert.h"
#include "qt-test/qt_test_support.h"

namespace {
// Runs the alert modally while `during` acts on it from the event loop.
int RunWith(MVAlert *alert, std::function<void()> during)
{
    QTimer::singleShot(0, alert, [alert, during] {
        qttest::WaitFor([alert] { return alert->isVisible(); });
        during();
    });
    return alert->runModal();
}
} // namespace

TEST(Alert, PasswordStyleAnswersOkOnReturn)
{
    MVAlert *alert = MVAlert::alertWithType(1);
    alert->setMessageText(QStringLiteral("Please enter the password for Living Room"));
    ASSERT_NE(alert->passwordField(), nullptr);
    ASSERT_NE(alert->saveBox(), nullptr);
    EXPECT_EQ(alert->passwordField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(alert->saveBox()->text(), QStringLiteral("Save Password"));
    EXPECT_FALSE(alert->saveBox()->isChecked());
    // The field sits above the box.
    EXPECT_LT(alert->passwordField()->geometry().bottom(), alert->saveBox()->geometry().top());
    ASSERT_EQ(alert->buttons().size(), 2u);
    EXPECT_EQ(alert->buttons()[0]->text(), QStringLiteral("Ok"));
    EXPECT_EQ(alert->buttons()[1]->text(), QStringLiteral("Cancel"));

    const int answer = RunWith(alert, [alert] {
        QTest::keyClicks(alert->passwordField(), QStringLiteral("s3cr3t"));
        alert->saveBox()->setChecked(true);
        QTest::keyClick(alert->passwordField(), Qt::Key_Return);
    });
    EXPECT_EQ(answer, kMVAlertFirstButtonReturn);
    EXPECT_EQ(alert->password(), QStringLiteral("s3cr3t"));
    EXPECT_TRUE(alert->shouldSavePassword());
    delete alert;
}

TEST(Alert, EmptyCancelledAndEndedFromOutside)
{
    MVAlert alert(1);
    int answer = RunWith(&alert, [&] { QTest::keyClick(alert.passwordField(), Qt::Key_Return); });
    EXPECT_EQ(answer, kMVAlertFirstButtonReturn);
    EXPECT_FALSE(alert.password().isNull());
    EXPECT_TRUE(alert.password().isEmpty());
    EXPECT_FALSE(alert.shouldSavePassword());

    answer = RunWith(&alert, [&] { alert.buttons()[1]->click(); });
    EXPECT_EQ(answer, kMVAlertSecondButtonReturn);
    answer = RunWith(&alert, [&] { QTest::keyClick(alert.passwordField(), Qt::Key_Escape); });
    EXPECT_EQ(answer, kMVAlertSecondButtonReturn);
    answer = RunWith(&alert, [&] { alert.abortModal(); });
    EXPECT_EQ(answer, kMVModalResponseAbort);
    EXPECT_FALSE(alert.isVisible());
}

TEST(Alert, PlainAlertHasNoPassword)
{
    MVAlert alert(0);
    int tag = 5;
    alert.setTagPointer(&tag);
    EXPECT_EQ(alert.tagPointer(), &tag);
    EXPECT_TRUE(alert.password().isNull());
    EXPECT_FALSE(alert.shouldSavePassword());
    alert.addButtonWithTitle(QStringLiteral("Remove"));
    alert.addButtonWithTitle(QStringLiteral("Try again"));
    const int answer = RunWith(&alert, [&] { alert.buttons()[1]->click(); });
    EXPECT_EQ(answer, kMVAlertSecondButtonReturn);
}

TEST(Alert, HyperlinkEscapesTextAndAddress)
{
    const QString html =
        hyperlinkFromString(QStringLiteral("Help & <b>support</b>"),
                            QUrl(QStringLiteral("https://example.org/a?b=1&c=\"2\"")), QColor(10, 20, 30));
    QTextDocument document;
    document.setHtml(html);
    EXPECT_EQ(document.toPlainText(), QStringLiteral("Help & <b>support</b>"));
    const QTextCharFormat format = document.begin().begin().fragment().charFormat();
    EXPECT_TRUE(format.isAnchor());
    EXPECT_EQ(QUrl(format.anchorHref()), QUrl(QStringLiteral("https://example.org/a?b=1&c=\"2\"")));
    EXPECT_EQ(format.foreground().color(), QColor(10, 20, 30));
}
