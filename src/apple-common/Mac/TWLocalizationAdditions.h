// Localizes a whole tree of widgets, menus and actions in place: every title
// and text is looked up with the current text as the key (the application's
// "Localizable" context of QCoreApplication::translate); a text without a
// translation stays as it is. Image labels and scroll areas are left alone,
// with everything inside them.
#pragma once

class QObject;

void recursiveLocalization(QObject *object);
