/*
 * Finds the messaging library, loads it with dlopen and gets a session object from it through its
 * COM class factory. LoadMessagingSession throws MessagingLoadError naming the file and the step
 * that failed. On success it installs a folder picker hook, so the library's folder dialog is
 * answered through Dialogs. SetFolderPickerHook only reaches a library that is already loaded, so
 * it has effect after LoadMessagingSession has opened the file. IsObjectActive asks the COM
 * runtime whether an object is running under a ProgID.
 */
#include "messaging/Loader.h"

#include "platform/Seams.h"
#include "platform/com/Runtime.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <dlfcn.h>

QString MessagingLibraryFile()
{
    const QString relative = QStringLiteral("/Drumel/drure64.dll");
    // The lib directory next to the executable's directory is preferred. Otherwise the per-user
    // data location is returned whether or not the file is there, and LoadMessagingSession reports
    // it as missing.
    const QString common =
        QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../lib"));
    if (QFileInfo::exists(common + relative))
        return common + relative;
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + relative;
}

ComPtr<IRDOSession> LoadMessagingSession(const QString &file)
{
    auto fail = [&file](const QString &cause) {
        return MessagingLoadError(
            QStringLiteral("The messaging library %1 cannot be used: %2").arg(file, cause));
    };
    if (!QFileInfo::exists(file))
        throw fail(QStringLiteral("the file does not exist"));
    // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here rather than
    // during a later call.
    void *module = ::dlopen(QFile::encodeName(file).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
        throw fail(QString::fromLocal8Bit(::dlerror()));
    auto entry = reinterpret_cast<DllGetClassObjectFunction>(::dlsym(module, "DllGetClassObject"));
    if (!entry)
        throw fail(QStringLiteral("it does not export DllGetClassObject"));

    ComPtr<IClassFactory> factory;
    HRESULT hr = entry(CLSID_RDOSession, IClassFactory::IID_, factory.putVoid());
    if (FAILED(hr) || !factory)
        throw fail(QStringLiteral("it offers no class factory for %1 (%2)")
                       .arg(GuidToString(CLSID_RDOSession), HResultToString(hr)));
    ComPtr<IRDOSession> session;
    hr = factory->CreateInstance(nullptr, IRDOSession::IID_, session.putVoid());
    if (FAILED(hr) || !session)
        throw fail(
            QStringLiteral("its class factory made no session (%1)").arg(HResultToString(hr)));
    // The library's folder picker answers from Dialogs like every other dialog of the program.
    (void)SetFolderPickerHook(file, [](QDialog &dialog) {
        const std::optional<DialogAnswer> answer =
            Dialogs::answer(DialogKind::FolderPicker, dialog.windowTitle());
        if (!answer)
            return; // the person picks
        // ok follows each step. A declined answer rejects the dialog at once, and a refused
        // selectPath skips createFolder and rejects it.
        bool ok = answer->accepted;
        if (ok)
            QMetaObject::invokeMethod(&dialog, "selectPath", Q_RETURN_ARG(bool, ok),
                                      Q_ARG(QString, answer->text));
        if (ok && !answer->newFolder.isEmpty())
            QMetaObject::invokeMethod(&dialog, "createFolder", Q_RETURN_ARG(bool, ok),
                                      Q_ARG(QString, answer->newFolder));
        if (ok)
            dialog.accept();
        else
            dialog.reject();
    });
    return session;
}

bool IsObjectActive(const QString &progId)
{
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(progId, &clsid)))
        return false;
    ComPtr<IUnknown> active;
    return SUCCEEDED(GetActiveObject(clsid, active.put())) && active;
}

bool SetFolderPickerHook(const QString &file, std::function<void(QDialog &)> hook)
{
    // The library keeps a pointer to the hook it is given, so the hook lives here.
    static std::function<void(QDialog &)> installed;
    void *module =
        ::dlopen(QFile::encodeName(file).constData(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (!module)
        return false;
    using SetHook = void (*)(const std::function<void(QDialog &)> *);
    auto set = reinterpret_cast<SetHook>(::dlsym(module, "MailStoreSetFolderPickerHook"));
    if (set) {
        installed = std::move(hook);
        set(installed ? &installed : nullptr);
    }
    ::dlclose(module);
    return set != nullptr;
}
