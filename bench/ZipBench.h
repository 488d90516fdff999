#pragma once

// What the split-zip benchmarks share: the sample package, running a program with its time and
// peak memory, medians and the sizes of an archive's parts.
//
// The sample package of the split-zip benchmarks: a folder of item files the way a large shared
// folder is exported, 8-150 KB each (most near the small end). A quarter are random bytes (what
// attachments like photos and PDFs look like to deflate); the rest resemble Outlook .msg files:
// compound-file header and allocation tables, directory entries with UTF-16 stream names, property
// records, a UTF-16 body of repetitive business text and some binary properties (entry ids,
// GUIDs, compressed RTF). Deterministic for a given seed.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace benchpkg {

struct Package {
    QString baseDir; // the directory holding subDir
    QString subDir;  // the folder packed
    int files = 0;
    qint64 bytes = 0;
};

class ItemWriter {
public:
    explicit ItemWriter(std::mt19937_64 &random) : m_random(random) {}

    QByteArray randomBytes(qsizetype size)
    {
        QByteArray b(size, Qt::Uninitialized);
        auto *p = reinterpret_cast<uchar *>(b.data());
        qsizetype i = 0;
        for (; i + 8 <= size; i += 8) {
            const std::uint64_t v = m_random();
            for (int k = 0; k < 8; ++k)
                p[i + k] = uchar(v >> (8 * k));
        }
        for (; i < size; ++i)
            p[i] = uchar(m_random());
        return b;
    }

    QByteArray messageLike(qsizetype size)
    {
        QByteArray b;
        b.reserve(size + 4096);
        // Compound file header: signature, fields, then the DIFAT full of free markers.
        b.append("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8);
        b.append(QByteArray(16, '\0'));
        b.append("\x3e\x00\x03\x00\xfe\xff\x09\x00\x06\x00", 10);
        b.append(QByteArray(512 - b.size(), '\xff'));
        // An allocation table: mostly consecutive sector numbers.
        const int sectors = int(size / 512);
        for (int i = 0; i < std::min(sectors, 128); ++i)
            appendU32(b, i + 1 == sectors ? 0xfffffffe : quint32(i + 1));
        while (b.size() < size) {
            switch (m_random() % 8) {
            case 0:
                directoryEntry(b);
                break;
            case 1:
            case 2:
                properties(b);
                break;
            case 3:
                b.append(randomBytes(qsizetype(16 + m_random() % 240)));
                break;
            default:
                body(b);
                break;
            }
        }
        b.truncate(size);
        return b;
    }

private:
    static void appendU32(QByteArray &b, quint32 v)
    {
        const char c[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
        b.append(c, 4);
    }

    static void appendUtf16(QByteArray &b, const QString &s)
    {
        b.append(reinterpret_cast<const char *>(s.utf16()), s.size() * 2);
    }

    void directoryEntry(QByteArray &b)
    {
        static const char *const tags[] = {"0037001F", "1000001F", "0E1D001F", "0C1A001F",
                                           "5D01001F", "0FFF0102", "3001001F", "39FE001F"};
        QByteArray entry(128, '\0');
        QString name = QStringLiteral("__substg1.0_") + QLatin1String(tags[m_random() % 8]);
        std::memcpy(entry.data(), name.utf16(), size_t(name.size() * 2));
        entry[64] = char((name.size() + 1) * 2);
        entry[66] = 2;
        const QByteArray ids = randomBytes(12);
        std::memcpy(entry.data() + 68, ids.constData(), 12);
        b.append(entry);
    }

    void properties(QByteArray &b)
    {
        for (int i = 0; i < 16; ++i) {
            appendU32(b, 0x0e000003u + quint32(m_random() % 64) * 0x10000u);
            appendU32(b, 6);
            const quint64 v = m_random() % 4 == 0 ? m_random() : m_random() % 1000;
            appendU32(b, quint32(v));
            appendU32(b, quint32(v >> 32));
        }
    }

    void body(QByteArray &b)
    {
        static const char *const words[] = {
            "the",      "meeting",  "project",  "schedule", "please",  "review",   "attached",
            "document", "regards",  "thanks",   "budget",   "quarter", "report",   "team",
            "customer", "order",    "invoice",  "delivery", "update",  "status",   "next",
            "week",     "Monday",   "Friday",   "office",   "call",    "agenda",   "minutes",
            "approval", "contract", "proposal", "deadline", "we",      "will",     "should",
            "could",    "you",      "our",      "for",      "and",     "with",     "from",
            "about",    "before",   "after",    "sales",    "support", "question", "answer"};
        QString text;
        const int sentences = int(2 + m_random() % 6);
        for (int s = 0; s < sentences; ++s) {
            const int n = int(5 + m_random() % 12);
            for (int w = 0; w < n; ++w) {
                text += QLatin1String(words[m_random() % (sizeof words / sizeof *words)]);
                text += w + 1 < n ? u' ' : u'.';
            }
            text += m_random() % 3 == 0 ? QStringLiteral("\r\n") : QStringLiteral(" ");
        }
        appendUtf16(b, text);
    }

    std::mt19937_64 &m_random;
};

// Writes `files` item files below baseDir/PKG/items (and an index file beside them).
inline Package generate(const QString &baseDir, int files = 2000, std::uint64_t seed = 20250301)
{
    std::mt19937_64 random(seed);
    ItemWriter writer(random);
    Package p{baseDir, QStringLiteral("PKG"), 0, 0};
    const QString items = baseDir + QStringLiteral("/PKG/items");
    if (!QDir().mkpath(items)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(items));
        std::exit(1);
    }
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    QByteArray index;
    for (int i = 0; i < files; ++i) {
        // Skewed towards small items: about 57 KB on average.
        const auto size = qsizetype(8000 + 142000 * std::pow(unit(random), 1.9));
        const bool incompressible = i % 4 == 3;
        const QByteArray content =
            incompressible ? writer.randomBytes(size) : writer.messageLike(size);
        const QString name = QStringLiteral("%1/%2.msg").arg(items).arg(i, 5, 10, QChar(u'0'));
        QFile f(name);
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(name));
            std::exit(1);
        }
        index += QStringLiteral("<item file=\"%1.msg\" size=\"%2\"/>\n")
                     .arg(i, 5, 10, QChar(u'0'))
                     .arg(size)
                     .toUtf8();
        p.bytes += size;
        ++p.files;
    }
    QFile info(baseDir + QStringLiteral("/PKG/info.xml"));
    if (!info.open(QIODevice::WriteOnly) || info.write(index) != index.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(info.fileName()));
        std::exit(1);
    }
    p.bytes += index.size();
    ++p.files;
    return p;
}

// How a child process went.
struct Run {
    double seconds = 0;
    long peakKiB = 0; // ru_maxrss
    bool ok = false;
};

// Runs `program` with `args` in `workDir` with its output discarded, and measures it.
inline Run run(const QString &program, const QStringList &args, const QString &workDir = {})
{
    std::vector<QByteArray> storage{QFile::encodeName(program)};
    for (const QString &a : args)
        storage.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const QByteArray dir = QFile::encodeName(workDir);

    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!dir.isEmpty() && ::chdir(dir.constData()) != 0)
            ::_exit(126);
        [[maybe_unused]] FILE *quiet = ::freopen("/dev/null", "w", stdout);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    Run r;
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid)
        return r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peakKiB = usage.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!r.ok)
        std::fprintf(stderr, "%s failed (status %d)\n", qPrintable(program), status);
    return r;
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The total size of the files in `dir` whose names start with `stem`.
inline qint64 archiveSize(const QString &dir, const QString &stem)
{
    qint64 total = 0;
    for (const QFileInfo &f : QDir(dir).entryInfoList({stem + u'*'}, QDir::Files))
        total += f.size();
    return total;
}

inline void removeAll(const QString &path)
{
    if (QFileInfo(path).isDir())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}

} // namespace benchpkg
