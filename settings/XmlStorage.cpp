/*
 * Implements the store on an in-memory XmlElement tree that is loaded from the file and always
 * saved whole through writeFileAtomically. forEachSegment splits and cleans a key path, and child
 * or ensureChild walk it one segment at a time. Every read and write first calls reloadIfChanged,
 * which compares a stat stamp with the one taken at the last load or save. A change calls
 * changed(), which either saves at once or arms the single-shot timer. load resets the tree, the
 * dirty flag, the stamp and setAside before reading, so a failed parse leaves an empty store.
 */
#include "settings/XmlStorage.h"

#include "platform/AtomicFile.h"
#include "platform/Exception.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <optional>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

bool isKeptInName(char16_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
}

// A segment passes through uncopied only when cleanSegment would return it unchanged.
bool isCleanName(QStringView segment)
{
    return !segment.isEmpty() && segment.front().unicode() > 32 && segment.back().unicode() > 32 &&
           std::all_of(segment.begin(), segment.end(),
                       [](QChar c) { return isKeptInName(c.unicode()); });
}

// Calls f(QStringView name) for each non-empty segment of a key path, cleaned; stops when f
// returns false. Segments that need no cleaning (all that the system writes) cost no copy.
template<class F> void forEachSegment(QStringView path, F &&f)
{
    qsizetype start = 0;
    // Using "<=" lets the last segment end at path.size(). For example, "A\B" gives "A" at 0 and
    // "B" at 2, then start becomes 4 and the loop stops. Empty segments, as in "A\\B", fail
    // isCleanName, clean to empty and are skipped.
    while (start <= path.size()) {
        qsizetype end = path.indexOf(u'\\', start);
        if (end < 0)
            end = path.size();
        const QStringView raw = path.mid(start, end - start);
        start = end + 1;
        if (isCleanName(raw)) {
            if (!f(raw))
                return;
            continue;
        }
        // The view handed to f points into this local copy and is gone after this iteration.
        const QString cleaned = XmlStorage::cleanSegment(raw);
        if (!cleaned.isEmpty() && !f(QStringView(cleaned)))
            return;
    }
}

} // namespace

XmlStorage::Options XmlStorage::configOptions()
{
    return {QStringLiteral("Configuration"), SaveMode::AfterEveryWrite, ReloadMode::WhenFileChanges,
            0ms};
}

XmlStorage::Options XmlStorage::exportMapOptions()
{
    return {QStringLiteral("Info"), SaveMode::OnFlush, ReloadMode::WhenNamed, 1000ms};
}

XmlStorage::Options XmlStorage::packageInfoOptions()
{
    return {QStringLiteral("Info"), SaveMode::OnFlush, ReloadMode::WhenNamed, 0ms};
}

XmlStorage::XmlStorage(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options)),
      m_root(std::make_unique<XmlElement>(m_options.rootName))
{
    m_autoSave.setSingleShot(true);
    m_autoSave.setInterval(m_options.autoSaveDelay);
    // Runs only for stores with a nonzero delay, because changed() starts the timer only then.
    connect(&m_autoSave, &QTimer::timeout, this, [this] {
        try {
            save();
        } catch (const Exception &) {
            LoggedWhenRaised();
            // Already in the error log; the changes stay unsaved and the next change retries.
        }
    });
}

XmlStorage::~XmlStorage()
{
    try {
        save();
    } catch (const Exception &) {
        LoggedWhenRaised();
    }
}

QString XmlStorage::cleanSegment(QStringView segment)
{
    qsizetype first = 0;
    qsizetype last = segment.size();
    while (first < last && segment.at(first).unicode() <= 32)
        ++first;
    while (last > first && segment.at(last - 1).unicode() <= 32)
        --last;
    QString name = segment.mid(first, last - first).toString();
    for (QChar &c : name)
        if (!isKeptInName(c.unicode()))
            c = u'_';
    return name;
}

XmlStorage::FileStamp XmlStorage::stampOf(const QString &fileName)
{
    struct stat st {};
    if (::stat(QFile::encodeName(fileName).constData(), &st) != 0)
        return {};
    // The inode catches a file replaced by rename, as another program's atomic save does, even
    // when its size and time match.
    return {true, qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            qint64(st.st_size), quint64(st.st_ino)};
}

void XmlStorage::setFileName(const QString &fileName)
{
    m_autoSave.stop();
    std::optional<Exception> saveError;
    try {
        // The save error is held rather than thrown, so the new file is still loaded.
        save();
    } catch (const Exception &e) {
        saveError = e;
    }
    m_fileName = fileName;
    load();
    if (saveError)
        throw *saveError;
}

void XmlStorage::load()
{
    // The reset comes first, so a missing file, an empty name or a parse failure each leave an
    // empty, clean store.
    m_root = std::make_unique<XmlElement>(m_options.rootName);
    m_dirty = false;
    m_loadedStamp = {};
    m_setAside.clear();
    if (m_fileName.isEmpty())
        return;
    m_loadedStamp = stampOf(m_fileName);
    if (!m_loadedStamp.exists)
        return;
    try {
        QFile file(m_fileName);
        if (!file.open(QIODevice::ReadOnly))
            throw XmlError(
                QStringLiteral("Cannot read %1: %2").arg(m_fileName, file.errorString()));
        // A large export map is parsed straight from the page cache rather than copied first.
        // Small files (config.xml, which other programs may edit) are read: a file cut short
        // by another process while it is mapped would end this one.
        constexpr qint64 MapFrom = 4 * 1024 * 1024;
        const qint64 size = file.size();
        // Mapping that fails gives nullptr and falls back to readAll. fromRawData does not copy,
        // so `data` is used only while `file` keeps the mapping open.
        uchar *mapped = size >= MapFrom ? file.map(0, size) : nullptr;
        const QByteArray data =
            mapped ? QByteArray::fromRawData(reinterpret_cast<const char *>(mapped), size)
                   : file.readAll();
        std::unique_ptr<XmlElement> root = XmlDocument::parse(data);
        if (root->name() != m_options.rootName)
            throw XmlError(QStringLiteral("%1 has the root element <%2>, not <%3>")
                               .arg(m_fileName, root->name(), m_options.rootName));
        m_root = std::move(root);
    } catch (const XmlError &) {
        // Keep the unreadable file for a person to look at, out of the way of the next save
        // (which would replace it); the store starts empty.
        const QString aside = m_fileName + QStringLiteral(".broken");
        // QFile::rename does not overwrite an existing file, so an older ".broken" is removed
        // first.
        QFile::remove(aside);
        if (QFile::rename(m_fileName, aside))
            m_setAside = aside;
        // After the move no file is there, and an empty stamp matches that.
        m_loadedStamp = {};
    }
}

void XmlStorage::reloadIfChanged()
{
    if (m_options.reload != ReloadMode::WhenFileChanges || m_fileName.isEmpty())
        return;
    if (stampOf(m_fileName) != m_loadedStamp)
        load();
}

void XmlStorage::changed()
{
    m_dirty = true;
    // Inside a batch, the config store skips this save. Its zero delay starts no timer, so the
    // change waits for commit().
    if (m_options.save == SaveMode::AfterEveryWrite && m_batchDepth == 0)
        save();
    else if (m_options.autoSaveDelay > 0ms && !m_autoSave.isActive() && !m_fileName.isEmpty())
        m_autoSave.start();
}

void XmlStorage::save()
{
    if (!m_dirty || m_fileName.isEmpty())
        return;
    QDir().mkpath(QFileInfo(m_fileName).absolutePath());
    // The size hint is the last size plus an eighth: an 800,000-byte file hints 900,000 bytes.
    if (!writeFileAtomically(m_fileName, XmlDocument::serialize(
                                             *m_root, m_loadedStamp.size + m_loadedStamp.size / 8)))
        throw Exception(QStringLiteral("Cannot write the settings file %1").arg(m_fileName));
    m_dirty = false;
    // Restamping after the write keeps reloadIfChanged from taking this store's own save for an
    // outside change.
    m_loadedStamp = stampOf(m_fileName);
}

void XmlStorage::flush()
{
    m_autoSave.stop();
    save();
}

XmlElement *XmlStorage::find(QStringView path) const
{
    XmlElement *element = m_root.get();
    bool any = false;
    forEachSegment(path, [&](QStringView segment) {
        any = true;
        element = element->child(segment);
        return element != nullptr;
    });
    // A path with no segments, such as "" or "\\", finds nothing rather than the root.
    return any ? element : nullptr;
}

QString XmlStorage::readString(QStringView path, const QString &defaultValue)
{
    reloadIfChanged();
    const XmlElement *element = find(path);
    return element ? element->text() : defaultValue;
}

void XmlStorage::writeString(QStringView path, const QString &value)
{
    reloadIfChanged();
    XmlElement *element = m_root.get();
    forEachSegment(path, [&](QStringView segment) {
        element = &element->ensureChild(segment);
        return true;
    });
    if (element == m_root.get())
        return; // a path without a segment names no key
    element->setText(value);
    changed();
}

int XmlStorage::readInteger(QStringView path, int defaultValue)
{
    reloadIfChanged();
    const XmlElement *element = find(path);
    if (!element)
        return defaultValue;
    const QString &text = element->text();
    // Text with a space at either end is refused before conversion: "12" reads 12, while " 12", ""
    // and "1x" read -1.
    bool ok = !text.isEmpty() && !text.front().isSpace() && !text.back().isSpace();
    const int value = ok ? text.toInt(&ok, 10) : 0;
    return ok ? value : -1;
}

void XmlStorage::writeInteger(QStringView path, int value)
{
    writeString(path, QString::number(value));
}

bool XmlStorage::readBoolean(QStringView path, bool defaultValue)
{
    // A missing key gives empty text, which matches no word and so returns the default.
    const QString text = readString(path).toUpper();
    if (text == u"TRUE" || text == u"YES" || text == u"Y")
        return true;
    if (text == u"FALSE" || text == u"NO" || text == u"N")
        return false;
    return defaultValue;
}

bool XmlStorage::valueExists(QStringView path)
{
    reloadIfChanged();
    return find(path) != nullptr;
}

void XmlStorage::deleteValue(QStringView path)
{
    reloadIfChanged();
    XmlElement *parent = m_root.get();
    QString last;
    XmlElement *element = m_root.get();
    // `last` is copied: a cleaned segment's view does not outlive the walk.
    forEachSegment(path, [&](QStringView segment) {
        // `parent` trails `element` by one step, so after the walk it holds the element that owns
        // the last segment.
        parent = element;
        last = segment.toString();
        element = element->child(segment);
        return element != nullptr;
    });
    // Nothing is removed when a step is missing or when the path has no segment, so the root is
    // never deleted.
    if (!element || element == m_root.get())
        return;
    parent->removeChild(last);
    changed();
}
