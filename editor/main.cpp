// CardloomEdit: start-up and shut-down of the editor.
//
//   CardloomEdit [--load-test]
//
// --load-test shows the Test menu, which is hidden otherwise, so a developer
// can reach the load test window through "&Load test".
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QStringList>
#include <exception>

#include "About.h"
#include "Cardloom_Main.h"
#include "Cardloom_Settings.h"
#include "EditorUi.h"
#include "LoadTestF.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  const bool showTestMenu = QApplication::arguments().contains(QStringLiteral("--load-test"));
  try {
    CQtEditorUi ui;
    // The main window first: creating it loads the device configuration.
    TForm1 form1(ui);
    Form1 = &form1;
    TFormAbout formAbout;
    FormAbout = &formAbout;
    TFormLoadTest formLoadTest(ui);
    FormLoadTest = &formLoadTest;
    TForm2 form2;
    Form2 = &form2;

    if (showTestMenu) form1.Test1->menuAction()->setVisible(true);
    form1.show();
    const int result = QApplication::exec();

    Form2 = nullptr;
    FormLoadTest = nullptr;
    FormAbout = nullptr;
    return result;
  } catch (const std::exception& error) {
    QMessageBox::critical(nullptr, QStringLiteral("CardloomEdit"), QString::fromLocal8Bit(error.what()));
    return 1;
  }
}
