// Draws the main window with a shared folder selected into a PNG, for the README:
//   scripts/screenshot docs/mainform.png
// Run by the script under Xvfb with a fresh profile; not a test. With "--screen FILE" it saves
// the whole screen instead (the two-computer picture: scripts/demo --screenshot).

#include "app/Main.h"
#include "tree/DruTree.h"

#include <QApplication>
#include <QScreen>
#include <QTreeWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    if (argc == 3 && qstrcmp(argv[1], "--screen") == 0)
        return QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromLocal8Bit(argv[2]))
                   ? 0
                   : 1;
    TMainForm form(TMainForm::Show::Window);
    if (form.failed())
        return 1;
    QTreeWidgetItem *personal = form.FoldersVST().topLevelItem(0);
    for (int i = 0; i < personal->childCount(); ++i)
        if (NodeData(*personal->child(i)).Subject == u"Calendar")
            form.FoldersVST().setCurrentItem(personal->child(i));
    Dialogs::setNextAnswer(DialogKind::Input, {true, QStringLiteral("ben@example.test"), {}});
    form.AddButtonClick();
    Dialogs::setNextAnswer(DialogKind::Input, {true, QStringLiteral("cy@example.test"), {}});
    form.AddButtonClick();
    form.ItemsVST().topLevelItem(1)->setData(1, Qt::EditRole, QStringLiteral("Deny"));
    form.resize(760, 520);
    app.processEvents();
    return form.grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
