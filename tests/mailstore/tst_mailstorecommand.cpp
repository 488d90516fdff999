// The mailstore command as people and scripts use it: the real program in a process of its own,
// with a profile in a temporary folder, so that every row also proves the exit status and what
// reaches stderr.

#include "mailstore/core/Profile.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// One step of a row: a command line and what it must print.
//
// In `args`, "{tmp}" is the row's temporary folder and "{N}" the first field of the first line
// that step N printed (an entry id). `out` is the whole of stdout and `err` a part of stderr
// (empty: stderr stays empty); both may use those and "{*}" (any text within one field),
// "{line}" (any one line without its end), "{time}" (an ISO 8601 UTC time), "{fingerprint}" (an
// OpenPGP fingerprint in groups of four), "{version}" (a `show` line of a version only this store
// changed),
// "{store-id}",
// "{folder-id}", "{message-id}" (an entry id of that kind).
struct Step {
    // Run starts the mailstore program. AddStore and RemoveFiles act inside the test process and
    // record an empty first field, so "{N}" keeps meaning step N of the row, counting from 0.
    enum class Kind { Run, AddStore, RemoveFiles };
    // Given puts "--profile {tmp}/profile" in front of the arguments. FromEnvironment leaves it
    // out, so the program has only MAILSTORE_PROFILE, which commandLines sets to
    // {tmp}/env-profile.
    enum class ProfileOption { Given, FromEnvironment };
    Kind kind = Kind::Run;
    QStringList args;
    // Compared exactly with the process's exit code. RemoveFiles and AddStore steps do not look at
    // it.
    int exitCode = 0;
    // Matched as an anchored regular expression against the whole of stdout, so an empty value
    // demands empty output.
    QString out;
    // Searched anywhere in stderr, unanchored, after the same expansion as out.
    QString err;
    ProfileOption profile = ProfileOption::Given;
};

// Exit 0, empty stderr, and stdout equal to out. With out left empty the command must print
// nothing, as the list steps of empty folders do.
Step ok(const QStringList &args, const QString &out = {})
{
    return {Step::Kind::Run, args, 0, out, {}};
}

// The given exit code, empty stdout, and err somewhere in stderr. Rows use 2 where the command
// line itself is refused, and 1 where a well-formed command fails on the profile, a file or an
// entry id.
Step fails(int exitCode, const QStringList &args, const QString &err)
{
    return {Step::Kind::Run, args, exitCode, {}, err};
}

// Takes a finished step and only switches where the profile comes from.
Step withEnvironmentProfile(Step step)
{
    step.profile = Step::ProfileOption::FromEnvironment;
    return step;
}

// Adds a store without default folders to the profile, through the store API: the command has
// no way to make one.
Step addStore(const QString &name)
{
    // The name rides in args[0], so it goes through the same Text expansion as command arguments.
    return {Step::Kind::AddStore, {name}, 0, {}, {}};
}

// Removes the first `count` item files (by name) of the directory `directory`, as another
// program would.
Step removeFiles(const QString &directory, int count)
{
    // The count is kept as text in args[1] and read back with toInt when the step runs.
    return {Step::Kind::RemoveFiles, {directory, QString::number(count)}, 0, {}, {}};
}

// The post office path has a space in it, so paths with spaces are exercised. init prints the
// profile path that was given with --profile.
Step init()
{
    return ok({"init", "--address", "me@example.org", "--post-office", "{tmp}/post office"},
              "{tmp}/profile\n");
}

// add prints just the new entry id on one line, which becomes this step's first field.
Step add(const QString &folder, const QString &subject, const QStringList &more = {})
{
    return ok(QStringList{"add", "--folder", folder, "--class", "IPM.Note", "--subject", subject} +
                  more,
              "{message-id}\n");
}

const QString Inbox = QStringLiteral("Personal Folders/Inbox");
const QString DeletedItems = QStringLiteral("Personal Folders/Deleted Items");
// 68 characters shaped like "{message-id}" (the 16-digit prefix, 0003 and 48 hex digits), so the
// command takes it as an id, while a fresh profile holds no such item.
const QString NoSuchMessage =
    QStringLiteral("0000000051524F5600030123456789ABCDEF0123456789ABCDEF0000000000000001");

} // namespace

// Lets QTest keep a QList<Step> in a data column.
Q_DECLARE_METATYPE(QList<Step>)

class TestMailstoreCommand : public QObject {
    Q_OBJECT

    QString m_tmp;
    // Index i is the first field printed by step i of the current row, or an empty string for
    // steps that are not Run. It is cleared at the start of each row.
    QStringList m_firstFields;

    // The text of a step's pattern with its placeholders replaced; `regex` makes the literal
    // parts a regular expression and gives the wildcards their meaning.
    enum class Form { Text, Regex };
    // In Text form only "{tmp}" and "{N}" are substituted and every other token stays as typed,
    // which is how arguments are prepared. In Regex form the same substitutions are escaped and
    // the wildcards become patterns. For "{1}\tIPM.Note\tHello\n", with step 1 having printed id
    // X, Regex form gives X escaped, followed by the escaped literal rest.
    QString expand(const QString &pattern, Form form) const
    {
        // Names are digits, or lower-case letters, "*" and "-". Anything else in braces is not a
        // token and passes through as plain text.
        static const QRegularExpression token(QStringLiteral(R"(\{(\d+|[a-z*-]+)\})"));
        auto literal = [form](const QString &text) {
            return form == Form::Regex ? QRegularExpression::escape(text) : text;
        };
        // Upper-case hex only, as in entry ids and fingerprints; the version pattern spells out
        // its own lower-case digits.
        const QString hex = QStringLiteral("[0-9A-F]");
        // Shared by all three id kinds. The four digits after it (0001, 0002 or 0003) tell store,
        // folder and message ids apart in the patterns below.
        const QString prefix = QStringLiteral("0000000051524F56");
        QString result;
        qsizetype done = 0;
        // Text between matches is copied through literal(), and done marks where the next literal
        // stretch begins.
        for (auto it = token.globalMatch(pattern); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            result += literal(pattern.mid(done, m.capturedStart() - done));
            done = m.capturedEnd();
            const QString name = m.captured(1);
            bool isNumber = false;
            // QList::value gives an empty string for a step that has not run yet, so "{5}" in the
            // third step expands to nothing rather than failing.
            const int step = name.toInt(&isNumber);
            // Numbers and "{tmp}" are filled in both forms, and in Text form every other token is
            // kept whole before any wildcard is tried. Worked lengths: a fingerprint is ten groups
            // of four hex digits with single spaces, 49 characters; a store id is 16 + 4 + 32 = 52
            // hex digits; folder and message ids are 16 + 4 + 48 = 68. Unknown names such as
            // "{closed}" stay as escaped literal text.
            if (isNumber)
                result += literal(m_firstFields.value(step));
            else if (name == u"tmp")
                result += literal(m_tmp);
            else if (form == Form::Text)
                result += m.captured(0);
            else if (name == u"*")
                result += QStringLiteral("[^\\t\\n]*");
            else if (name == u"line")
                result += QStringLiteral("[^\\n]*");
            else if (name == u"fingerprint")
                result += QStringLiteral("(%1{4} ){9}%1{4}").arg(hex);
            else if (name == u"version") // a 22-byte key and a list of one replica
                result += QStringLiteral("version\\t[0-9a-f]{44}\\t16[0-9a-f]{44}");
            else if (name == u"time")
                result += QStringLiteral(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
            else if (name == u"store-id")
                result += prefix + QStringLiteral("0001") + hex + QStringLiteral("{32}");
            else if (name == u"folder-id")
                result += prefix + QStringLiteral("0002") + hex + QStringLiteral("{48}");
            else if (name == u"message-id")
                result += prefix + QStringLiteral("0003") + hex + QStringLiteral("{48}");
            else
                result += literal(m.captured(0));
        }
        // The rest after the last token. A pattern without tokens comes back whole, escaped in
        // Regex form.
        return result + literal(pattern.mid(done));
    }

private slots:
    // Each row is a list of steps run in order against one fresh temporary folder, so a step can
    // rely only on the profile, files and ids made by earlier steps of its own row.
    void commandLines_data()
    {
        QTest::addColumn<QList<Step>>("steps");
        const QString calendar = QStringLiteral("Personal Folders/Calendar");
        const QString projects = QStringLiteral("Personal Folders/Inbox/Projects");

        // Profiles
        QTest::addRow("init with post office, then stores")
            << QList<Step>{init(), ok({"stores"}, "{store-id}\t2\tPersonal Folders\n")};
        // The stores line is the same as with a post office: one store with kind 2.
        QTest::addRow("init with smtp and imap") << QList<Step>{
            ok({"init", "--address", "me@example.org", "--name", "Me", "--smtp",
                "smtps://mail.example.org:465", "--imap", "imaps://mail.example.org", "--user",
                "me", "--password-command", "pass show mail", "--interval", "300", "--offline"},
               "{tmp}/profile\n"),
            ok({"stores"}, "{store-id}\t2\tPersonal Folders\n")};
        // Every option here is accepted together with an OAuth2 token command; stdout is still
        // only the profile path.
        QTest::addRow("init with an OAuth2 token command, own folder, proxy and send limit")
            << QList<Step>{
                   ok({"init", "--address", "me@example.org", "--smtp",
                       "smtps://smtp.example.org:465", "--imap", "imaps://imap.example.org",
                       "--user", "me@example.org", "--oauth2-token-command", "oama access me",
                       "--oauth2-mechanism", "oauthbearer", "--imap-folder", "Sync/Quorvel",
                       "--proxy", "socks5://127.0.0.1:1080", "--max-per-minute", "5"},
                      "{tmp}/profile\n"),
                   ok({"stores"}, "{store-id}\t2\tPersonal Folders\n")};
        // A complete SMTP and IMAP init except for its credential option. Each refused setting
        // below appends its options to this, so the refusal must come from them.
        const QStringList smtpInit{
            "init",   "--address",        "me@example.org", "--smtp", "smtp://localhost",
            "--imap", "imap://localhost", "--user",         "me"};
        // Pairs of appended options and a part of the expected message. The --imap-folder rows
        // only check the start, so their three values (INBOX, one with a quote, a lone "*") share
        // one expectation.
        const QList<std::pair<QStringList, QString>> refusedSettings{
            {{"--password-command", "true", "--oauth2-token-command", "true"},
             "--password-command and --oauth2-token-command exclude each other"},
            {{"--oauth2-token-command", "true", "--oauth2-mechanism", "plain"},
             "--oauth2-mechanism is \"xoauth2\" or \"oauthbearer\""},
            {{"--password-command", "true", "--imap-folder", "INBOX"}, "--imap-folder needs"},
            {{"--password-command", "true", "--imap-folder", "Quo\"rvel"}, "--imap-folder needs"},
            {{"--password-command", "true", "--imap-folder", "*"}, "--imap-folder needs"},
            {{"--password-command", "true", "--proxy", "ftp://proxy:21"},
             "--proxy needs a URL of the form http://host[:port]"},
            {{"--password-command", "true", "--max-per-minute", "0"},
             "--max-per-minute needs a number of messages: \"0\""},
        };
        // The row name carries the options, e.g. "init refuses --password-command true
        // --max-per-minute 0". Each row is a single step expected to exit with 2.
        for (const auto &[options, error] : refusedSettings)
            QTest::addRow("init refuses %s", qPrintable(options.join(u' ')))
                << QList<Step>{fails(2, smtpInit + options, error)};
        // --proxy is tied to --smtp; with --post-office it is refused as a usage error.
        QTest::addRow("init with a proxy for the post office")
            << QList<Step>{fails(2,
                                 {"init", "--address", "me@example.org", "--post-office", "{tmp}",
                                  "--proxy", "http://proxy:3128"},
                                 "--proxy goes with --smtp, not with --post-office")};
        // The second step shows that the refused init wrote no profile: stores then exits 1 on the
        // missing profile.
        QTest::addRow("init without transport")
            << QList<Step>{fails(2, {"init", "--address", "me@example.org"},
                                 "init: missing --post-office DIR or --smtp URL"),
                           fails(1, {"stores"}, "No mail profile")};
        // A password command is given, so the only gap is the user name.
        QTest::addRow("init with smtp but no --user") << QList<Step>{
            fails(2,
                  {"init", "--address", "me@example.org", "--smtp", "smtp://localhost", "--imap",
                   "imap://localhost", "--password-command", "true"},
                  "init: missing --user USER")};
        QTest::addRow("init with both transports")
            << QList<Step>{fails(2,
                                 {"init", "--address", "me@example.org", "--post-office", "{tmp}",
                                  "--smtp", "smtp://localhost"},
                                 "--post-office and --smtp exclude each other")};
        QTest::addRow("init with a bad address")
            << QList<Step>{fails(2, {"init", "--address", "me", "--post-office", "{tmp}"},
                                 "\"me\" is not an e-mail address")};
        // Only the scheme differs from an accepted init; an http URL is refused for --smtp.
        QTest::addRow("init with a bad smtp URL") << QList<Step>{
            fails(2,
                  {"init", "--address", "me@example.org", "--smtp", "http://localhost", "--imap",
                   "imap://localhost", "--user", "me", "--password-command", "true"},
                  "--smtp needs a URL")};
        // The interval must be a number of seconds; the message quotes the text that was given.
        QTest::addRow("init with a bad interval") << QList<Step>{fails(
            2,
            {"init", "--address", "me@example.org", "--post-office", "{tmp}", "--interval", "soon"},
            "--interval needs a number of seconds: \"soon\"")};
        // The body alone is 600 bytes, so the delivered message exceeds the 600-byte limit. The
        // first send-receive exits 1 yet still prints its counts. The second finds nothing new and
        // the Inbox stays empty, so the quarantined message is not fetched again.
        QTest::addRow("init with a largest message size, then a larger one arrives") << QList<Step>{
            ok({"init", "--address", "me@example.org", "--post-office", "{tmp}/post office",
                "--max-message-size", "600"},
               "{tmp}/profile\n"),
            ok({"send", "--to", "me@example.org", "--subject", "Large", "--body",
                QString(600, u'x')},
               "{message-id}\n"),
            Step{Step::Kind::Run,
                 {"send-receive"},
                 1,
                 "sent\t0\nreceived\t0\n",
                 "send-receive: Quarantined {*} from the post office: it is larger than 600 "
                 "bytes\n"},
            ok({"send-receive"}, "sent\t0\nreceived\t0\n"), ok({"list", "--folder", Inbox})};
        // Zero is refused, as is a size with a suffix in the next row; only a plain positive
        // number of bytes passes.
        QTest::addRow("init with a largest message size of nothing")
            << QList<Step>{fails(2,
                                 {"init", "--address", "me@example.org", "--post-office", "{tmp}",
                                  "--max-message-size", "0"},
                                 "--max-message-size needs a positive number of bytes: \"0\"")};
        QTest::addRow("init with a largest message size in words")
            << QList<Step>{fails(2,
                                 {"init", "--address", "me@example.org", "--post-office", "{tmp}",
                                  "--max-message-size", "64M"},
                                 "--max-message-size needs a positive number of bytes: \"64M\"")};
        // The size limit belongs to the post office transport only.
        QTest::addRow("init with a largest message size for smtp")
            << QList<Step>{fails(2,
                                 {"init", "--address", "me@example.org", "--smtp",
                                  "smtp://localhost", "--imap", "imap://localhost", "--user", "me",
                                  "--password-command", "true", "--max-message-size", "600"},
                                 "--max-message-size goes with --post-office, not with --smtp")};
        // An existing profile is a runtime failure (exit 1), not a usage error.
        QTest::addRow("init twice") << QList<Step>{
            init(), fails(1, {"init", "--address", "other@example.org", "--post-office", "{tmp}"},
                          "exists already")};
        // The message names the path passed with --profile.
        QTest::addRow("no profile") << QList<Step>{
            fails(1, {"list", "--folder", Inbox}, "No mail profile in {tmp}/profile")};
        // The first two steps work on {tmp}/env-profile through the environment. The third, given
        // {tmp}/profile, shows that nothing was written there.
        QTest::addRow("profile from MAILSTORE_PROFILE") << QList<Step>{
            withEnvironmentProfile(
                ok({"init", "--address", "me@example.org", "--post-office", "{tmp}"},
                   "{tmp}/env-profile\n")),
            withEnvironmentProfile(ok({"stores"}, "{store-id}\t2\tPersonal Folders\n")),
            fails(1, {"stores"}, "No mail profile in {tmp}/profile")};

        // Folders
        QTest::addRow("folders lists the default folders with types") << QList<Step>{
            init(), ok({"folders"}, "{folder-id}\t0\tPersonal Folders/Inbox\n"
                                    "{folder-id}\t0\tPersonal Folders/Outbox\n"
                                    "{folder-id}\t0\tPersonal Folders/Sent Items\n"
                                    "{folder-id}\t0\tPersonal Folders/Deleted Items\n"
                                    "{folder-id}\t0\tPersonal Folders/Drafts\n"
                                    "{folder-id}\t1\tPersonal Folders/Calendar\n"
                                    "{folder-id}\t2\tPersonal Folders/Contacts\n"
                                    "{folder-id}\t3\tPersonal Folders/Tasks\n"
                                    "{folder-id}\t4\tPersonal Folders/Journal\n"
                                    "{folder-id}\t5\tPersonal Folders/Notes\n")};
        // Duplicate names are compared without regard to case ("inbox/PROJECTS"), and a missing
        // parent is reported by its path. In the final listing, steps 1, 2 and 3 are the mkdir
        // outputs. Projects and Projects/2025 follow Inbox directly, five default folders come
        // next, then Calendar/Holidays, then the last four defaults, so each new folder is listed
        // under its parent.
        QTest::addRow("mkdir nested and duplicate") << QList<Step>{
            init(),
            ok({"mkdir", projects}, "{folder-id}\t0\t" + projects + "\n"),
            ok({"mkdir", projects + "/2025", "--type", "3"},
               "{folder-id}\t3\t" + projects + "/2025\n"),
            ok({"mkdir", calendar + "/Holidays"}, "{folder-id}\t1\t" + calendar + "/Holidays\n"),
            fails(1, {"mkdir", "Personal Folders/inbox/PROJECTS"}, "exists already"),
            fails(1, {"mkdir", "Personal Folders/Nowhere/Projects"},
                  "unknown folder path \"Personal Folders/Nowhere\""),
            ok({"folders"}, "{line}\n{1}\t0\t" + projects + "\n{2}\t3\t" + projects +
                                "/2025\n{line}\n{line}\n{line}\n{line}\n{line}\n"
                                "{3}\t1\t" +
                                calendar + "/Holidays\n{line}\n{line}\n{line}\n{line}\n")};
        // Types 0 to 6 are accepted. 9 is refused as usage without any init step, so the type is
        // checked before the profile is looked for.
        QTest::addRow("mkdir with a bad type") << QList<Step>{fails(
            2, {"mkdir", projects, "--type", "9"}, "--type needs an item type from 0 to 6: \"9\"")};
        // A one-part path names no store, so it is refused as a usage error.
        QTest::addRow("mkdir without a store")
            << QList<Step>{init(), fails(2, {"mkdir", "Projects"}, "PATH must name a store")};

        // Items
        QTest::addRow("add then list") << QList<Step>{
            init(), add(Inbox, "Hello"), add(Inbox, "Again", {"--body", "Hi"}),
            ok({"list", "--folder", Inbox}, "{1}\tIPM.Note\tHello\n{2}\tIPM.Note\tAgain\n"),
            ok({"list", "--folder", DeletedItems})};
        // show lists properties sorted by name (Drumel, Location, Start) rather than in the order
        // given. It splits "Location=Room = 4" at its first "=", and reports data.bin with its 256
        // bytes.
        QTest::addRow("add with properties and an attachment, then show") << QList<Step>{
            init(),
            ok({"add", "--folder", calendar, "--class", "IPM.Appointment", "--subject", "Review",
                "--body", "Agenda", "--set", "Start=2025-03-01T09:00:00Z", "--set",
                "Location=Room = 4", "--set", "Drumel=1", "--attach", "{tmp}/data.bin"},
               "{message-id}\n"),
            ok({"show", "{1}"}, "{1}\tIPM.Appointment\tReview\n"
                                "folder\tPersonal Folders/Calendar\n"
                                "created\t{time}\nmodified\t{time}\n"
                                "body\tAgenda\n"
                                "attachment\tdata.bin\t256\n"
                                "property\tDrumel\t1\n"
                                "property\tLocation\tRoom = 4\n"
                                "property\tStart\t2025-03-01T09:00:00Z\n{version}\n")};
        QTest::addRow("user text is escaped") << QList<Step>{
            init(),
            add(Inbox, "tab\there\nnew line\\back\rreturn",
                {"--body", "a\nb", "--set", "Note=x\ty"}),
            ok({"list", "--folder", Inbox},
               "{1}\tIPM.Note\ttab\\there\\nnew line\\\\back\\rreturn\n"),
            ok({"show", "{1}"}, "{1}\tIPM.Note\ttab\\there\\nnew line\\\\back\\rreturn\n"
                                "folder\tPersonal Folders/Inbox\ncreated\t{time}\n"
                                "modified\t{time}\nbody\ta\\nb\nproperty\tNote\tx\\ty\n"
                                "{version}\n"),
            ok({"mkdir", "Personal Folders/a\tb"}, "{folder-id}\t0\tPersonal Folders/a\\tb\n"),
            fails(1, {"list", "--folder", "Personal Folders/x\ny"},
                  "unknown folder path \"Personal Folders/x\\ny\"")};
        QTest::addRow("add to unknown folder")
            << QList<Step>{init(), fails(1,
                                         {"add", "--folder", "Personal Folders/Nowhere", "--class",
                                          "IPM.Note", "--subject", "x"},
                                         "add: unknown folder path \"Personal Folders/Nowhere\"")};
        // A store's root is not accepted as a folder for items.
        QTest::addRow("add to a store's root") << QList<Step>{
            init(),
            fails(1,
                  {"add", "--folder", "Personal Folders", "--class", "IPM.Note", "--subject", "x"},
                  "unknown folder path \"Personal Folders\"")};
        // The failed add leaves the Inbox empty, so no partial item remains.
        QTest::addRow("add with an unreadable attachment")
            << QList<Step>{init(),
                           fails(1,
                                 {"add", "--folder", Inbox, "--class", "IPM.Note", "--subject", "x",
                                  "--attach", "{tmp}/missing.bin"},
                                 "cannot read the file {tmp}/missing.bin"),
                           ok({"list", "--folder", Inbox})};
        QTest::addRow("add without --subject") << QList<Step>{fails(
            2, {"add", "--folder", Inbox, "--class", "IPM.Note"}, "add: missing --subject TEXT")};
        // Both an empty name and a missing "=" (next row) give the same message, quoting the
        // argument.
        QTest::addRow("add with --set without a name") << QList<Step>{fails(
            2,
            {"add", "--folder", Inbox, "--class", "IPM.Note", "--subject", "x", "--set", "=value"},
            "--set needs NAME=VALUE with a name: \"=value\"")};
        QTest::addRow("add with --set without =")
            << QList<Step>{fails(2,
                                 {"add", "--folder", Inbox, "--class", "IPM.Note", "--subject", "x",
                                  "--set", "Location"},
                                 "--set needs NAME=VALUE with a name: \"Location\"")};
        // A well-formed but unknown id and text that is no id at all both give "unknown entry id".
        QTest::addRow("show unknown entry id")
            << QList<Step>{init(), fails(1, {"show", NoSuchMessage}, "show: unknown entry id"),
                           fails(1, {"show", "not-an-id"}, "unknown entry id not-an-id")};
        // A folder id is not an entry id that show accepts.
        QTest::addRow("show a folder's id")
            << QList<Step>{init(), ok({"mkdir", projects}, "{folder-id}\t0\t" + projects + "\n"),
                           fails(1, {"show", "{1}"}, "unknown entry id {1}")};
        // "Drumel=" with an empty value removes that property, so show lists only Location, now B.
        // The body set at add time is kept.
        QTest::addRow("modify subject and property") << QList<Step>{
            init(),
            add(Inbox, "Old", {"--body", "kept", "--set", "Location=A", "--set", "Drumel=1"}),
            ok({"modify", "{1}", "--subject", "New", "--set", "Location=B", "--set", "Drumel="}),
            ok({"show", "{1}"}, "{1}\tIPM.Note\tNew\nfolder\t" + Inbox +
                                    "\ncreated\t{time}\nmodified\t{time}\n"
                                    "body\tkept\nproperty\tLocation\tB\n{version}\n")};
        // With no change requested, the command is refused as usage before any profile is looked
        // for.
        QTest::addRow("modify with nothing to change")
            << QList<Step>{fails(2, {"modify", NoSuchMessage}, "modify: nothing to change")};
        // The first delete keeps the id and moves the item into Deleted Items. Deleting it there
        // removes it, so the third delete finds no such id.
        QTest::addRow("delete moves to Deleted Items")
            << QList<Step>{init(),
                           add(Inbox, "Old"),
                           ok({"delete", "{1}"}),
                           ok({"list", "--folder", Inbox}),
                           ok({"list", "--folder", DeletedItems}, "{1}\tIPM.Note\tOld\n"),
                           ok({"delete", "{1}"}),
                           ok({"list", "--folder", DeletedItems}),
                           fails(1, {"delete", "{1}"}, "unknown entry id {1}")};
        // --permanent skips Deleted Items, and the id is gone at once.
        QTest::addRow("delete --permanent")
            << QList<Step>{init(), add(Inbox, "Old"), ok({"delete", "{1}", "--permanent"}),
                           ok({"list", "--folder", DeletedItems}),
                           fails(1, {"show", "{1}"}, "unknown entry id {1}")};
        // A move within one store prints the same id back ({1}); a move to an unknown folder
        // fails.
        QTest::addRow("move") << QList<Step>{
            init(),
            add(Inbox, "Moving"),
            ok({"move", "{1}", "--folder", "Personal Folders/Tasks"}, "{1}\n"),
            ok({"list", "--folder", Inbox}),
            ok({"list", "--folder", "Personal Folders/Tasks"}, "{1}\tIPM.Note\tMoving\n"),
            fails(1, {"move", "{1}", "--folder", "Personal Folders/Nowhere"},
                  "unknown folder path")};
        // The copy prints a new id, and both items are listed under the same subject.
        QTest::addRow("copy gives a new id") << QList<Step>{
            init(), add(Inbox, "Twice"), ok({"copy", "{1}", "--folder", Inbox}, "{message-id}\n"),
            ok({"list", "--folder", Inbox}, "{1}\tIPM.Note\tTwice\n{2}\tIPM.Note\tTwice\n")};
        // Steps count from 0: init, add (1), addStore (2, empty field), mkdir (3), copy (4), move
        // (5). Across stores a move prints a new id; the item keeps its property and shows an
        // empty body line. stores lists the new store with kind 5, the number addStore passes.
        QTest::addRow("move and copy to another store") << QList<Step>{
            init(),
            add(Inbox, "Keep", {"--set", "Drumel=1"}),
            addStore("Archive"),
            ok({"mkdir", "Archive/2024"}, "{folder-id}\t0\tArchive/2024\n"),
            ok({"copy", "{1}", "--folder", "Archive/2024"}, "{message-id}\n"),
            ok({"move", "{1}", "--folder", "Archive/2024"}, "{message-id}\n"),
            ok({"list", "--folder", Inbox}),
            ok({"list", "--folder", "Archive/2024"}, "{4}\tIPM.Note\tKeep\n{5}\tIPM.Note\tKeep\n"),
            ok({"show", "{5}"}, "{5}\tIPM.Note\tKeep\nfolder\tArchive/2024\n"
                                "created\t{time}\nmodified\t{time}\nbody\t\n"
                                "property\tDrumel\t1\n{version}\n"),
            ok({"stores"}, "{store-id}\t2\tPersonal Folders\n"
                           "{store-id}\t5\tArchive\n")};

        // Message files
        QTest::addRow("export then import round trip") << QList<Step>{
            init(),
            ok({"add", "--folder", "Personal Folders/Contacts", "--class", "IPM.Contact",
                "--subject", "Ann Lee", "--body", "line 1\nline 2", "--set", "FullName=Ann Lee",
                "--set", "Email1Address=ann@example.org", "--set", "Drumel=1", "--attach",
                "{tmp}/data.bin"},
               "{message-id}\n"),
            ok({"export", "{1}", "{tmp}/ann.msg"}),
            ok({"import", "{tmp}/ann.msg", "--folder", Inbox}, "{message-id}\n"),
            ok({"show", "{3}"}, "{3}\tIPM.Contact\tAnn Lee\nfolder\t" + Inbox +
                                    "\ncreated\t{time}\nmodified\t{time}\n"
                                    "body\tline 1\\nline 2\n"
                                    "attachment\tdata.bin\t256\n"
                                    "property\tDrumel\t1\n"
                                    "property\tEmail1Address\tann@example.org\n"
                                    "property\tFullName\tAnn Lee\n{version}\n"),
            fails(1, {"export", "{1}", "{tmp}/no such folder/ann.msg"},
                  "{tmp}/no such folder/ann.msg")};
        // plain.txt is written fresh for each row. "{*}" lets any text stand between the file name
        // and "message file".
        QTest::addRow("import a file that is not a message file")
            << QList<Step>{init(),
                           fails(1, {"import", "{tmp}/plain.txt", "--folder", Inbox},
                                 "plain.txt: {*}message file"),
                           ok({"list", "--folder", Inbox})};
        // An id of the right shape that names no item fails the export.
        QTest::addRow("export an unknown entry id") << QList<Step>{
            init(), fails(1, {"export", NoSuchMessage, "{tmp}/x.msg"}, "export: unknown entry id")};

        // Stores of calendar and address-book files
        QTest::addRow("add-store --vdir, then items in it and out as iCalendar") << QList<Step>{
            init(),
            ok({"add-store", "--vdir", "{tmp}/calendars", "--name", "Files"},
               "{store-id}\t2\tFiles\n"),
            ok({"mkdir", "Files/Work", "--type", "1"}, "{folder-id}\t1\tFiles/Work\n"),
            ok({"add", "--folder", "Files/Work", "--class", "IPM.Appointment", "--subject",
                "Review", "--set", "Start=2026-12-14T08:00:00.000Z", "--set",
                "End=2026-12-14T09:00:00.000Z", "--set", "Location=Room 4"},
               "{message-id}\n"),
            ok({"export", "{3}", "{tmp}/review.ics"}),
            ok({"import", "{tmp}/review.ics", "--folder", calendar}, "{message-id}\n"),
            ok({"list", "--folder", calendar}, "{5}\tIPM.Appointment\tReview\n"),
            ok({"stores"}, "{store-id}\t2\tPersonal Folders\n{1}\t2\tFiles\n"),
            // Opened again, the store reads its directory and finds the same item.
            ok({"list", "--folder", "Files/Work"}, "{3}\tIPM.Appointment\tReview\n")};
        // Steps from 0: init, add-store, mkdir, three appointments (3 to 5), an empty held (6),
        // removal of two of the three files (7), held with its warning (8), held again with empty
        // stderr (9), the list still showing three (10), two refused actions (11, 12), the answer
        // printing 2 (13), an empty held (14), and the final list.
        const auto heldSteps = [](const QString &answer, const QString &listed) {
            // Only the subject differs, so which two files are removed depends on the file names'
            // sort order alone.
            const auto appointment = [](const QString &subject) {
                return ok({"add", "--folder", "Files/Work", "--class", "IPM.Appointment",
                           "--subject", subject, "--set", "Start=2026-12-14T08:00:00.000Z"},
                          "{message-id}\n");
            };
            return QList<Step>{
                init(),
                ok({"add-store", "--vdir", "{tmp}/calendars", "--name", "Files"},
                   "{store-id}\t2\tFiles\n"),
                ok({"mkdir", "Files/Work", "--type", "1"}, "{folder-id}\t1\tFiles/Work\n"),
                appointment("One"), appointment("Two"), appointment("Three"), ok({"held"}),
                removeFiles("{tmp}/calendars/Work", 2),
                // Two of three gone at once: held (the look that holds them says so once),
                // listed, the items still there.
                Step{Step::Kind::Run,
                     {"held"},
                     0,
                     "Files/Work\t2\t{time}\n",
                     "2 of the 3 items of {tmp}/calendars/Work are gone from its folder; their "
                     "deletion waits for a yes"},
                ok({"held"}, "Files/Work\t2\t{time}\n"),
                ok({"list", "--folder", "Files/Work"}, "{line}\n{line}\n{line}\n"),
                fails(2, {"held", "forget", "Files/Work"}, "unknown held action"),
                fails(1, {"held", answer, "Files/Nowhere"}, "unknown folder path"),
                ok({"held", answer, "Files/Work"}, "2\n"), ok({"held"}),
                ok({"list", "--folder", "Files/Work"}, listed)};
        };
        // restore brings the two missing items back, so three remain listed.
        QTest::addRow("held deletions restored")
            << heldSteps("restore", "{line}\n{line}\n{line}\n");
        // apply carries out the two deletions, leaving one item.
        QTest::addRow("held deletions applied") << heldSteps("apply", "{line}\n");
        // A contact exports to a .vcf file and imports again next to itself ({1} and {3}), and the
        // post office transport still delivers a message sent to oneself.
        QTest::addRow("init --vdir makes the default folders as directories") << QList<Step>{
            ok({"init", "--address", "me@example.org", "--post-office", "{tmp}/post office",
                "--vdir", "{tmp}/files"},
               "{tmp}/profile\n"),
            ok({"add", "--folder", "Personal Folders/Contacts", "--class", "IPM.Contact",
                "--subject", "Ann Lee", "--set", "FullName=Ann Lee", "--set",
                "MobileTelephoneNumber=+49 170 1234567"},
               "{message-id}\n"),
            ok({"export", "{1}", "{tmp}/ann.vcf"}),
            ok({"import", "{tmp}/ann.vcf", "--folder", "Personal Folders/Contacts"},
               "{message-id}\n"),
            ok({"list", "--folder", "Personal Folders/Contacts"},
               "{1}\tIPM.Contact\tAnn Lee\n{3}\tIPM.Contact\tAnn Lee\n"),
            ok({"send", "--to", "me@example.org", "--subject", "To myself"}, "{message-id}\n"),
            ok({"send-receive"}, "sent\t0\nreceived\t1\n"),
            ok({"list", "--folder", Inbox}, "{message-id}\tIPM.Note\tTo myself\n")};
        // bad.ics starts like iCalendar but goes on with other text, so import fails and the
        // Calendar stays empty.
        QTest::addRow("import an .ics file that is not iCalendar") << QList<Step>{
            init(),
            fails(1, {"import", "{tmp}/bad.ics", "--folder", calendar}, "import: bad.ics: "),
            ok({"list", "--folder", calendar})};
        // Exporting an appointment to a .vcf name is refused, and the message names the class.
        QTest::addRow("export an appointment as a vCard") << QList<Step>{
            init(),
            ok({"add", "--folder", calendar, "--class", "IPM.Appointment", "--subject", "x"},
               "{message-id}\n"),
            fails(1, {"export", "{1}", "{tmp}/x.vcf"},
                  "a IPM.Appointment cannot be written as vcf")};
        // plain.txt is a file, so it is refused as a store directory and the store list is
        // unchanged.
        QTest::addRow("add-store on a file")
            << QList<Step>{init(),
                           fails(1, {"add-store", "--vdir", "{tmp}/plain.txt", "--name", "Files"},
                                 "plain.txt is not a folder"),
                           ok({"stores"}, "{store-id}\t2\tPersonal Folders\n")};
        // --name is required, checked as usage before any profile is needed.
        QTest::addRow("add-store without a name")
            << QList<Step>{fails(2, {"add-store", "--vdir", "{tmp}"}, "missing --name NAME")};

        // Sending
        QTest::addRow("send delivers and files the copy in Sent Items") << QList<Step>{
            init(),
            ok({"send", "--to", "ann@example.org", "--to", "bob@example.org", "--subject", "News",
                "--body", "Hi", "--attach", "{tmp}/data.bin"},
               "{message-id}\n"),
            ok({"list", "--folder", "Personal Folders/Outbox"}),
            ok({"list", "--folder", "Personal Folders/Drafts"}),
            ok({"list", "--folder", "Personal Folders/Sent Items"}, "{1}\tIPM.Note\tNews\n"),
            ok({"show", "{1}"}, "{1}\tIPM.Note\tNews\n"
                                "folder\tPersonal Folders/Sent Items\n"
                                "created\t{time}\nmodified\t{time}\nbody\tHi\n"
                                "to\tann@example.org\tann@example.org\n"
                                "to\tbob@example.org\tbob@example.org\n"
                                "attachment\tdata.bin\t256\n{version}\n")};
        // send already delivers through the post office, so the pass reports sent 0. The first
        // pass picks up one message and the second finds none.
        QTest::addRow("send-receive fetches what arrived") << QList<Step>{
            init(),
            ok({"send", "--to", "me@example.org", "--subject", "To myself"}, "{message-id}\n"),
            ok({"send-receive"}, "sent\t0\nreceived\t1\n"),
            ok({"list", "--folder", Inbox}, "{message-id}\tIPM.Note\tTo myself\n"),
            ok({"send-receive"}, "sent\t0\nreceived\t0\n")};
        // Offline, send exits 1 yet prints the id and keeps the message in the Outbox;
        // send-receive refuses outright.
        QTest::addRow("send while offline waits in the Outbox") << QList<Step>{
            ok({"init", "--address", "me@example.org", "--post-office", "{tmp}/post office",
                "--offline"},
               "{tmp}/profile\n"),
            Step{Step::Kind::Run,
                 {"send", "--to", "ann@example.org", "--subject", "Later"},
                 1,
                 "{message-id}\n",
                 "the profile is offline"},
            ok({"list", "--folder", "Personal Folders/Outbox"}, "{1}\tIPM.Note\tLater\n"),
            fails(1, {"send-receive"}, "offline")};
        // A refused address leaves no draft behind.
        QTest::addRow("send to a bad address")
            << QList<Step>{init(),
                           fails(2, {"send", "--to", "bob", "--subject", "x"},
                                 "send: --to: \"bob\" is not an e-mail address"),
                           ok({"list", "--folder", "Personal Folders/Drafts"})};
        QTest::addRow("send without --to")
            << QList<Step>{fails(2, {"send", "--subject", "x"}, "send: missing --to ADDR")};
        // Keys: made with the profile, listed, forgotten
        QTest::addRow("keys of a new profile")
            << QList<Step>{init(), ok({"keys"}, "own\tme@example.org\t{fingerprint}\n"),
                           ok({"keys"}, "own\tme@example.org\t{fingerprint}\n")};
        // Forgetting a key for an address with no key is an error, not a no-op.
        QTest::addRow("keys forget an address never heard from")
            << QList<Step>{init(), fails(1, {"keys", "forget", "cleo@example.org"},
                                         "keys: no key is known for \"cleo@example.org\"")};
        // Unknown actions are usage errors that quote the action.
        QTest::addRow("keys with an unknown action")
            << QList<Step>{init(), fails(2, {"keys", "list"}, "unknown keys action \"list\"")};
        // Without a profile, the message points to mailstore init.
        QTest::addRow("keys without a profile")
            << QList<Step>{fails(1, {"keys"}, "mailstore init")};

        // Command lines; none of them gets as far as the (missing) profile
        QTest::addRow("unknown option") << QList<Step>{
            fails(2, {"list", "--folder", Inbox, "--foo"}, "list: unknown option --foo")};
        // Options placed before the command are checked too.
        QTest::addRow("unknown option before the command")
            << QList<Step>{fails(2, {"--foo=1", "stores"}, "unknown option --foo")};
        // "--folder=PATH" counts as the same option as "--folder PATH".
        QTest::addRow("option given twice") << QList<Step>{
            fails(2, {"list", "--folder", Inbox, "--folder=" + Inbox}, "--folder is given twice")};
        QTest::addRow("option without its value")
            << QList<Step>{fails(2, {"list", "--folder"}, "--folder needs a value (PATH)")};
        // Flags refuse the "=value" form.
        QTest::addRow("flag with a value") << QList<Step>{
            fails(2, {"delete", NoSuchMessage, "--permanent=yes"}, "--permanent takes no value")};
        QTest::addRow("missing entry id")
            << QList<Step>{fails(2, {"show"}, "show: missing ENTRYID")};
        QTest::addRow("unexpected argument")
            << QList<Step>{fails(2, {"stores", "extra"}, "stores: unexpected argument \"extra\"")};
        QTest::addRow("unknown command")
            << QList<Step>{fails(2, {"frobnicate"}, "unknown command \"frobnicate\"")};
        // Only "--profile PATH" is passed, so no command follows the options.
        QTest::addRow("no command") << QList<Step>{fails(2, {}, "missing command")};
    }

    // Runs one row: builds the temporary folder and its fixture files, then executes the steps in
    // order, stopping at the first failed check.
    void commandLines()
    {
        QFETCH(QList<Step>, steps);
        // Removed when the row ends, so rows share no files; its path becomes "{tmp}".
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        m_tmp = dir.path();
        m_firstFields.clear();
        // plain.txt, bad.ics and data.bin are the inputs that rows import, attach or add as
        // stores; each row gets fresh copies.
        QFile text(m_tmp + "/plain.txt");
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("This is not a message file.\n");
        text.close();
        QFile bad(m_tmp + "/bad.ics");
        QVERIFY(bad.open(QIODevice::WriteOnly));
        bad.write("BEGIN:VCALENDAR\r\nnot really\r\n");
        bad.close();
        QFile binary(m_tmp + "/data.bin");
        QVERIFY(binary.open(QIODevice::WriteOnly));
        // Bytes 0 to 255 once each, 256 in all, which is the size show reports for the attachment.
        for (int i = 0; i < 256; ++i)
            binary.putChar(char(i));
        binary.close();

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Only steps made with withEnvironmentProfile rely on this. The others pass --profile,
        // which the "profile from MAILSTORE_PROFILE" row shows wins over the variable.
        environment.insert("MAILSTORE_PROFILE", m_tmp + "/env-profile");
        const QString profile = m_tmp + "/profile";

        for (qsizetype i = 0; i < steps.size(); ++i) {
            const Step &step = steps.at(i);
            QStringList args;
            for (const QString &a : step.args)
                args << expand(a, Form::Text);
            // Labels every failure with the step's index and its expanded command line.
            const QByteArray where =
                "step " + QByteArray::number(i) + ": " + args.join(u' ').toUtf8();
            // Only .ics and .vcf files count, sorted by name, and the first ones are removed. The
            // row fails if fewer exist than the count.
            if (step.kind == Step::Kind::RemoveFiles) {
                QDir directory(args.value(0));
                const QStringList files =
                    directory.entryList({"*.ics", "*.vcf"}, QDir::Files, QDir::Name);
                QVERIFY2(files.size() >= args.value(1).toInt(), where.constData());
                for (const QString &name : files.mid(0, args.value(1).toInt()))
                    QVERIFY2(directory.remove(name), where.constData());
                m_firstFields << QString();
                continue;
            }
            if (step.kind == Step::Kind::AddStore) {
                // Loads the profile from disk and adds the store directly, so the step needs an
                // earlier init in its row.
                mailstore::Profile p = mailstore::Profile::load(profile);
                p.addStore(args.value(0), StoreKind(5), mailstore::Store::Folders::None);
                m_firstFields << QString();
                continue;
            }
            if (step.profile == Step::ProfileOption::Given)
                args = QStringList{"--profile", profile} + args;

            QProcess process;
            process.setProcessEnvironment(environment);
            process.start(MAILSTORE_PROGRAM, args);
            // One minute per step; a process that does not finish fails the row with its command
            // line.
            QVERIFY2(process.waitForFinished(60000), where.constData());
            // A crash is reported here, before the exit code is looked at.
            QCOMPARE(process.exitStatus(), QProcess::NormalExit);
            const QString out = QString::fromUtf8(process.readAllStandardOutput());
            const QString err = QString::fromUtf8(process.readAllStandardError());
            const QByteArray report =
                where + "\nstdout:\n" + out.toUtf8() + "stderr:\n" + err.toUtf8();
            QVERIFY2(process.exitCode() == step.exitCode, report.constData());
            // anchoredPattern makes the expected text cover the whole of stdout.
            const QRegularExpression expectedOut(
                QRegularExpression::anchoredPattern(expand(step.out, Form::Regex)));
            QVERIFY2(expectedOut.match(out).hasMatch(), report.constData());
            // An empty err demands empty stderr; otherwise the expanded err need only occur
            // somewhere in it.
            if (step.err.isEmpty())
                QVERIFY2(err.isEmpty(), report.constData());
            else
                QVERIFY2(QRegularExpression(expand(step.err, Form::Regex)).match(err).hasMatch(),
                         report.constData());
            // Records the first line's text up to its first tab: the id from add or mkdir, the
            // profile path from init, and an empty string when stdout is empty.
            m_firstFields << out.section(u'\n', 0, 0).section(u'\t', 0, 0);
        }
    }
};

QTEST_GUILESS_MAIN(TestMailstoreCommand)
#include "tst_mailstorecommand.moc"
