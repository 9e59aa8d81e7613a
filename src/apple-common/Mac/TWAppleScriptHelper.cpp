#include "apple-common/Mac/TWAppleScriptHelper.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusSignature>
#include <QDBusVariant>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {
// Scripts are small; anything larger is not one of ours.
constexpr qint64 kMaxScriptBytes = 256 * 1024;

QVariant Unwrap(QVariant value)
{
    while (value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}

// A number as a 32-bit integer: truncated, and held to the range.
qint32 ToInt32(double value)
{
    if (std::isnan(value)) return 0;
    return qint32(std::clamp(std::trunc(value), double(INT32_MIN), double(INT32_MAX)));
}

// A map answer (a{sv}) as a QVariantMap, whether Qt demarshalled it or not.
QVariantMap AsMap(const QVariant &value)
{
    if (value.userType() == qMetaTypeId<QDBusArgument>()) {
        QVariantMap map;
        const QDBusArgument argument = value.value<QDBusArgument>();
        if (argument.currentType() == QDBusArgument::MapType) argument >> map;
        return map;
    }
    return value.toMap();
}

// A list answer (as) as a QVariantList of its items.
QVariantList AsList(const QVariant &value)
{
    if (value.userType() == qMetaTypeId<QDBusArgument>()) {
        QVariantList list;
        const QDBusArgument argument = value.value<QDBusArgument>();
        if (argument.currentType() == QDBusArgument::ArrayType) {
            argument.beginArray();
            while (!argument.atEnd())
                list.append(Unwrap(argument.asVariant()));
            argument.endArray();
        }
        return list;
    }
    if (value.userType() == QMetaType::QStringList) {
        QVariantList list;
        for (const QString &s : value.toStringList())
            list.append(s);
        return list;
    }
    return value.toList();
}
} // namespace

bool TWAppleScript::compile()
{
    compiled_ = false;
    handlers_.clear();
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxScriptBytes) return false;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.read(kMaxScriptBytes), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
    const QJsonObject root = document.object();
    objectPath_ = root.value(QLatin1String("path")).toString();
    if (!objectPath_.startsWith(QLatin1Char('/'))) return false;
    const QJsonObject handlers = root.value(QLatin1String("handlers")).toObject();
    for (auto it = handlers.constBegin(); it != handlers.constEnd(); ++it) {
        const QJsonObject entry = it.value().toObject();
        Handler handler;
        handler.interface = entry.value(QLatin1String("interface")).toString();
        handler.member = entry.value(QLatin1String("member")).toString();
        handler.select = entry.value(QLatin1String("select")).toString();
        handler.arguments = entry.value(QLatin1String("arguments")).toArray().toVariantList();
        if (handler.interface.isEmpty() || handler.member.isEmpty()) return false;
        handlers_.insert(it.key().toLower(), handler);
    }
    compiled_ = true;
    return true;
}

const TWAppleScript::Handler *TWAppleScript::handlerNamed(const QString &name) const
{
    auto it = handlers_.constFind(name.toLower());
    return it == handlers_.constEnd() ? nullptr : &it.value();
}

TWAppleScriptHelper::TWAppleScriptHelper(const QString &scriptName)
{
    const QString path = QStringLiteral(":/scripts/%1.scpt").arg(scriptName);
    if (!QFile::exists(path)) return;
    script_ = std::make_unique<TWAppleScript>(path);
    qInfo("Did Compile Script: %i", script_->compile() ? 1 : 0);
}

QVariantList TWAppleScriptHelper::argumentListFromArgs(const QVariantList &args)
{
    QVariantList list;
    for (const QVariant &arg : args) {
        const int type = arg.userType();
        if (type == QMetaType::Bool)
            list.append(arg.toBool());
        else if (type == QMetaType::Double || type == QMetaType::Float)
            list.append(ToInt32(arg.toDouble()));
        else if (type == QMetaType::Int || type == QMetaType::UInt || type == QMetaType::LongLong ||
                 type == QMetaType::ULongLong || type == QMetaType::Short || type == QMetaType::UShort ||
                 type == QMetaType::Long || type == QMetaType::ULong || type == QMetaType::Char ||
                 type == QMetaType::SChar || type == QMetaType::UChar)
            list.append(ToInt32(double(arg.toLongLong())));
        else if (type == QMetaType::QString)
            list.append(arg.toString());
        else if (type == qMetaTypeId<QDBusVariant>() || type == qMetaTypeId<QDBusObjectPath>() ||
                 type == qMetaTypeId<QDBusSignature>() || type == QMetaType::QByteArray)
            list.append(arg);
    }
    return list;
}

QVariant TWAppleScriptHelper::callHandler(const QString &name, const QVariantList &args) const
{
    return callScript(name, argumentListFromArgs(args));
}

const TWAppleScript::Handler *TWAppleScriptHelper::PrepareCall(const QString &name,
                                                               const QVariantList &parameters,
                                                               QDBusMessage *call) const
{
    if (!script_ || !script_->isCompiled()) return nullptr;
    if (target_.isEmpty()) {
        qWarning("Failed to create target address descriptor.");
        return nullptr;
    }
    const TWAppleScript::Handler *handler = script_->handlerNamed(name);
    if (!handler) {
        qWarning("Failed to create handler name descriptor.");
        return nullptr;
    }
    *call =
        QDBusMessage::createMethodCall(target_, script_->objectPath(), handler->interface, handler->member);
    if (call->type() != QDBusMessage::MethodCallMessage) {
        qWarning("Failed to create subroutine descriptor.");
        return nullptr;
    }
    QVariantList arguments;
    for (const QVariant &fixed : handler->arguments)
        arguments.append(fixed.toString());
    arguments.append(parameters);
    call->setArguments(arguments);
    return handler;
}

QVariant TWAppleScriptHelper::TakeReply(const QString &name, const QVariantList &parameters,
                                        const TWAppleScript::Handler &handler, const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage) {
        QStringList texts;
        for (const QVariant &p : parameters)
            texts.append(p.toString());
        qWarning("%s", qPrintable(QStringLiteral("Error %1 occured the %2(%3) call: %4")
                                      .arg(reply.errorName(), name, texts.join(QLatin1String(", ")),
                                           reply.errorMessage())));
        return QVariant();
    }
    if (reply.arguments().isEmpty()) return QVariant();
    QVariant answer = Unwrap(reply.arguments().constFirst());
    if (handler.select.isEmpty()) return answer;
    QVariant selected = Unwrap(AsMap(answer).value(handler.select));
    if (selected.userType() == qMetaTypeId<QDBusArgument>()) selected = AsList(selected);
    return selected;
}

QVariant TWAppleScriptHelper::callScript(const QString &name, const QVariantList &parameters) const
{
    QDBusMessage call;
    const TWAppleScript::Handler *handler = PrepareCall(name, parameters, &call);
    if (!handler) return QVariant();
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, timeout_);
    return TakeReply(name, parameters, *handler, reply);
}

bool TWAppleScriptHelper::callHandlerAsync(const QString &name, const QVariantList &args, QObject *context,
                                           std::function<void(const QVariant &answer)> done) const
{
    const QVariantList parameters = argumentListFromArgs(args);
    QDBusMessage call;
    const TWAppleScript::Handler *handler = PrepareCall(name, parameters, &call);
    if (!handler) return false;
    // The handler is copied: the script may be replaced before the answer.
    const TWAppleScript::Handler copy = *handler;
    const QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call, timeout_);
    auto *watcher = new QDBusPendingCallWatcher(pending, context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [name, parameters, copy, done = std::move(done)](QDBusPendingCallWatcher *finished) {
                         finished->deleteLater();
                         const QVariant answer = TakeReply(name, parameters, copy, finished->reply());
                         if (done) done(answer);
                     });
    return true;
}

QVariant TWDescriptorUnwrap(const QVariant &value)
{
    return Unwrap(value);
}
QVariantMap TWDescriptorToMap(const QVariant &value)
{
    return AsMap(Unwrap(value));
}
QVariantList TWDescriptorToList(const QVariant &value)
{
    return AsList(Unwrap(value));
}

QStringList TWDescriptorListOfStringsToArray(const QVariant &list)
{
    QStringList strings;
    for (const QVariant &item : AsList(Unwrap(list)))
        if (item.userType() == QMetaType::QString) strings.append(item.toString());
    return strings;
}

QStringList TWDescriptorListOfStringsToSortedArray(const QVariant &list)
{
    QStringList strings = TWDescriptorListOfStringsToArray(list);
    strings.sort(Qt::CaseInsensitive);
    return strings;
}
