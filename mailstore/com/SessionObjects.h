#pragma once

// What the module's objects share: the session's state, a message's state while objects work on
// it, the errors a COM caller sees, and the functions that make each kind of object. Internal to
// mailstore/com/.

#include "mailstore/com/MailClient.h"
#include "mailstore/com/StoreHandle.h"
#include "mailstore/core/ProfileStores.h"
#include "mailstore/dav/DavRunner.h"
#include "messaging/Messaging.h"

#include <memory>
#include <vector>

namespace mailstore {

class MailKeys;

inline constexpr HRESULT MAPI_E_NOT_FOUND = hresult(0x8004010F);
inline constexpr HRESULT MAPI_E_LOGON_FAILED = hresult(0x80040111);
inline constexpr HRESULT MAPI_E_INVALID_PARAMETER = hresult(0x80070057);
inline constexpr HRESULT MAPI_E_NO_ACCESS = hresult(0x80070005);

// Throws ComError MAPI_E_NOT_FOUND with `what`.
[[noreturn]] void notFound(const QString &what);

// Runs `f`; a store failure becomes the error a COM caller sees (E_FAIL with its message).
template<class F> auto guarded(F &&f) -> decltype(f())
{
    try {
        return f();
    } catch (const StoreError &e) {
        throw ComError(E_FAIL, e.message());
    }
}

// The index from 0 of a position from 1 in a collection of `count`; throws DISP_E_BADINDEX
// naming `what` for a position outside it.
[[nodiscard]] int positionArgument(int position, int count, const char *what);

// The text of an optional argument; empty when it was left out.
[[nodiscard]] QString optionalText(const Variant &v);

// What every object of a session may reach: the profile and the open stores.
struct SessionState {
    ProfileStores profileStores;
    // One per store of `profileStores`, in the profile's order.
    std::vector<std::shared_ptr<StoreHandle>> stores;
    bool loggedOn = false;
    // What the session's writes are doing, journaled with each change of its stores.
    QString changeOrigin;
    // The transport runs in this process while the session is logged on, and the mail-client
    // object is registered for as long.
    std::unique_ptr<TransportRunner> transport;
    std::unique_ptr<MailClientRegistration> mailClient;
    // The calendar and address-book service, while logged on, when the profile runs it.
    std::unique_ptr<dav::DavRunner> dav;
    // The profile's keys, for the session's thread (the transport has its own).
    std::unique_ptr<MailKeys> keys;

    [[nodiscard]] const Profile &profile() const { return profileStores.profile(); }
    // The handle of one of the profile's stores; null for another store.
    [[nodiscard]] std::shared_ptr<StoreHandle> handleOf(const Store *store) const;
    // The handle of the profile's default store; throws MAPI_E_LOGON_FAILED when none is open.
    [[nodiscard]] std::shared_ptr<StoreHandle> defaultStore() const;
};
using SessionPtr = std::shared_ptr<SessionState>;

// The content of one message while objects work on it: the saved state plus unsaved changes.
// Shared by the message and its attachment and recipient collections.
struct MessageState {
    SessionPtr session;
    std::shared_ptr<StoreHandle> store; // null for a stand-alone message over a file
    QString file;                       // stand-alone: the file it came from
    MessageData data;
    // The content came from a message file (Import) since the last save: the next save keeps
    // the file's version (change key and list) instead of making a change of its own.
    Version version = Version::New;
};
using MessagePtr = std::shared_ptr<MessageState>;

// Stores and folders.
[[nodiscard]] ComPtr<IRDOStores> makeStores(const SessionPtr &session);
[[nodiscard]] ComPtr<IRDOStore> makeStore(const SessionPtr &session,
                                          const std::shared_ptr<StoreHandle> &store);
// Throws ComError for a folder the store does not have.
[[nodiscard]] ComPtr<IRDOFolder>
makeFolder(const SessionPtr &session, const std::shared_ptr<StoreHandle> &store, qint64 folderId);

// Items and mail.
[[nodiscard]] ComPtr<IRDOItems>
makeItems(const SessionPtr &session, const std::shared_ptr<StoreHandle> &store, qint64 folderId);
[[nodiscard]] ComPtr<IRDOMail> makeMail(MessagePtr state);

// Attachments, recipients and address entries.
[[nodiscard]] ComPtr<IRDOAttachments> makeAttachments(MessagePtr message);
[[nodiscard]] ComPtr<IRDORecipients> makeRecipients(MessagePtr message);
[[nodiscard]] ComPtr<IRDOAddressEntry> makeAddressEntry(QString name, QString address);

} // namespace mailstore
