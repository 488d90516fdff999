#pragma once

#include "settings/XmlDocument.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>

// When a store writes its file.
enum class SaveMode {
    AfterEveryWrite, // config.xml: every write reaches the disk before the call returns
    OnFlush,         // user.uxm and info.xml: on flush, on detaching and (if set) by the timer
};

// When a store reads its file again.
enum class ReloadMode {
    WhenFileChanges, // before every access whose file's time, size or identity has changed
    WhenNamed,       // only when the file name is set
};

// The XML key-value store behind config.xml, user.uxm and each package's info.xml.
//
// A key path is a "\"-separated list of segments. Each segment is cleaned (see cleanSegment) and
// names one nested element below the root; the text of the last one is the value. Reads of a
// missing key return the caller's default and create nothing; writes create what is missing.
// Files are written whole into a temporary file beside them and renamed over the old one, so a
// crash leaves either the old or the new file, never a mix.
//
// A file that cannot be read or parsed is moved aside as "<file>.broken" and the store starts
// empty, so the next save cannot overwrite what a person may still want to recover.
class XmlStorage : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString rootName;
        SaveMode save = SaveMode::OnFlush;
        ReloadMode reload = ReloadMode::WhenNamed;
        // With OnFlush: save this long after a change, so that a killed process loses at most
        // that much. Zero: no timer.
        std::chrono::milliseconds autoSaveDelay{0};
    };

    // config.xml: root "Configuration", saved after every write, reloaded when changed on disk.
    [[nodiscard]] static Options configOptions();
    // user.uxm: root "Info", saved on flush and one second after a change.
    [[nodiscard]] static Options exportMapOptions();
    // info.xml of a package: root "Info", saved when detached or flushed.
    [[nodiscard]] static Options packageInfoOptions();

    explicit XmlStorage(Options options, QObject *parent = nullptr);
    // Saves unsaved changes (errors are swallowed: a destructor cannot report them).
    ~XmlStorage() override;

    // Saves unsaved changes to the current file, then loads `fileName` (empty: detach). A file
    // that does not exist gives an empty store. Throws Exception when the old file cannot be
    // written; the new file is taken all the same (a store is never stuck on a file it cannot
    // write) and the changes that could not be saved are gone.
    void setFileName(const QString &fileName);
    [[nodiscard]] const QString &fileName() const { return m_fileName; }
    // Where the last load moved an unreadable file aside ("<file>.broken"); empty when the file
    // was read, was missing, or could not even be moved.
    [[nodiscard]] const QString &setAside() const { return m_setAside; }

    [[nodiscard]] QString readString(QStringView path, const QString &defaultValue = {});
    // Throws Exception when a store that saves after every write cannot write its file; the
    // value is kept in memory and the next write tries again.
    void writeString(QStringView path, const QString &value);
    // The stored number; `defaultValue` when the key is missing; -1 when the stored text is not
    // a decimal number.
    [[nodiscard]] int readInteger(QStringView path, int defaultValue);
    void writeInteger(QStringView path, int value);
    // "TRUE", "YES", "Y" read as true and "FALSE", "NO", "N" as false (any case); anything
    // else gives the default.
    [[nodiscard]] bool readBoolean(QStringView path, bool defaultValue);
    [[nodiscard]] bool valueExists(QStringView path);
    // Removes the key's element and everything below it; nothing happens when it is missing.
    void deleteValue(QStringView path);

    // Writes unsaved changes now. Throws Exception when the file cannot be written.
    void flush();
    [[nodiscard]] bool hasUnsavedChanges() const { return m_dirty; }

    // Holds the saves of a store that saves after every write, so that a group of writes that
    // only makes sense whole (one folder's sharing list) reaches the disk in one replacement of
    // the file: a crash keeps either all of it or none. commit() saves (and throws as
    // writeString does); a batch left without commit keeps its changes unsaved until the next
    // write or flush. Batches may nest; the outermost commit saves.
    class Batch {
    public:
        explicit Batch(XmlStorage &storage) : m_storage(storage) { ++m_storage.m_batchDepth; }
        ~Batch()
        {
            if (!m_ended)
                --m_storage.m_batchDepth;
        }
        void commit()
        {
            m_ended = true;
            if (--m_storage.m_batchDepth == 0 &&
                m_storage.m_options.save == SaveMode::AfterEveryWrite)
                m_storage.save();
        }
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;

    private:
        XmlStorage &m_storage;
        bool m_ended = false;
    };

    // The timer that saves an OnFlush store after a change: single-shot, started by the first
    // change after a save and not restarted by later ones, so a long run of changes still
    // reaches the disk every interval.
    [[nodiscard]] QTimer &autoSaveTimer() { return m_autoSave; }

    // The element name for one key segment: trimmed of characters up to code 32 at both ends,
    // white space and every character other than A-Z, a-z, 0-9, "-", ".", ":" and "_" made "_".
    [[nodiscard]] static QString cleanSegment(QStringView segment);

private:
    struct FileStamp {
        bool exists = false;
        qint64 modifiedNs = 0;
        qint64 size = 0;
        quint64 inode = 0;
        bool operator==(const FileStamp &) const = default;
    };
    [[nodiscard]] static FileStamp stampOf(const QString &fileName);

    void load();
    void reloadIfChanged();
    void changed();
    void save();
    [[nodiscard]] XmlElement *find(QStringView path) const;

    Options m_options;
    QString m_fileName;
    std::unique_ptr<XmlElement> m_root;
    FileStamp m_loadedStamp;
    QString m_setAside;
    bool m_dirty = false;
    int m_batchDepth = 0;
    QTimer m_autoSave;
};
