#pragma once

// Unpacking into a directory from a stranger's archive: directories opened one segment at a time
// without following links, files written under temporary names and renamed into place only when
// all are whole. Internal to platform/zip/.

#include "platform/zip/ZipFormat.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <map>
#include <vector>

namespace zipread {

// The unpacking directory as entries see it: directories are created and opened one segment at
// a time without following symbolic links, files are first written to temporary names beside
// their targets and renamed into place by commit(). Until then, the destructor removes what was
// created.
class Extraction {
public:
    // Unpacks below `destDir`, created when missing; `names` are the archive's entry names,
    // which no temporary name may take.
    Extraction(const QString &destDir, const QSet<QByteArray> &names);
    ~Extraction();

    Extraction(const Extraction &) = delete;
    Extraction &operator=(const Extraction &) = delete;

    // What directory() does about a directory that does not exist.
    enum class Missing { Create, Fail };

    // The descriptor of directory `path` ("a/b", relative, no trailing slash; empty for the
    // root), created with its parents as needed; owned by this object.
    int directory(const QByteArray &path, Missing missing = Missing::Create);

    // A new temporary file for the entry `name`, open for writing; the file is remembered and
    // renamed to `name` by commit(). A test's read-only disk (WriteFailures in platform/Seams.h)
    // refuses the file here; a test's full disk hands out a descriptor whose writes fail with
    // ENOSPC, as the entry's first write would on a disk without room.
    [[nodiscard]] zipformat::UniqueFd createFile(const QByteArray &name);

    // Renames every file written to its name.
    void commit();

private:
    struct Pending {
        QByteArray dir;
        QByteArray leaf;
        QByteArray temporary;
    };

    static zipformat::UniqueFd openDirectory(int parent, const QByteArray &segment);

    // Removes what was created: never throws.
    void rollBack() noexcept;

    const QSet<QByteArray> &m_names;
    QString m_shownRoot;
    QByteArray m_rootPath; // set when the root was created here
    zipformat::UniqueFd m_root;
    std::map<QByteArray, zipformat::UniqueFd> m_dirs;
    std::vector<QByteArray> m_createdDirs; // in the order of creation
    std::vector<Pending> m_pending;
    std::vector<Pending> m_renamed;
    bool m_committed = false;
};

} // namespace zipread
