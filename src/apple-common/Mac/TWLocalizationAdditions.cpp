#include "apple-common/Mac/TWLocalizationAdditions.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QToolBar>
#include <QWidget>

namespace {

// The translation of the text, or a null string when there is none.
QString Localized(const QString &text)
{
    if (text.isEmpty()) return QString();
    const QByteArray key = text.toUtf8();
    const QString found = QCoreApplication::translate("Localizable", key.constData());
    return found == text ? QString() : found;
}

void LocalizeAction(QAction *action)
{
    if (QMenu *submenu = action->menu()) {
        recursiveLocalization(submenu);
        return;
    }
    const QString text = Localized(action->text());
    if (!text.isNull()) action->setText(text);
}

} // namespace

void recursiveLocalization(QObject *object)
{
    if (!object) return;
    if (auto *label = qobject_cast<QLabel *>(object); label && !label->pixmap().isNull()) return;
    if (qobject_cast<QAbstractScrollArea *>(object)) return;

    if (auto *widget = qobject_cast<QWidget *>(object)) {
        for (QObject *child : widget->children())
            if (child->isWidgetType()) recursiveLocalization(child);
    }
    if (auto *combo = qobject_cast<QComboBox *>(object)) {
        for (int i = 0; i < combo->count(); ++i) {
            const QString text = Localized(combo->itemText(i));
            if (!text.isNull()) combo->setItemText(i, text);
        }
        return;
    }
    if (auto *toolbar = qobject_cast<QToolBar *>(object)) {
        for (QAction *action : toolbar->actions())
            LocalizeAction(action);
        return;
    }
    if (auto *menu = qobject_cast<QMenu *>(object)) {
        for (QAction *action : menu->actions())
            LocalizeAction(action);
        const QString title = Localized(menu->title());
        if (!title.isNull()) menu->setTitle(title);
        return;
    }
    if (auto *action = qobject_cast<QAction *>(object)) {
        LocalizeAction(action);
        return;
    }
    // Titles: buttons, group boxes, top-level windows.
    if (auto *button = qobject_cast<QAbstractButton *>(object)) {
        const QString text = Localized(button->text());
        if (!text.isNull()) button->setText(text);
    } else if (auto *group = qobject_cast<QGroupBox *>(object)) {
        const QString text = Localized(group->title());
        if (!text.isNull()) group->setTitle(text);
    } else if (auto *window = qobject_cast<QWidget *>(object); window && window->isWindow()) {
        const QString text = Localized(window->windowTitle());
        if (!text.isNull()) window->setWindowTitle(text);
    }
    // String values: labels and fields.
    if (auto *label = qobject_cast<QLabel *>(object)) {
        const QString text = Localized(label->text());
        if (!text.isNull()) label->setText(text);
    } else if (auto *field = qobject_cast<QLineEdit *>(object)) {
        const QString text = Localized(field->text());
        if (!text.isNull()) field->setText(text);
    }
}
