/*
 * Tests FormStorage, which reads and writes a form's keys through an XmlStorage and saves and
 * restores a widget's placement there. Each test builds its own XmlStorage on a file in the
 * temporary directory and wraps it in a FormStorage. Values are checked both through the form and
 * straight through the store. The placement tests save a widget's geometry, then read the raw keys
 * or restore into a fresh widget, changing keys in between to show when restoring is refused.
 */
#include "settings/FormStorage.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

class TestFormStorage : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;

private slots:
    void keysLieBelowTheWindowsElement()
    {
        XmlStorage store(XmlStorage::configOptions());
        store.setFileName(m_dir.filePath("keys.xml"));
        FormStorage form(store);
        form.writeString(u"FoldersVST\\CheckedFolders-ABC", "X,Y");
        form.writeInteger(u"ItemsVST\\Column0Width", 190);
        // Reading the full path from the store shows that the form's keys lie beneath the MainForm
        // element.
        QCOMPARE(store.readString(u"MainForm\\FoldersVST\\CheckedFolders-ABC"), QString("X,Y"));
        QCOMPARE(form.readInteger(u"ItemsVST\\Column0Width", 184), 190);
        // A key that was never written gives back the caller's default.
        QCOMPARE(form.readInteger(u"ItemsVST\\Column1Width", 50), 50);
    }

    void placementIsRestored()
    {
        XmlStorage store(XmlStorage::configOptions());
        store.setFileName(m_dir.filePath("placement.xml"));
        FormStorage form(store);
        QWidget saved;
        saved.setGeometry(40, 50, 300, 200);
        form.savePlacement(saved);
        // NormPos holds left, top, right and bottom, not width and height: 40+300 gives 340 and
        // 50+200 gives 250.
        QCOMPARE(form.readString(u"NormPos"), QString("40,50,340,250"));
        // A second copy of the position is stored under a key that names the virtual desktop size.
        const QSize desktop = QGuiApplication::primaryScreen()->virtualSize();
        QCOMPARE(form.readString(
                     QStringLiteral("NormPos(%1x%2)").arg(desktop.width()).arg(desktop.height())),
                 QString("40,50,340,250"));
        QCOMPARE(form.readInteger(u"ShowCmd", 0), 1);

        QWidget restored;
        // restorePlacement returns true only when it applied the stored geometry.
        QVERIFY(form.restorePlacement(restored));
        QCOMPARE(restored.geometry(), QRect(40, 50, 300, 200));
    }

    // A placement saved for other circumstances is not applied.
    void placementNotApplied_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::newRow("other pixels per inch") << "PixelsPerInch"
                                               << "1";
        QTest::newRow("off every screen") << "NormPos"
                                          << "-20000,-20000,-19000,-19000";
        QTest::newRow("garbage position") << "NormPos"
                                          << "1,2,x";
    }
    void placementNotApplied()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        XmlStorage store(XmlStorage::configOptions());
        // Each data row gets its own file, named after its tag, so no row sees another row's keys.
        store.setFileName(m_dir.filePath(QStringLiteral("%1.xml").arg(QTest::currentDataTag())));
        FormStorage form(store);
        QWidget saved;
        saved.setGeometry(40, 50, 300, 200);
        form.savePlacement(saved);
        // The changed key is written after the save, so it replaces the value that savePlacement
        // stored.
        form.writeString(key, value);
        const QSize desktop = QGuiApplication::primaryScreen()->virtualSize();
        // Removing the copy keyed by the desktop size means restoring has to go through the
        // changed keys.
        form.deleteValue(
            QStringLiteral("NormPos(%1x%2)").arg(desktop.width()).arg(desktop.height()));

        QWidget restored;
        restored.setGeometry(5, 6, 70, 80);
        // On refusal, the widget keeps the geometry it was given just above.
        QVERIFY(!form.restorePlacement(restored));
        QCOMPARE(restored.geometry(), QRect(5, 6, 70, 80));
    }
};

QTEST_MAIN(TestFormStorage)
#include "tst_formstorage.moc"
