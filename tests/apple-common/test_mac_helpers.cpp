// The script helper's parameter lists and script loading, tree localization,
// and the remote-code window driven by keys (QTest).
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDBusObjectPath>
#include <QDateTime>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTranslator>
#include <QVBoxLayout>

#include "apple-common/Mac/TWAppleScriptHelper.h"
#include "apple-common/Mac/TWLocalizationAdditions.h"
#include "apple-common/Mac/TWRemoteCodeWindowController.h"
#include "apple-common/TWTextField.h"
#include "qt-test/qt_test_support.h"

namespace {

QString WriteFile(const QTemporaryDir &dir, const char *name, const QByteArray &content)
{
    QFile file(dir.filePath(QLatin1String(name)));
    file.open(QIODevice::WriteOnly);
    file.write(content);
    return file.fileName();
}

} // namespace

TEST(ScriptHelper, ArgumentsBecomeTypedParameters)
{
    const QVariantList list =
        TWAppleScriptHelper::argumentListFromArgs({true, 3, QStringLiteral("x"), QDateTime::currentDateTime(),
                                                   7.9, QVariant::fromValue(QDBusObjectPath("/a"))});
    ASSERT_EQ(list.size(), 5);
    EXPECT_EQ(list[0].userType(), QMetaType::Bool);
    EXPECT_TRUE(list[0].toBool());
    EXPECT_EQ(list[1].userType(), QMetaType::Int);
    EXPECT_EQ(list[1].toInt(), 3);
    EXPECT_EQ(list[2], QVariant(QStringLiteral("x")));
    EXPECT_EQ(list[3].userType(), QMetaType::Int); // a number is a 32-bit integer
    EXPECT_EQ(list[3].toInt(), 7);
    EXPECT_EQ(list[4].value<QDBusObjectPath>().path(), QStringLiteral("/a"));
}

TEST(ScriptHelper, ScriptsCompileOrFailSoftly)
{
    QTemporaryDir dir;
    // A missing resource leaves no script; calls answer nothing.
    TWAppleScriptHelper missing(QStringLiteral("NoSuchScript"));
    EXPECT_EQ(missing.script(), nullptr);
    EXPECT_FALSE(missing.callHandler(QStringLiteral("Play"), {}).isValid());

    struct Case {
        const char *content;
        bool compiles;
    } cases[] = {
        {R"({"path": "/o", "handlers": {"GetPlayState": {"interface": "a.b", "member": "Get"}}})", true},
        {R"({"path": "o", "handlers": {}})", false},                           // not an object path
        {R"({"path": "/o", "handlers": {"X": {"interface": "a.b"}}})", false}, // no member
        {R"({"path": "/o", "handlers": )", false},                             // not JSON
    };
    for (const Case &c : cases) {
        TWAppleScript script(WriteFile(dir, "s.scpt", c.content));
        EXPECT_EQ(script.compile(), c.compiles) << c.content;
        EXPECT_EQ(script.isCompiled(), c.compiles);
    }
    // Handler names match without regard to case.
    TWAppleScript script(WriteFile(dir, "s.scpt", cases[0].content));
    ASSERT_TRUE(script.compile());
    ASSERT_NE(script.handlerNamed(QStringLiteral("getplaystate")), nullptr);
    EXPECT_EQ(script.handlerNamed(QStringLiteral("GETPLAYSTATE"))->member, QStringLiteral("Get"));
    EXPECT_EQ(script.handlerNamed(QStringLiteral("Pause")), nullptr);

    // Without a target or a known handler the call fails with a log line.
    TWAppleScriptHelper helper;
    helper.setScript(std::make_unique<TWAppleScript>(script));
    EXPECT_FALSE(helper.callHandler(QStringLiteral("GetPlayState"), {}).isValid());
    helper.setTarget(QStringLiteral("org.example.Nobody"));
    EXPECT_FALSE(helper.callHandler(QStringLiteral("Pause"), {}).isValid());
}

TEST(ScriptHelper, ListsOfStrings)
{
    const QVariant list =
        QVariantList{QStringLiteral("beta"), 4, QStringLiteral("Alpha"), QStringLiteral("gamma")};
    EXPECT_EQ(TWDescriptorListOfStringsToArray(list),
              (QStringList{QStringLiteral("beta"), QStringLiteral("Alpha"), QStringLiteral("gamma")}));
    EXPECT_EQ(TWDescriptorListOfStringsToSortedArray(list),
              (QStringList{QStringLiteral("Alpha"), QStringLiteral("beta"), QStringLiteral("gamma")}));
    EXPECT_TRUE(TWDescriptorListOfStringsToArray(QVariant(5)).isEmpty());
}

namespace {
// A translation table for the "Localizable" context.
class Table : public QTranslator {
  public:
    QString translate(const char *context, const char *source, const char *, int) const override
    {
        if (qstrcmp(context, "Localizable") != 0) return QString();
        static const QMap<QString, QString> table{
            {QStringLiteral("Continue"), QStringLiteral("Weiter")},
            {QStringLiteral("Deny"), QStringLiteral("Ablehnen")},
            {QStringLiteral("Code"), QStringLiteral("Kode")},
            {QStringLiteral("Quit"), QStringLiteral("Beenden")},
            {QStringLiteral("Mirrovane Remote"), QStringLiteral("Fernbedienung")},
            {QStringLiteral("Options"), QStringLiteral("Optionen")}};
        return table.value(QString::fromUtf8(source));
    }
    bool isEmpty() const override { return false; }
};
} // namespace

TEST(Localization, TitlesAndTextsOfATreeButNotInsideScrollAreas)
{
    Table table;
    QCoreApplication::installTranslator(&table);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Mirrovane Remote"));
    auto *layout = new QVBoxLayout(&window);
    auto *button = new QPushButton(QStringLiteral("Continue"));
    auto *label = new QLabel(QStringLiteral("Code"));
    auto *unknown = new QLabel(QStringLiteral("Untranslated"));
    auto *group = new QGroupBox(QStringLiteral("Options"));
    auto *inGroup = new QPushButton(QStringLiteral("Deny"), group);
    auto *combo = new QComboBox;
    combo->addItems({QStringLiteral("Deny"), QStringLiteral("Other")});
    auto *scroll = new QScrollArea;
    auto *inScroll = new QLabel(QStringLiteral("Code"));
    scroll->setWidget(inScroll);
    for (QWidget *w :
         {static_cast<QWidget *>(button), static_cast<QWidget *>(label), static_cast<QWidget *>(unknown),
          static_cast<QWidget *>(group), static_cast<QWidget *>(combo), static_cast<QWidget *>(scroll)})
        layout->addWidget(w);
    QMenu menu;
    QMenu *submenu = menu.addMenu(QStringLiteral("Options"));
    QAction *quit = submenu->addAction(QStringLiteral("Quit"));

    recursiveLocalization(&window);
    recursiveLocalization(&menu);
    QCoreApplication::removeTranslator(&table);

    EXPECT_EQ(window.windowTitle(), QStringLiteral("Fernbedienung"));
    EXPECT_EQ(button->text(), QStringLiteral("Weiter"));
    EXPECT_EQ(label->text(), QStringLiteral("Kode"));
    EXPECT_EQ(unknown->text(), QStringLiteral("Untranslated"));
    EXPECT_EQ(group->title(), QStringLiteral("Optionen"));
    EXPECT_EQ(inGroup->text(), QStringLiteral("Ablehnen"));
    EXPECT_EQ(combo->itemText(0), QStringLiteral("Ablehnen"));
    EXPECT_EQ(combo->itemText(1), QStringLiteral("Other"));
    EXPECT_EQ(inScroll->text(), QStringLiteral("Code"));
    EXPECT_EQ(submenu->title(), QStringLiteral("Optionen"));
    EXPECT_EQ(quit->text(), QStringLiteral("Beenden"));
}

namespace {

struct Delegate : TWRemoteCodeWindowControllerDelegate {
    std::vector<QString> codes;
    int cancelled = 0;
    void remoteCodeWindowHasCode(TWRemoteCodeWindowController *, const QString &code) override
    {
        codes.push_back(code);
    }
    void remoteCodeWindowCancelled(TWRemoteCodeWindowController *) override { cancelled++; }
};

class RemoteCodeWindow : public testing::Test {
  protected:
    void SetUp() override
    {
        window_.setDelegate(&delegate_);
        window_.setKeyGuardMilliseconds(0);
        window_.setDeviceName(QStringLiteral("Anna's phone"));
        window_.setDeviceAddress(QStringLiteral("192.168.1.44"));
        window_.showWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
        field(0)->setFocus();
    }
    TWTextField *field(int i) const
    {
        TWTextField *fields[] = {window_.digitOne(), window_.digitTwo(), window_.digitThree(),
                                 window_.digitFour()};
        return fields[i];
    }
    QWidget *focused() const { return window_.focusWidget(); }
    QString texts() const
    {
        QString all;
        for (int i = 0; i < 4; i++)
            all += field(i)->text().isEmpty() ? QStringLiteral("_") : field(i)->text();
        return all;
    }
    void type(int i, const char *keys) { QTest::keyClicks(field(i), QLatin1String(keys)); }

    Delegate delegate_;
    TWRemoteCodeWindowController window_;
};

} // namespace

TEST_F(RemoteCodeWindow, TypingMovesThroughTheFields)
{
    EXPECT_FALSE(window_.btnContinue()->isEnabled());
    type(0, "7");
    EXPECT_EQ(texts(), QStringLiteral("7___"));
    EXPECT_EQ(focused(), field(1));
    // A letter empties the field and the focus stays.
    type(1, "a");
    EXPECT_EQ(texts(), QStringLiteral("7___"));
    EXPECT_EQ(focused(), field(1));
    type(1, "2");
    // A second digit after the one shown replaces it.
    field(1)->setFocus();
    field(1)->end(false);
    type(1, "5");
    EXPECT_EQ(texts(), QStringLiteral("75__"));
    EXPECT_EQ(focused(), field(2));
    // Return with three digits is swallowed and sends nothing.
    type(2, "1");
    QTest::keyClick(field(3), Qt::Key_Return);
    EXPECT_TRUE(delegate_.codes.empty());
    EXPECT_FALSE(window_.btnContinue()->isEnabled());
    // Backspace in an empty field moves back without deleting.
    QTest::keyClick(field(3), Qt::Key_Backspace);
    EXPECT_EQ(focused(), field(2));
    EXPECT_EQ(texts(), QStringLiteral("751_"));
    // Tab moves on; from the fourth field nothing happens.
    QTest::keyClick(field(2), Qt::Key_Tab);
    EXPECT_EQ(focused(), field(3));
    type(3, "9");
    EXPECT_EQ(focused(), field(3));
    QTest::keyClick(field(3), Qt::Key_Tab);
    EXPECT_EQ(focused(), field(3));
    EXPECT_TRUE(window_.btnContinue()->isEnabled());
    EXPECT_TRUE(window_.validateCodeEntry());
    QTest::keyClick(field(3), Qt::Key_Return);
    ASSERT_EQ(delegate_.codes.size(), 1u);
    EXPECT_EQ(delegate_.codes[0], QStringLiteral("7519"));
    // Continue by click sends it again; Deny is its own answer.
    window_.btnContinue()->click();
    window_.btnDeny()->click();
    EXPECT_EQ(delegate_.codes.size(), 2u);
    EXPECT_EQ(delegate_.cancelled, 1);
    EXPECT_TRUE(window_.isVisible()); // its owner closes it
}

TEST_F(RemoteCodeWindow, FocusHighlightFollowsTheField)
{
    const auto strokeOf = [](TWTextField *f) {
        return f->drawingAttributes().value(kTWTextFieldInsideStrokeKey).value<QColor>();
    };
    const QColor blue = TWRemoteCodeWindowController::highlightTextFieldAttributes()
                            .value(kTWTextFieldInsideStrokeKey)
                            .value<QColor>();
    field(2)->setFocus();
    QApplication::processEvents();
    EXPECT_EQ(strokeOf(field(2)), blue);
    EXPECT_NE(strokeOf(field(0)), blue);
}

TEST_F(RemoteCodeWindow, PastingACodeFillsTheFields)
{
    QApplication::clipboard()->setText(QStringLiteral("4821"));
    QTest::keyClick(field(0), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(texts(), QStringLiteral("4821"));
    EXPECT_TRUE(window_.btnContinue()->isEnabled());
    // Into a later field, a whole code still starts at the first.
    QApplication::clipboard()->setText(QStringLiteral("1234"));
    field(2)->setFocus();
    field(2)->selectAll();
    QTest::keyClick(field(2), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(texts(), QStringLiteral("1234"));
    // A part of a code fills from the field on.
    for (int i = 0; i < 4; i++)
        field(i)->setText(QString());
    QApplication::clipboard()->setText(QStringLiteral("56"));
    field(1)->setFocus();
    QTest::keyClick(field(1), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(texts(), QStringLiteral("_56_"));
    EXPECT_EQ(focused(), field(3));
    // Text that is not all digits fills nothing.
    QApplication::clipboard()->setText(QStringLiteral("12a4"));
    field(3)->setFocus();
    QTest::keyClick(field(3), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(texts(), QStringLiteral("_56_"));
}

TEST_F(RemoteCodeWindow, KeysAreIgnoredRightAfterShowing)
{
    TWRemoteCodeWindowController fresh;
    Delegate delegate;
    fresh.setDelegate(&delegate);
    fresh.setKeyGuardMilliseconds(60 * 60 * 1000);
    fresh.setDeviceName(QStringLiteral("Phone"));
    fresh.showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&fresh));
    QTest::keyClicks(fresh.digitOne(), QStringLiteral("1"));
    fresh.digitOne()->setText(QStringLiteral("1"));
    fresh.digitTwo()->setText(QStringLiteral("2"));
    fresh.digitThree()->setText(QStringLiteral("3"));
    fresh.digitFour()->setText(QStringLiteral("4"));
    QTest::keyClick(fresh.digitFour(), Qt::Key_Return);
    QTest::keyClick(&fresh, Qt::Key_Return);
    QTest::keyClick(fresh.digitFour(), Qt::Key_Backspace);
    EXPECT_TRUE(delegate.codes.empty());
    EXPECT_EQ(fresh.digitFour()->text(), QStringLiteral("4"));
    // Once the guard is over, keys count.
    fresh.setKeyGuardMilliseconds(0);
    QTest::keyClick(fresh.digitFour(), Qt::Key_Return);
    ASSERT_EQ(delegate.codes.size(), 1u);
    EXPECT_EQ(delegate.codes[0], QStringLiteral("1234"));
}

TEST_F(RemoteCodeWindow, TheMessageShowsNameAndAddressLiterally)
{
    window_.setDeviceName(QStringLiteral("<i>Phone</i> & <a href=\"x\">co</a>"));
    QTextDocument document;
    document.setHtml(window_.messageLabel()->text());
    const QString shown = document.toPlainText();
    EXPECT_TRUE(
        shown.startsWith(QStringLiteral("<i>Phone</i> & <a href=\"x\">co</a> (192.168.1.44) has requested")))
        << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("Mirrovane 3")));
    EXPECT_TRUE(shown.endsWith(
        QStringLiteral("displayed on <i>Phone</i> & <a href=\"x\">co</a> and click \"Continue\".")))
        << shown.toStdString();
    qttest::Keep(window_.grab().toImage(), "remote_code_window");
    // The window fits the message: taller for a longer one.
    const int before = window_.height();
    window_.setDeviceName(QString(300, QLatin1Char('W')));
    EXPECT_GT(window_.height(), before);
    EXPECT_GE(window_.messageLabel()->geometry().bottom(), window_.messageLabel()->y());
    EXPECT_LT(window_.messageLabel()->geometry().bottom(), window_.containerView()->y());
    // No name: no message.
    window_.setDeviceName(QString());
    EXPECT_TRUE(window_.messageLabel()->text().isEmpty());
}
