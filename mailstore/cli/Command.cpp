/*
 * The mailstore command-line tool. runMailstoreCommand finds the command name among the words,
 * looks up its CommandSpec in the table that commands() returns, parses the remaining words with
 * parseArguments and calls the spec's run function with a Context. Each run function opens a
 * Session (the profile and every store in it) or loads the profile alone, does its work and prints
 * tab-separated rows through writeRow. A UsageError exits with 2 and the synopsis; any other
 * Exception or std::exception exits with 1 and its message on err; a command that returns normally
 * exits with 0.
 */
#include "mailstore/cli/Command.h"

#include "mailstore/core/MessageFile.h"
#include "mailstore/core/ProfileStores.h"
#include "mailstore/crypto/VerifiedKey.h"
#include "mailstore/dav/DavService.h"
#include "mailstore/dav/DesktopSources.h"
#include "mailstore/transport/MailKeys.h"
#include "mailstore/transport/OnlineAccounts.h"
#include "mailstore/transport/SendReceive.h"
#include "mailstore/vdir/ItemText.h"
#include "mailstore/vdir/MoveToVdir.h"
#include "mailstore/vdir/VdirLayout.h"
#include "mailstore/vdir/VdirStore.h"
#include "messaging/Codes.h"
#include "platform/AtomicFile.h"
#include "platform/NoFollow.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTextStream>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace mailstore {

namespace {

// A malformed command line: exit status 2, with the command's synopsis.
class UsageError : public Exception {
public:
    using Exception::Exception;
};

// A command that cannot be carried out (besides the store's own StoreError): exit status 1.
class CommandError : public Exception {
public:
    using Exception::Exception;
};

// These values are the process exit statuses that runMailstoreCommand returns.
enum ExitStatus { Done = 0, Failed = 1, Usage = 2 };

// Item types a folder may default to: mail 0, appointment 1, contact 2, task 3, journal 4,
// note 5, post 6.
constexpr int LastItemType = 6;

// The backslash is escaped as well, so every escape stays unambiguous: a field holding a real tab
// prints as backslash and t, while a literal backslash followed by t prints as three characters.
// Other control characters pass unchanged.
QString escaped(QStringView text)
{
    QString result;
    result.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'\\':
            result += QLatin1String("\\\\");
            break;
        case u'\t':
            result += QLatin1String("\\t");
            break;
        case u'\n':
            result += QLatin1String("\\n");
            break;
        case u'\r':
            result += QLatin1String("\\r");
            break;
        default:
            result += c;
        }
    }
    return result;
}

// Every line the command prints goes through here, so no field can break the line structure.
void writeRow(QTextStream &out, const QStringList &fields)
{
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i > 0)
            out << '\t';
        out << escaped(fields.at(i));
    }
    out << '\n';
}

// No escaping happens inside the quotes; a quote in the text shows as it is.
QString quoted(const QString &text)
{
    return u'"' + text + u'"';
}

// ---------------------------------------------------------------------------------------------
// Command lines

enum class Arity { Flag, Single, Repeated };

struct OptionSpec {
    const char *name; // without the leading dashes
    Arity arity;
    const char *valueName; // as the synopsis names the value; unused for a flag
};

struct Context;

// One entry of the command table. The run function receives a Context whose args parseArguments
// has already checked against positionals, options and required.
struct CommandSpec {
    const char *name;
    const char *synopsis; // what follows "mailstore [--profile DIR] "
    std::vector<const char *> positionals;
    std::vector<OptionSpec> options;
    std::vector<const char *> required; // options that must be given
    void (*run)(Context &);
    // How many of the last positionals may be left out.
    std::size_t optionalPositionals = 0;

    // A command's own option is searched first, so it wins over a common option of the same name.
    [[nodiscard]] const OptionSpec *option(const QString &optionName) const
    {
        for (const OptionSpec &o : options)
            if (optionName == QLatin1String(o.name))
                return &o;
        for (const OptionSpec &o : commonOptions())
            if (optionName == QLatin1String(o.name))
                return &o;
        return nullptr;
    }

    // Options every command takes, before or after the command name.
    static const std::vector<OptionSpec> &commonOptions()
    {
        // Because option() searches these too, --profile and --help are also accepted after the
        // command name.
        static const std::vector<OptionSpec> common{{"profile", Arity::Single, "DIR"},
                                                    {"help", Arity::Flag, nullptr}};
        return common;
    }
};

struct Arguments {
    QStringList positionals;
    // Single options hold one value and repeated ones hold every value in the order given; a flag
    // is marked by its key alone.
    QMap<QString, QStringList> options; // a flag that is given holds no values

    [[nodiscard]] bool has(const char *name) const { return options.contains(QLatin1String(name)); }
    // The value of a single-valued option; empty when it is not given.
    [[nodiscard]] QString value(const char *name) const
    {
        const QStringList v = options.value(QLatin1String(name));
        return v.isEmpty() ? QString() : v.first();
    }
    [[nodiscard]] QStringList values(const char *name) const
    {
        return options.value(QLatin1String(name));
    }
};

// Reads the words after the command name (and the common options before it). Throws
// UsageError naming the first word that does not fit `spec`.
Arguments parseArguments(const CommandSpec &spec, const QStringList &words)
{
    Arguments a;
    bool optionsEnded = false;
    for (qsizetype i = 0; i < words.size(); ++i) {
        const QString &word = words.at(i);
        // A lone "-" and any word that does not start with "-" are positionals. After "--" every
        // word is, so "-- --x" gives the positional "--x".
        if (optionsEnded || word == u"-" || !word.startsWith(u'-')) {
            a.positionals.append(word);
            continue;
        }
        if (word == u"--") {
            optionsEnded = true;
            continue;
        }
        // Single-dash options are refused; only the forms "--name VALUE" and "--name=VALUE" exist.
        if (!word.startsWith(u"--"))
            throw UsageError(QStringLiteral("unknown option %1").arg(word));
        QString name = word.mid(2);
        std::optional<QString> attached;
        // The split is at the first "=": "--set=a=b" gives the name "set" and the value "a=b". An
        // empty value after "=" is kept as it is.
        if (const qsizetype eq = name.indexOf(u'='); eq >= 0) {
            attached = name.mid(eq + 1);
            name.truncate(eq);
        }
        const OptionSpec *o = spec.option(name);
        if (!o)
            throw UsageError(QStringLiteral("unknown option --%1").arg(name));
        // Flags and single options may be given once; repeated options collect every value.
        if (o->arity != Arity::Repeated && a.options.contains(name))
            throw UsageError(QStringLiteral("--%1 is given twice").arg(name));
        if (o->arity == Arity::Flag) {
            if (attached)
                throw UsageError(QStringLiteral("--%1 takes no value").arg(name));
            a.options.insert(name, {});
            continue;
        }
        // A value taken from the next word may itself start with "-", so "--body -x" sets the body
        // to "-x".
        if (!attached && i + 1 >= words.size())
            throw UsageError(
                QStringLiteral("--%1 needs a value (%2)").arg(name, QLatin1String(o->valueName)));
        a.options[name].append(attached ? *attached : words.at(++i));
    }
    // With --help nothing else is checked, so the synopsis prints even for an incomplete line.
    if (a.has("help"))
        return a;
    // The count may fall short by at most optionalPositionals. "keys" allows all three to be
    // missing. For a command with one required positional and none given, the message names
    // positionals.at(0).
    if (a.positionals.size() < qsizetype(spec.positionals.size() - spec.optionalPositionals))
        throw UsageError(
            QStringLiteral("missing %1")
                .arg(QLatin1String(spec.positionals.at(size_t(a.positionals.size())))));
    // The message quotes the first word beyond what the spec names.
    if (a.positionals.size() > qsizetype(spec.positionals.size()))
        throw UsageError(QStringLiteral("unexpected argument %1")
                             .arg(quoted(a.positionals.at(qsizetype(spec.positionals.size())))));
    // Every required option is in the command's own list, so option() finds it and valueName is
    // set.
    for (const char *name : spec.required)
        if (!a.has(name))
            throw UsageError(QStringLiteral("missing --%1 %2")
                                 .arg(QLatin1String(name),
                                      QLatin1String(spec.option(QLatin1String(name))->valueName)));
    return a;
}

template<typename Number>
Number parseNumber(const Arguments &a, const char *name, Number minimum, Number maximum,
                   const char *what)
{
    bool ok = false;
    // An option that is not given yields an empty value, which fails to parse, so callers test
    // has() first for optional numbers. "60s" fails too, and so does 0 when the minimum is 1.
    const qlonglong n = a.value(name).toLongLong(&ok);
    if (!ok || n < minimum || n > maximum)
        throw UsageError(QStringLiteral("--%1 needs %2: %3")
                             .arg(QLatin1String(name), QLatin1String(what), quoted(a.value(name))));
    // The cast cannot overflow Number, because n was checked against Number's own bounds.
    return Number(n);
}

// The --set NAME=VALUE options in order. An empty VALUE means "no such property".
QList<std::pair<QString, QString>> parseSettings(const Arguments &a)
{
    QList<std::pair<QString, QString>> settings;
    for (const QString &s : a.values("set")) {
        const qsizetype eq = s.indexOf(u'=');
        // eq is -1 without "=" and 0 for "=VALUE", and both are refused. "Subject=" passes with an
        // empty value, which applySettings treats as removal.
        if (eq <= 0)
            throw UsageError(
                QStringLiteral("--set needs NAME=VALUE with a name: %1").arg(quoted(s)));
        settings.append({s.left(eq), s.mid(eq + 1)});
    }
    return settings;
}

void applySettings(const QList<std::pair<QString, QString>> &settings, MessageData &m)
{
    for (const auto &[name, value] : settings) {
        // Settings are applied in order. A refusal part way through leaves m half changed, but the
        // exception ends the command before anything is saved.
        if (isTransportProperty(name))
            throw UsageError(
                QStringLiteral("Only the transport sets the property %1").arg(quoted(name)));
        if (value.isEmpty())
            m.properties.remove(name);
        else
            m.properties.insert(name, value);
    }
}

QList<Attachment> readAttachments(const QStringList &paths)
{
    QList<Attachment> attachments;
    for (const QString &path : paths) {
        QFile file(path);
        // Each file is read whole into memory, and the attachment takes the file's name without
        // its directory.
        if (!file.open(QIODevice::ReadOnly))
            throw CommandError(
                QStringLiteral("cannot read the file %1: %2").arg(path, file.errorString()));
        const QByteArray data = file.readAll();
        // readAll gives what it got even after a failed read, so the error is checked separately.
        if (file.error() != QFileDevice::NoError)
            throw CommandError(
                QStringLiteral("cannot read the file %1: %2").arg(path, file.errorString()));
        const QString name = QFileInfo(path).fileName();
        attachments.append({name, name, data});
    }
    return attachments;
}

// ---------------------------------------------------------------------------------------------
// The profile and its stores, as one command sees them

struct FolderRef {
    // The store pointer is borrowed from the Session's shared pointers and is valid only while
    // that Session lives.
    Store *store;
    FolderData folder;
};

struct MessageRef {
    Store *store;
    qint64 number;
};

enum class StoreRoot { Refused, Allowed };

// One command's view of the profile. The constructor opens every store through
// ProfileStores::open, passing vdir::VdirStore::open to it, and the lookups below resolve paths
// and entry ids against those open stores.
class Session {
public:
    // Loads the profile and opens every store in it. Throws StoreError when there is no profile
    // or a store cannot be opened.
    explicit Session(const QString &directory)
        : m_stores(ProfileStores::open(directory, &vdir::VdirStore::open))
    {
    }

    [[nodiscard]] const Profile &profile() const { return m_stores.profile(); }
    [[nodiscard]] const std::vector<std::shared_ptr<Store>> &stores() const
    {
        return m_stores.stores();
    }
    // A loaded profile always has one.
    [[nodiscard]] Store &defaultStore() const { return *m_stores.defaultStore(); }
    [[nodiscard]] const ProfileStores &profileStores() const { return m_stores; }

    // The folder at "store display name/folder/…" (names compared without regard to case; the
    // first store of that name that has the folder wins). The bare store name means its root
    // only when `root` allows it.
    [[nodiscard]] std::optional<FolderRef> findFolder(const QString &path, StoreRoot root) const
    {
        // "Personal Folders/Projects/Old" gives the store name "Personal Folders" and the folder
        // names "Projects" and "Old". A store name alone leaves the names empty, and a store whose
        // name contains "/" cannot be reached.
        QStringList names = path.split(u'/');
        const QString storeName = names.takeFirst();
        if (names.isEmpty() && root == StoreRoot::Refused)
            return std::nullopt;
        // Several stores may share a display name; when the first one lacks the folder, the search
        // goes on to the next.
        for (const auto &store : stores()) {
            if (store->displayName().compare(storeName, Qt::CaseInsensitive) != 0)
                continue;
            if (const auto folder = store->folderByPath(names))
                return FolderRef{store.get(), *folder};
        }
        return std::nullopt;
    }

    // As findFolder, below a store's root; throws CommandError for an unknown path.
    [[nodiscard]] FolderRef folder(const QString &path) const
    {
        if (auto f = findFolder(path, StoreRoot::Refused))
            return *f;
        throw CommandError(QStringLiteral("unknown folder path %1").arg(quoted(path)));
    }

    // The message with that entry id in one of the profile's stores; throws CommandError for
    // anything else (an id of another kind, of no store here, of a message that is gone).
    [[nodiscard]] MessageRef message(const QString &entryId) const
    {
        // Only an entry id of kind Message that is found counts; every other outcome gives the
        // same error.
        const ProfileStores::Lookup found = m_stores.find(entryId, EntryKind::Message);
        if (found.outcome != ProfileStores::Lookup::Outcome::Found)
            throw CommandError(QStringLiteral("unknown entry id %1").arg(entryId));
        return {found.store.get(), found.id->number};
    }

    // A default folder of the default store; throws CommandError when it has none.
    [[nodiscard]] FolderData defaultFolder(DefaultFolder code, const char *name) const
    {
        if (auto f = defaultStore().defaultFolder(code))
            return *f;
        throw CommandError(QStringLiteral("the store %1 has no %2 folder")
                               .arg(quoted(defaultStore().displayName()), QLatin1String(name)));
    }

private:
    ProfileStores m_stores;
};

// Everything a run function receives. Each call to session() opens the profile and its stores
// anew, so run functions call it once and keep the result.
struct Context {
    const CommandSpec &spec;
    Arguments args;
    QString profileDirectory;
    QTextStream &out;
    QTextStream &err; // progress lines

    [[nodiscard]] Session session() const { return Session(profileDirectory); }
};

void writeFolder(QTextStream &out, Store &store, const FolderData &f)
{
    // The row is the folder's entry id, its default item type as a number, and its path.
    writeRow(out, {store.folderEntryId(f.id), QString::number(f.defaultItemType),
                   store.folderPath(f.id)});
}

enum class Transfer { Move, Copy };

// Moves or copies the message into the folder, also into another store of the profile (there a
// move is a copy followed by a hard delete of the original). Returns the message's number in the
// folder's store.
qint64 transfer(const MessageRef &from, const FolderRef &to, Transfer kind)
{
    // Within one store the store moves or copies the message itself.
    if (from.store == to.store) {
        return kind == Transfer::Move ? from.store->move(from.number, to.folder.id)
                                      : from.store->copy(from.number, to.folder.id);
    }
    MessageData m = from.store->message(from.number);
    // With the id reset to 0, save stores the message as a new one in the target store and fills
    // in m.id, which is then returned.
    m.id = 0;
    m.folderId = to.folder.id;
    to.store->save(m);
    // The original is removed only after the copy is saved, so a failure between the two leaves
    // the message in both stores rather than in neither.
    if (kind == Transfer::Move)
        from.store->remove(from.number, dfHardDelete);
    return m.id;
}

// ---------------------------------------------------------------------------------------------
// The commands

// The mail servers, user and login of a GNOME Online Accounts account; what it lacks for the
// program (no mail, no login) is an error of the account (exit status 1), not of the command line.
onlineaccounts::MailAccount onlineAccount(const Arguments &a, TransportSettings &transport)
{
    // The account supplies these, so giving them as well is a usage error.
    for (const char *name : {"imap", "user", "password-command", "oauth2-token-command"})
        if (a.has(name))
            throw UsageError(QStringLiteral("--%1 goes with --smtp, not with --online-account "
                                            "(GNOME Online Accounts gives it)")
                                 .arg(QLatin1String(name)));
    const onlineaccounts::MailAccount account =
        onlineaccounts::mailAccount(a.value("online-account"));
    transport = onlineaccounts::transportSettings(account);
    return account;
}

// Checks that the transport options fit together and builds the TransportSettings. It then
// validates and creates the profile, makes its key pair, and prints the profile's directory.
void runInit(Context &c)
{
    const Arguments &a = c.args;
    const bool postOffice = a.has("post-office");
    const bool smtp = a.has("smtp");
    const bool online = a.has("online-account");
    if (postOffice && smtp)
        throw UsageError(QStringLiteral("--post-office and --smtp exclude each other"));
    if (online && (postOffice || smtp))
        throw UsageError(QStringLiteral("--online-account excludes --post-office and --smtp"));
    if (!postOffice && !smtp && !online)
        throw UsageError(
            QStringLiteral("missing --post-office DIR or --smtp URL (or --online-account ID)"));
    // Each transport's own options are refused with the other transport before anything is
    // created.
    if (!postOffice && a.has("max-message-size"))
        throw UsageError(
            QStringLiteral("--max-message-size goes with --post-office, not with --smtp"));
    for (const char *name : {"imap", "user", "password-command", "oauth2-token-command",
                             "oauth2-mechanism", "imap-folder", "proxy", "max-per-minute"}) {
        if (postOffice && a.has(name))
            throw UsageError(QStringLiteral("--%1 goes with --smtp, not with --post-office")
                                 .arg(QLatin1String(name)));
    }
    // The login needs a password command or a token command (the setup window keeps the
    // password in the Secret Service instead).
    const bool tokenLogin = a.has("oauth2-token-command");
    // With --oauth2-token-command the password command is not required, but --imap and --user
    // still are.
    for (const char *name : {"imap", "user", "password-command"}) {
        if (tokenLogin && QLatin1String(name) == QLatin1String("password-command"))
            continue;
        if (smtp && !a.has(name))
            throw UsageError(
                QStringLiteral("missing --%1 %2 (it goes with --smtp)")
                    .arg(QLatin1String(name),
                         QLatin1String(c.spec.option(QLatin1String(name))->valueName)));
    }
    TransportSettings transport;
    QString address = a.value("address");
    QString name = a.value("name");
    if (postOffice) {
        transport.kind = TransportSettings::Kind::PostOffice;
        transport.postOffice = a.value("post-office");
        if (a.has("max-message-size"))
            transport.maxMessageSize =
                parseNumber<qint64>(a, "max-message-size", 1, std::numeric_limits<qint64>::max(),
                                    "a positive number of bytes");
    } else {
        if (online) {
            const onlineaccounts::MailAccount account = onlineAccount(a, transport);
            // The account's address and name fill only what --address and --name left empty.
            if (address.isEmpty())
                address = account.emailAddress;
            if (name.isEmpty())
                name = account.name;
        } else {
            transport.kind = TransportSettings::Kind::SmtpImap;
            transport.smtpUrl = a.value("smtp");
            transport.imapUrl = a.value("imap");
            transport.user = a.value("user");
            transport.passwordCommand = a.value("password-command");
            transport.oauth2TokenCommand = a.value("oauth2-token-command");
        }
        transport.oauth2Mechanism = a.value("oauth2-mechanism");
        // The IMAP folder is set only when given, so TransportSettings keeps its own value
        // otherwise.
        if (a.has("imap-folder"))
            transport.imapFolder = a.value("imap-folder");
        transport.proxy = a.value("proxy");
        if (a.has("max-per-minute"))
            transport.maxMessagesPerMinute =
                parseNumber(a, "max-per-minute", 1, 100000, "a number of messages");
    }
    if (address.isEmpty())
        throw UsageError(QStringLiteral("missing --address ADDR"));
    // The interval defaults to 60 seconds and may range from 1 second to one week (604800
    // seconds).
    const int interval = a.has("interval")
                             ? parseNumber(a, "interval", 1, 7 * 24 * 3600, "a number of seconds")
                             : 60;
    // A StoreError from validation is turned into a UsageError: exit status 2, with the synopsis.
    try {
        Profile::validate(address, transport, interval);
    } catch (const StoreError &e) {
        throw UsageError(e.message());
    }
    // Without --vdir the StoreMaker is left default-constructed.
    Profile::StoreMaker makeStore;
    if (a.has("vdir"))
        makeStore = vdir::VdirStore::profileStoreMaker(a.value("vdir"));
    const Profile p = Profile::create(c.profileDirectory, address, name, transport, interval,
                                      a.has("offline"), makeStore);
    (void)MailKeys(p); // the profile's key pair, made now
    writeRow(c.out, {p.directory});
}

// The mail accounts of GNOME Online Accounts that the program can use, one row each.
void runAccounts(Context &c)
{
    // Accounts whose mail is disabled are left out.
    for (const onlineaccounts::MailAccount &account : onlineaccounts::mailAccounts())
        if (!account.mailDisabled)
            writeRow(c.out, {account.id, account.providerType, account.emailAddress});
}

void runAddStore(Context &c)
{
    // The profile is changed before the Session opens, so the Session already sees the new store.
    // The row is printed for the store whose path matches the one addToProfile returned.
    Profile p = Profile::load(c.profileDirectory);
    const QString path = vdir::VdirStore::addToProfile(p, c.args.value("name"),
                                                       c.args.value("vdir"), Store::Folders::None);
    const Session s = c.session();
    for (const auto &store : s.stores())
        if (store->path() == path)
            writeRow(c.out,
                     {store->entryId(), QString::number(int(store->kind())), store->displayName()});
}

// Stops a move for good where the variable says ("item:N" after the Nth item's file, "files"
// once the files are in place, "switched" once profile.ini names the new store), as a kill or a
// power cut would: the tests of a stopped move set it.
const char *const TestStopMoveVariable = "MAILSTORE_TEST_STOP_MOVE";

void stopMoveForTest(vdir::MoveStep step, qint64 done)
{
    // The variable is read once per process. "item:3" stops right after the third item, and
    // SIGKILL ends the process with no cleanup at all.
    static const QString at = qEnvironmentVariable(TestStopMoveVariable);
    if (at.isEmpty())
        return;
    const bool reached =
        (step == vdir::MoveStep::ItemWritten && at == QStringLiteral("item:%1").arg(done)) ||
        (step == vdir::MoveStep::FilesInPlace && at == u"files") ||
        (step == vdir::MoveStep::ProfileSwitched && at == u"switched");
    if (reached)
        (void)std::raise(SIGKILL);
}

// Moves a store of the profile into a new vdir store at DIR (see MoveToVdir.h) and prints its
// line as `stores` does: the entry id is the one it had. The progress goes to stderr, "moved N
// of M items": rewritten in place on a terminal, else a line whenever another tenth is done.
void runMoveToVdir(Context &c)
{
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    qint64 lastTenth = -1;
    const auto listener = [&](vdir::MoveStep step, qint64 done, qint64 total) {
        if (step == vdir::MoveStep::ItemWritten) {
            // 37 of 120 items gives the tenth 3, and a total of 0 counts as 10. Off a terminal a
            // line is printed only when the tenth changes, so there are at most eleven such lines.
            const qint64 tenth = total > 0 ? done * 10 / total : 10;
            if (terminal || tenth != lastTenth) {
                lastTenth = tenth;
                c.err << (terminal ? "\r" : "") << "moved " << done << " of " << total << " items"
                      << (terminal ? "" : "\n");
                c.err.flush();
            }
        }
        // This is called for every step, not only for items, so the "files" and "switched" stops
        // can be reached.
        stopMoveForTest(step, done);
    };
    const vdir::MoveOutcome moved = vdir::moveToVdir(c.profileDirectory, c.args.value("store"),
                                                     c.args.positionals.at(0), listener);
    // The newline ends the line that "\r" kept rewriting.
    if (terminal && moved.items > 0)
        c.err << '\n';
    c.err << "moved " << moved.items << " items in " << moved.folders << " folders; the old store "
          << "file is kept as " << moved.backupFile << '\n';
    // The new store is opened by its file directly, not through a Session.
    const std::unique_ptr<Store> store = Store::open(c.profileDirectory + u'/' + moved.storeFile);
    writeRow(c.out, {store->entryId(), QString::number(int(store->kind())), store->displayName()});
}

void runStores(Context &c)
{
    const Session s = c.session();
    for (const auto &store : s.stores())
        writeRow(c.out,
                 {store->entryId(), QString::number(int(store->kind())), store->displayName()});
}

// The conflicts each store keeps, oldest first: when (local time), store, folder, subject, who
// made the version kept and who made the one copied.
void runConflicts(Context &c)
{
    const Session s = c.session();
    for (const auto &store : s.stores())
        for (const Conflict &conflict : store->conflicts())
            writeRow(c.out, {conflict.at.toLocalTime().toString(Qt::ISODate), store->displayName(),
                             conflict.folder, conflict.subject, conflict.kept, conflict.copied});
}

// The deletions vdir stores hold because another program removed many of a folder's files at
// once: a row per folder (its path, the number of items, since when), or, with "apply PATH" or
// "restore PATH", those of one folder deleted (and so shared) or their files written back; prints
// how many items that took. Times are UTC, as `show` gives them.
void runHeld(Context &c)
{
    const Session s = c.session();
    const QStringList &p = c.args.positionals;
    if (p.isEmpty()) {
        // Only vdir stores hold deletions; VdirStore::of gives null for any other store, which is
        // then skipped.
        for (const auto &store : s.stores())
            if (vdir::VdirStore *mirror = vdir::VdirStore::of(*store))
                for (const vdir::VdirStore::HeldDeletions &h : mirror->heldDeletions())
                    writeRow(c.out, {h.folderPath, QString::number(h.count),
                                     h.since.toUTC().toString(Qt::ISODateWithMs)});
        return;
    }
    // A lone "apply" or "restore" passes the positional count but is refused here, because it
    // needs a PATH.
    if ((p.at(0) != u"apply" && p.at(0) != u"restore") || p.size() != 2)
        throw UsageError(QStringLiteral("unknown held action %1").arg(quoted(p.join(u' '))));
    // The path must lie below a store's root; the root itself is refused.
    const FolderRef f = s.folder(p.at(1));
    vdir::VdirStore *mirror = vdir::VdirStore::of(*f.store);
    if (!mirror)
        throw CommandError(QStringLiteral("%1 is not a folder of files").arg(quoted(p.at(1))));
    const int taken = mirror->resolveHeldDeletions(
        f.folder.id, p.at(0) == u"apply" ? vdir::VdirStore::HeldChoice::Apply
                                         : vdir::VdirStore::HeldChoice::Restore);
    c.out << taken << '\n';
}

void writeFolderTree(QTextStream &out, Store &store, qint64 parentId)
{
    // Depth-first: each folder's row comes before its subfolders' rows. The root passed in is
    // never printed itself.
    for (const FolderData &f : store.subfolders(parentId)) {
        writeFolder(out, store, f);
        writeFolderTree(out, store, f.id);
    }
}

void runFolders(Context &c)
{
    const Session s = c.session();
    for (const auto &store : s.stores())
        writeFolderTree(c.out, *store, store->rootFolder().id);
}

void runMkdir(Context &c)
{
    const QString path = c.args.positionals.at(0);
    // The last "/" divides the parent from the new name: "Personal Folders/Projects/New" creates
    // "New" in "Personal Folders/Projects". The parent may be a store root, so "Personal
    // Folders/New" works as well.
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash < 0)
        throw UsageError(QStringLiteral("PATH must name a store and a folder, such as "
                                        "\"Personal Folders/Projects\": %1")
                             .arg(quoted(path)));
    // The type is parsed before the stores open, so a bad --type costs nothing. Without --type,
    // the new folder takes its parent's default item type.
    const std::optional<int> type = c.args.has("type")
                                        ? std::optional(parseNumber(c.args, "type", 0, LastItemType,
                                                                    "an item type from 0 to 6"))
                                        : std::nullopt;
    const Session s = c.session();
    const QString parentPath = path.left(slash);
    const auto parent = s.findFolder(parentPath, StoreRoot::Allowed);
    if (!parent)
        throw CommandError(QStringLiteral("unknown folder path %1").arg(quoted(parentPath)));
    const FolderData f = parent->store->createFolder(parent->folder.id, path.mid(slash + 1),
                                                     type.value_or(parent->folder.defaultItemType));
    writeFolder(c.out, *parent->store, f);
}

void runAdd(Context &c)
{
    // Settings and the class are checked before the stores open; an empty class such as --class ""
    // is refused.
    const auto settings = parseSettings(c.args);
    if (c.args.value("class").isEmpty())
        throw UsageError(QStringLiteral("--class needs a message class such as IPM.Note"));
    const Session s = c.session();
    const FolderRef f = s.folder(c.args.value("folder"));
    MessageData m;
    m.folderId = f.folder.id;
    m.messageClass = c.args.value("class");
    m.subject = c.args.value("subject");
    m.body = c.args.value("body");
    applySettings(settings, m);
    // The attachments are read before saving, so a missing file fails the command with nothing
    // stored.
    m.attachments = readAttachments(c.args.values("attach"));
    f.store->save(m);
    writeRow(c.out, {f.store->messageEntryId(m.id)});
}

void runList(Context &c)
{
    const Session s = c.session();
    const FolderRef f = s.folder(c.args.value("folder"));
    for (const MessageSummary &m : f.store->list(f.folder.id))
        writeRow(c.out, {f.store->messageEntryId(m.id), m.messageClass, m.subject});
}

QString recipientKind(int type)
{
    // Types 1 to 3 have names; any other type, such as 7, prints as "recipient-7".
    switch (type) {
    case 1:
        return QStringLiteral("to");
    case 2:
        return QStringLiteral("cc");
    case 3:
        return QStringLiteral("bcc");
    default:
        return QStringLiteral("recipient-%1").arg(type);
    }
}

// Prints a header row and then one row per field, recipient, attachment (its name and byte size)
// and property. A "version" row with the change key and the predecessors in hex follows only when
// the message has a change key.
void runShow(Context &c)
{
    const Session s = c.session();
    const MessageRef r = s.message(c.args.positionals.at(0));
    const MessageData m = r.store->message(r.number);
    QTextStream &out = c.out;
    writeRow(out, {r.store->messageEntryId(m.id), m.messageClass, m.subject});
    writeRow(out, {QStringLiteral("folder"), r.store->folderPath(m.folderId)});
    writeRow(out, {QStringLiteral("created"), m.created.toUTC().toString(Qt::ISODateWithMs)});
    writeRow(out, {QStringLiteral("modified"), m.modified.toUTC().toString(Qt::ISODateWithMs)});
    writeRow(out, {QStringLiteral("body"), m.body});
    for (const Recipient &x : m.recipients)
        writeRow(out, {recipientKind(x.type), x.name, x.address});
    for (const Attachment &x : m.attachments)
        writeRow(out, {QStringLiteral("attachment"), x.fileName, QString::number(x.data.size())});
    for (auto it = m.properties.cbegin(); it != m.properties.cend(); ++it)
        writeRow(out, {QStringLiteral("property"), it.key(), it.value()});
    if (!m.changeKey.isEmpty())
        writeRow(out, {QStringLiteral("version"), QString::fromLatin1(m.changeKey.toHex()),
                       QString::fromLatin1(m.predecessors.toHex())});
}

void runModify(Context &c)
{
    // At least one of the three must be given; --set alone is enough.
    if (!c.args.has("subject") && !c.args.has("body") && !c.args.has("set"))
        throw UsageError(QStringLiteral("nothing to change: give --subject, --body or --set"));
    const auto settings = parseSettings(c.args);
    const Session s = c.session();
    const MessageRef r = s.message(c.args.positionals.at(0));
    // Read, change and save: every field that is not named keeps its stored value.
    MessageData m = r.store->message(r.number);
    if (c.args.has("subject"))
        m.subject = c.args.value("subject");
    if (c.args.has("body"))
        m.body = c.args.value("body");
    applySettings(settings, m);
    r.store->save(m);
}

void runDelete(Context &c)
{
    const Session s = c.session();
    const MessageRef r = s.message(c.args.positionals.at(0));
    // Without --permanent the message goes to Deleted Items.
    r.store->remove(r.number, c.args.has("permanent") ? dfHardDelete : dfMoveToDeletedItems);
}

void runTransfer(Context &c, Transfer kind)
{
    const Session s = c.session();
    const MessageRef r = s.message(c.args.positionals.at(0));
    const FolderRef f = s.folder(c.args.value("folder"));
    // The printed id is the message's id in the target folder.
    writeRow(c.out, {f.store->messageEntryId(transfer(r, f, kind))});
}

void runMove(Context &c)
{
    runTransfer(c, Transfer::Move);
}

void runCopy(Context &c)
{
    runTransfer(c, Transfer::Copy);
}

// The format of an item file, by its name's ending: iCalendar, vCard or else a message file.
enum class ItemFileFormat { Message, ICalendar, VCard };

// Only the name's ending decides the format; the content is not inspected.
ItemFileFormat itemFileFormat(const QString &path)
{
    if (vdir::isICalendarFileName(path))
        return ItemFileFormat::ICalendar;
    if (vdir::isVCardFileName(path))
        return ItemFileFormat::VCard;
    return ItemFileFormat::Message;
}

// Item files to import are a few KiB; this bounds what a wrong file name costs.
constexpr qint64 ImportLimit = 16 * 1024 * 1024;

// The UID an exported item goes out with: the one its text came with, else a new one.
QString exportUid(const MessageData &m, ItemFileFormat format)
{
    const bool calendar = format == ItemFileFormat::ICalendar;
    // An item imported from a .ics or .vcf keeps its UID on export. Without kept text, each export
    // of the same item gets a different new UUID.
    const QString kept =
        m.properties.value(calendar ? vdir::ICalendarTextProperty : vdir::VCardTextProperty);
    if (!kept.isEmpty()) {
        try {
            const QString uid = calendar ? vdir::readICalendar(kept.toUtf8(), 0).uid
                                         : vdir::readVCard(kept.toUtf8()).uid;
            if (!uid.isEmpty())
                return uid;
        } catch (const StoreError &) {
            // An unreadable kept text gives the item a new identity, like one without.
        }
    }
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

void runImport(Context &c)
{
    const Session s = c.session();
    const FolderRef f = s.folder(c.args.value("folder"));
    const QString path = c.args.positionals.at(0);
    MessageData m;
    const ItemFileFormat format = itemFileFormat(path);
    if (format == ItemFileFormat::Message) {
        MessageFile::load(path, m);
    } else {
        // Calendar and contact files are read at most ImportLimit bytes long.
        const auto text = readRegularFile(path, ImportLimit);
        if (!text)
            throw CommandError(QStringLiteral("cannot read %1").arg(path));
        try {
            // An iCalendar item takes the target folder's default item type.
            m = format == ItemFileFormat::ICalendar
                    ? vdir::readICalendar(*text, f.folder.defaultItemType).message
                    : vdir::readVCard(*text).message;
        } catch (const StoreError &e) {
            throw CommandError(
                QStringLiteral("%1: %2").arg(QFileInfo(path).fileName(), e.message()));
        }
    }
    // The target folder replaces whatever folder the file named.
    m.folderId = f.folder.id;
    f.store->save(m);
    writeRow(c.out, {f.store->messageEntryId(m.id)});
}

void runExport(Context &c)
{
    const Session s = c.session();
    const MessageRef r = s.message(c.args.positionals.at(0));
    const QString path = c.args.positionals.at(1);
    const MessageData m = r.store->message(r.number);
    const ItemFileFormat format = itemFileFormat(path);
    if (format == ItemFileFormat::Message) {
        MessageFile::save(m, path);
        return;
    }
    // A message file takes any class, but .ics and .vcf need a fitting class: a contact, for
    // example, cannot go to a .ics file.
    const bool fits = format == ItemFileFormat::ICalendar ? vdir::isICalendarClass(m.messageClass)
                                                          : vdir::isVCardClass(m.messageClass);
    if (!fits)
        throw CommandError(QStringLiteral("a %1 cannot be written as %2")
                               .arg(m.messageClass, QFileInfo(path).suffix()));
    const QByteArray text = format == ItemFileFormat::ICalendar
                                ? vdir::writeICalendar(m, exportUid(m, format))
                                : vdir::writeVCard(m, exportUid(m, format));
    // The file is written atomically, so a failure never leaves half a file at path.
    if (!writeFileAtomically(path, text))
        throw CommandError(QStringLiteral("cannot write %1").arg(path));
}

void runSend(Context &c)
{
    const Session s = c.session();
    MessageData m;
    for (const QString &address : c.args.values("to")) {
        // Every --to is checked before anything is saved; type 1 is "to", as recipientKind names
        // it.
        if (!Profile::isAddress(address))
            throw UsageError(QStringLiteral("--to: \"%1\" is not an e-mail address").arg(address));
        m.recipients.append({address, address, 1, true});
    }
    // Both folders are looked up before the save, so a store that lacks either one fails with
    // nothing written.
    const FolderData drafts = s.defaultFolder(olFolderDrafts, "Drafts");
    const FolderData outbox = s.defaultFolder(olFolderOutbox, "Outbox");
    m.folderId = drafts.id;
    m.messageClass = NoteMessageClass;
    m.subject = c.args.value("subject");
    m.body = c.args.value("body");
    m.attachments = readAttachments(c.args.values("attach"));
    Store &store = s.defaultStore();
    store.save(m);
    // Sending hands the message to the transport through the Outbox; what cannot leave now
    // stays there for the next send/receive.
    const qint64 id = store.move(m.id, outbox.id);
    // The id is printed before sending, so the caller has it even when the send then fails and the
    // message stays in the Outbox.
    writeRow(c.out, {store.messageEntryId(id)});
    const std::unique_ptr<Transport> transport = makeTransport(s.profile());
    MailKeys keys(s.profile());
    const PassReport report =
        runSendReceive(s.profile(), store, *transport, &keys, Direction::Send);
    // Errors are checked before the offline state, and either one gives exit status 1 while the
    // message stays in the Outbox.
    if (!report.ok())
        throw CommandError(report.errors.join(u'\n'));
    if (report.offline)
        throw CommandError(
            QStringLiteral("the profile is offline; the message waits in the Outbox"));
}

void runSendReceive(Context &c)
{
    const Session s = c.session();
    const std::unique_ptr<Transport> transport = makeTransport(s.profile());
    MailKeys keys(s.profile());
    // Without a direction argument this pass both sends and receives.
    const PassReport report = runSendReceive(s.profile(), s.defaultStore(), *transport, &keys);
    // An offline profile fails before any row is printed.
    if (report.offline)
        throw CommandError(QStringLiteral("the profile is offline; nothing moved"));
    writeRow(c.out, {QStringLiteral("sent"), QString::number(report.sent)});
    writeRow(c.out, {QStringLiteral("received"), QString::number(report.received)});
    if (report.duplicates)
        writeRow(c.out, {QStringLiteral("already there"), QString::number(report.duplicates)});
    // The counts are printed before the errors, so a partly failed pass still reports what it
    // moved.
    if (!report.ok())
        throw CommandError(report.errors.join(u'\n'));
}

// "own", the address and the fingerprint of the profile's key; then a row per known address: the
// address, the fingerprint last seen, "pinned" (with the pinned fingerprint when it differs)
// or "not pinned", and when it was last seen.
void runKeys(Context &c)
{
    // Only the profile is loaded here; no store is opened.
    const Profile profile = Profile::load(c.profileDirectory);
    MailKeys keys(profile);
    const QStringList &p = c.args.positionals;
    if (!p.isEmpty()) {
        const QString action = p.at(0);
        // Each action has a fixed word count (forget ADDRESS, export, pin ADDRESS FILE); any other
        // combination is a usage error.
        if (action == u"forget" && p.size() == 2) {
            if (!keys.book().forget(p.at(1)))
                throw CommandError(QStringLiteral("no key is known for %1").arg(quoted(p.at(1))));
        } else if (action == u"export" && p.size() == 1) {
            // The armored key as it is, not a row: a person hands it over or reads it out.
            c.out << QString::fromLatin1(keys.keyring().exportArmored(keys.ownFingerprint()));
        } else if (action == u"pin" && p.size() == 3) {
            // A refusal (a CryptoError saying why) exits with 1 and pins nothing.
            const QString fingerprint =
                crypto::pinVerifiedKey(keys.keyring(), keys.book(), p.at(1), p.at(2));
            // The address is printed in lower case, with the grouped fingerprint and the pin
            // source.
            writeRow(c.out, {p.at(1).toLower(), crypto::groupedFingerprint(fingerprint),
                             crypto::pinSourceName(crypto::PinSource::Verified)});
        } else {
            throw UsageError(QStringLiteral("unknown keys action %1").arg(quoted(p.join(u' '))));
        }
        return;
    }
    writeRow(c.out, {QStringLiteral("own"), profile.address,
                     crypto::groupedFingerprint(keys.ownFingerprint())});
    for (const crypto::KnownKey &k : keys.book().all()) {
        // A row reads "pinned" when the pin matches the fingerprint last seen, and "pinned"
        // followed by the pinned fingerprint when the two differ.
        QString pin = QStringLiteral("not pinned");
        if (!k.pinned.isEmpty())
            pin = k.pinned == k.fingerprint
                      ? QStringLiteral("pinned")
                      : QStringLiteral("pinned ") + crypto::groupedFingerprint(k.pinned);
        writeRow(c.out, {k.address, crypto::groupedFingerprint(k.fingerprint), pin,
                         k.lastSeen.isValid() ? k.lastSeen.toString(Qt::ISODate)
                                              : QStringLiteral("never")});
    }
}

// SIGTERM and SIGINT, as events of the event loop: `dav --serve` ends cleanly on either, stopping
// the processes it started.
class EndSignal {
public:
    EndSignal()
    {
        // The handler writes one byte into a non-blocking socket, and the notifier on the other
        // end ends the event loop with status 0.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
            throw CommandError(QStringLiteral("cannot catch SIGTERM"));
        ::fcntl(channel[1], F_SETFL, ::fcntl(channel[1], F_GETFL) | O_NONBLOCK);
        struct sigaction action = {};
        // A lambda without captures can serve as a handler and reach only static state, so channel
        // is static and only one EndSignal can exist at a time.
        action.sa_handler = [](int) {
            // errno is saved and restored because write may change it under the interrupted code.
            const int saved = errno;
            const char c = 1;
            // A full channel already holds an end: nothing is lost.
            [[maybe_unused]] const ssize_t written = ::write(channel[1], &c, 1);
            errno = saved;
        };
        sigemptyset(&action.sa_mask);
        // SA_RESTART lets system calls interrupted by the signal resume.
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
        m_notifier = std::make_unique<QSocketNotifier>(channel[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated,
                         [] { QCoreApplication::exit(0); });
    }
    // The handlers are reset before the channel closes, so a late signal cannot write to a closed
    // descriptor.
    ~EndSignal()
    {
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        m_notifier.reset();
        ::close(channel[0]);
        ::close(channel[1]);
    }
    EndSignal(const EndSignal &) = delete;
    EndSignal &operator=(const EndSignal &) = delete;

private:
    static inline int channel[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> m_notifier;
};

// The calendar and address-book service: a row per served folder (its path, its address), then
// the user; --password prints the password, --serve runs the service until SIGTERM or SIGINT.
void runDav(Context &c)
{
    const Session s = c.session();
    Profile profile = s.profile();
    // --password prints before the port is ensured or any folder is listed.
    if (c.args.has("password")) {
        c.out << dav::password(profile) << '\n';
        return;
    }
    dav::ensurePort(profile);
    const dav::DavFolderList folders = dav::davFolders(s.profileStores());
    // Folders outside vdir stores are named on stderr, escaped, and are not served.
    for (const QString &path : folders.notServed)
        c.err << "not served (not a vdir store): " << escaped(path) << '\n';
    if (c.args.has("desktop")) {
        const QString choice = c.args.value("desktop");
        if (choice == u"on")
            dav::showInDesktop(profile, folders.served, dav::password(profile));
        else if (choice == u"off")
            dav::hideFromDesktop(profile);
        else
            throw UsageError(
                QStringLiteral("--desktop is \"on\" or \"off\", not %1").arg(quoted(choice)));
        return;
    }
    if (!c.args.has("serve")) {
        for (const dav::DavFolder &folder : folders.served)
            writeRow(c.out, {folder.path, dav::collectionUrl(profile, folder).toString()});
        writeRow(c.out, {QStringLiteral("user"), profile.dav.user});
        return;
    }
    if (folders.served.isEmpty())
        throw CommandError(QStringLiteral("no calendar, task or contact folder to serve"));
    // EndSignal exists before the service starts, so a signal during startup also ends the loop;
    // it is destroyed on return, after stop().
    const EndSignal endSignal;
    dav::DavService service(profile, folders.served, dav::password(profile));
    QString failure;
    // A failure ends the loop with status 1; its reason is kept and thrown only after the service
    // has stopped.
    QObject::connect(&service, &dav::DavService::failed, [&failure](const QString &reason) {
        failure = reason;
        QCoreApplication::exit(1);
    });
    QObject::connect(&service, &dav::DavService::ready, [&c, &profile] {
        c.out << "serving " << dav::serviceUrl(profile).toString() << '\n';
        c.out.flush();
    });
    service.start();
    QCoreApplication::exec();
    // The service is stopped however the loop ended, by a signal or by a failure.
    service.stop();
    if (!failure.isEmpty())
        throw CommandError(failure);
}

const std::vector<CommandSpec> &commands()
{
    // The table's order is the order of the help text. The last value of "held" (2) and of "keys"
    // (3) is optionalPositionals.
    static const std::vector<CommandSpec> list{
        {"init",
         "init --address ADDR [--name NAME] (--post-office DIR [--max-message-size BYTES] | --smtp "
         "URL --imap URL --user USER (--password-command CMD | --oauth2-token-command CMD "
         "[--oauth2-mechanism xoauth2|oauthbearer]) [--imap-folder NAME] [--proxy URL] "
         "[--max-per-minute N] | --online-account ID) [--interval SECONDS] [--offline] "
         "[--vdir DIR]",
         {},
         {{"address", Arity::Single, "ADDR"},
          {"name", Arity::Single, "NAME"},
          {"post-office", Arity::Single, "DIR"},
          {"smtp", Arity::Single, "URL"},
          {"imap", Arity::Single, "URL"},
          {"user", Arity::Single, "USER"},
          {"password-command", Arity::Single, "CMD"},
          {"oauth2-token-command", Arity::Single, "CMD"},
          {"oauth2-mechanism", Arity::Single, "MECHANISM"},
          {"online-account", Arity::Single, "ID"},
          {"imap-folder", Arity::Single, "NAME"},
          {"proxy", Arity::Single, "URL"},
          {"max-per-minute", Arity::Single, "N"},
          {"max-message-size", Arity::Single, "BYTES"},
          {"interval", Arity::Single, "SECONDS"},
          {"offline", Arity::Flag, nullptr},
          {"vdir", Arity::Single, "DIR"}},
         {},
         runInit},
        {"accounts", "accounts", {}, {}, {}, runAccounts},
        {"add-store",
         "add-store --vdir DIR --name NAME",
         {},
         {{"vdir", Arity::Single, "DIR"}, {"name", Arity::Single, "NAME"}},
         {"vdir", "name"},
         runAddStore},
        {"move-to-vdir",
         "move-to-vdir DIR [--store NAME]",
         {"DIR"},
         {{"store", Arity::Single, "NAME"}},
         {},
         runMoveToVdir},
        {"stores", "stores", {}, {}, {}, runStores},
        {"dav",
         "dav [--password | --serve | --desktop on|off]",
         {},
         {{"password", Arity::Flag, nullptr},
          {"serve", Arity::Flag, nullptr},
          {"desktop", Arity::Single, "on|off"}},
         {},
         runDav},
        {"folders", "folders", {}, {}, {}, runFolders},
        {"mkdir", "mkdir PATH [--type N]", {"PATH"}, {{"type", Arity::Single, "N"}}, {}, runMkdir},
        {"add",
         "add --folder PATH --class CLASS --subject TEXT [--body TEXT] [--set NAME=VALUE]... "
         "[--attach FILE]...",
         {},
         {{"folder", Arity::Single, "PATH"},
          {"class", Arity::Single, "CLASS"},
          {"subject", Arity::Single, "TEXT"},
          {"body", Arity::Single, "TEXT"},
          {"set", Arity::Repeated, "NAME=VALUE"},
          {"attach", Arity::Repeated, "FILE"}},
         {"folder", "class", "subject"},
         runAdd},
        {"list",
         "list --folder PATH",
         {},
         {{"folder", Arity::Single, "PATH"}},
         {"folder"},
         runList},
        {"show", "show ENTRYID", {"ENTRYID"}, {}, {}, runShow},
        {"modify",
         "modify ENTRYID [--subject TEXT] [--body TEXT] [--set NAME=VALUE]...",
         {"ENTRYID"},
         {{"subject", Arity::Single, "TEXT"},
          {"body", Arity::Single, "TEXT"},
          {"set", Arity::Repeated, "NAME=VALUE"}},
         {},
         runModify},
        {"delete",
         "delete ENTRYID [--permanent]",
         {"ENTRYID"},
         {{"permanent", Arity::Flag, nullptr}},
         {},
         runDelete},
        {"move",
         "move ENTRYID --folder PATH",
         {"ENTRYID"},
         {{"folder", Arity::Single, "PATH"}},
         {"folder"},
         runMove},
        {"copy",
         "copy ENTRYID --folder PATH",
         {"ENTRYID"},
         {{"folder", Arity::Single, "PATH"}},
         {"folder"},
         runCopy},
        {"import",
         "import FILE(.msg|.ics|.vcf) --folder PATH",
         {"FILE"},
         {{"folder", Arity::Single, "PATH"}},
         {"folder"},
         runImport},
        {"export", "export ENTRYID FILE(.msg|.ics|.vcf)", {"ENTRYID", "FILE"}, {}, {}, runExport},
        {"send",
         "send --to ADDR [--to ADDR]... --subject TEXT [--body TEXT] [--attach FILE]...",
         {},
         {{"to", Arity::Repeated, "ADDR"},
          {"subject", Arity::Single, "TEXT"},
          {"body", Arity::Single, "TEXT"},
          {"attach", Arity::Repeated, "FILE"}},
         {"to", "subject"},
         runSend},
        {"send-receive", "send-receive", {}, {}, {}, runSendReceive},
        {"conflicts", "conflicts", {}, {}, {}, runConflicts},
        {"held", "held [apply|restore PATH]", {"ACTION", "PATH"}, {}, {}, runHeld, 2},
        {"keys",
         "keys [forget ADDRESS | export | pin ADDRESS FILE]",
         {"ACTION", "ADDRESS", "FILE"},
         {},
         {},
         runKeys,
         3},
    };
    return list;
}

QString synopsis(const CommandSpec &spec)
{
    return QStringLiteral("mailstore [--profile DIR] ") + QLatin1String(spec.synopsis);
}

void writeHelp(QTextStream &out)
{
    out << "usage:\n";
    for (const CommandSpec &spec : commands())
        out << "  " << synopsis(spec) << '\n';
    // This text goes to out for --help alone and to err after a usage error.
    out << "\nThe profile is --profile DIR, else $MAILSTORE_PROFILE, else "
           "$XDG_DATA_HOME/Drumel/Mail/default.\n"
           "A folder PATH is the store's name and the folder names joined with \"/\".\n";
}

// The index of the command name in `arguments`: the first word that is neither a common option
// nor its value. Throws UsageError for another option before it.
qsizetype commandIndex(const QStringList &arguments)
{
    // For "--profile P list" this returns 2. "--profile=P" and "--help" are skipped, and -1 means
    // that only common options were given.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &word = arguments.at(i);
        // A trailing --profile without a value is reported here, before any command is looked up.
        if (word == u"--profile" && i + 1 == arguments.size())
            throw UsageError(QStringLiteral("--profile needs a value (DIR)"));
        if (word == u"--profile")
            ++i;
        else if (word.startsWith(u"--profile=") || word == u"--help")
            continue;
        else if (word.startsWith(u'-'))
            throw UsageError(QStringLiteral("unknown option %1").arg(word.section(u'=', 0, 0)));
        else
            return i;
    }
    return -1;
}

int fail(QTextStream &err, const QString &command, const QString &message)
{
    err << "mailstore: " << (command.isEmpty() ? QString() : command + QStringLiteral(": "))
        << escaped(message) << '\n';
    return Failed;
}

} // namespace

int runMailstoreCommand(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    qsizetype at = -1;
    try {
        at = commandIndex(arguments);
    } catch (const UsageError &e) {
        fail(err, {}, e.message());
        writeHelp(err);
        return Usage;
    }
    if (at < 0) {
        // Without a command, --help prints the full help to out and exits with 0.
        if (arguments.contains(QStringLiteral("--help"))) {
            writeHelp(out);
            return Done;
        }
        fail(err, {}, QStringLiteral("missing command"));
        writeHelp(err);
        return Usage;
    }
    const QString name = arguments.at(at);
    const auto spec = std::find_if(commands().begin(), commands().end(), [&](const CommandSpec &s) {
        return name == QLatin1String(s.name);
    });
    if (spec == commands().end()) {
        fail(err, {}, QStringLiteral("unknown command %1").arg(quoted(name)));
        writeHelp(err);
        return Usage;
    }
    try {
        // The command name is cut out and the words on both sides are joined, so "--profile P list
        // --folder X" is parsed as "--profile P --folder X".
        Context c{*spec,
                  parseArguments(*spec, arguments.mid(0, at) + arguments.mid(at + 1)),
                  {},
                  out,
                  err};
        if (c.args.has("help")) {
            out << "usage: " << synopsis(*spec) << '\n';
            return Done;
        }
        // "--profile=" would otherwise give an empty directory.
        if (c.args.has("profile") && c.args.value("profile").isEmpty())
            throw UsageError(QStringLiteral("--profile needs a directory"));
        // The directory is made absolute and cleaned, so "./a/../b" run from /w becomes "/w/b".
        c.profileDirectory = QDir::cleanPath(
            QFileInfo(c.args.has("profile") ? c.args.value("profile") : Profile::defaultDirectory())
                .absoluteFilePath());
        spec->run(c);
        return Done;
    } catch (const UsageError &e) {
        fail(err, name, e.message());
        err << "usage: " << synopsis(*spec) << '\n';
        return Usage;
    } catch (const Exception &e) {
        return fail(err, name, e.message());
    } catch (const std::exception &e) {
        return fail(err, name, QString::fromLocal8Bit(e.what()));
    }
}

} // namespace mailstore
