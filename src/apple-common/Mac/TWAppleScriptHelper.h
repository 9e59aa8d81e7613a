// TWAppleScriptHelper: calls the handlers of a script resource. A script is a
// small JSON document that says, per handler, which D-Bus method of the
// script's target (a bus name, set by the caller) carries it:
//
//   {"path": "/org/example/Object",
//    "handlers": {
//      "Play": {"interface": "org.example.Player", "member": "Play"},
//      "GetState": {"interface": "org.freedesktop.DBus.Properties", "member": "Get",
//                   "arguments": ["org.example.Player", "State"]},
//      "GetTitle": {"interface": "...", "member": "Get", "arguments": [...], "select": "xesam:title"}}}
//
// Handler names are matched without regard to case. The call's parameters
// follow the handler's fixed arguments; the answer is the reply's first value
// (a variant unwrapped; with "select", that entry of the map it holds). Calls
// are synchronous, bounded by a timeout, and made on the main thread.
#pragma once

#include <QDBusMessage>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>

// A compiled script: its handler table.
class TWAppleScript {
  public:
    // The script in the resource file (":/scripts/<name>.scpt" for the
    // application's own); compile() reads it.
    explicit TWAppleScript(const QString &path) : path_(path) {}
    // Reads and checks the script; false (and no handlers) when the file is
    // missing or malformed.
    bool compile();
    bool isCompiled() const { return compiled_; }

    struct Handler {
        QString interface, member;
        QVariantList arguments;
        QString select;
    };
    // The handler of that name (any case), or nullptr.
    const Handler *handlerNamed(const QString &name) const;
    const QString &objectPath() const { return objectPath_; }

  private:
    QString path_, objectPath_;
    bool compiled_ = false;
    QMap<QString, Handler> handlers_; // by lower-case name
};

class TWAppleScriptHelper {
  public:
    // Loads and compiles the application's script resource of that name
    // (":/scripts/<name>.scpt"); logs "Did Compile Script: 1" or "0". A
    // missing resource leaves script() null.
    explicit TWAppleScriptHelper(const QString &scriptName);
    TWAppleScriptHelper() = default;

    TWAppleScript *script() const { return script_.get(); }
    void setScript(std::unique_ptr<TWAppleScript> script) { script_ = std::move(script); }
    // The bus name the handlers are sent to.
    const QString &target() const { return target_; }
    void setTarget(const QString &busName) { target_ = busName; }
    // How long a call may take (2 s unless set).
    int timeoutMilliseconds() const { return timeout_; }
    void setTimeoutMilliseconds(int milliseconds) { timeout_ = milliseconds; }

    // The parameter list of plain arguments: a boolean stays a boolean, any
    // other number becomes a 32-bit integer, text stays text, D-Bus values
    // (variant, object path, signature, byte array) go in unchanged; anything
    // else is left out.
    static QVariantList argumentListFromArgs(const QVariantList &args);

    // Calls the handler with the plain arguments; an invalid answer on failure.
    QVariant callHandler(const QString &name, const QVariantList &args) const;
    // Calls the handler with a prepared parameter list.
    QVariant callScript(const QString &name, const QVariantList &parameters) const;
    // Sends the call and returns at once; `done` runs on the context's thread
    // with the answer (invalid on failure or after the timeout), unless the
    // context is gone by then. False, and no call, when it cannot be made.
    bool callHandlerAsync(const QString &name, const QVariantList &args, QObject *context,
                          std::function<void(const QVariant &answer)> done) const;

  private:
    const TWAppleScript::Handler *PrepareCall(const QString &name, const QVariantList &parameters,
                                              QDBusMessage *call) const;
    static QVariant TakeReply(const QString &name, const QVariantList &parameters,
                              const TWAppleScript::Handler &handler, const QDBusMessage &reply);

    std::unique_ptr<TWAppleScript> script_;
    QString target_;
    int timeout_ = 2000;
};

// Answers as plain Qt values: a variant unwrapped; a dictionary (a{sv}) and
// a list however the bus delivered them (empty when the answer is neither).
QVariant TWDescriptorUnwrap(const QVariant &value);
QVariantMap TWDescriptorToMap(const QVariant &value);
QVariantList TWDescriptorToList(const QVariant &value);

// The string items of a list answer, in order (items that are not text are
// left out), and the same sorted without regard to case.
QStringList TWDescriptorListOfStringsToArray(const QVariant &list);
QStringList TWDescriptorListOfStringsToSortedArray(const QVariant &list);
