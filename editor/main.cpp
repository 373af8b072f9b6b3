// CardloomEdit: start-up and shut-down of the editor.
//
//   CardloomEdit [--load-test]
//
// --load-test shows the Test menu, which is hidden otherwise, so a developer
// can reach the load test window through "&Load test".
#include <QApplication>
#include <QMessageBox>
#include <exception>

#include "EditorApp.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  try {
    CQtEditorUi ui;
    CEditorWindows windows(ui, QApplication::arguments());
    windows.form1.show();
    // Runs until the main window closes; leaving this block destroys the
    // windows, and the main window frees the device configuration.
    return QApplication::exec();
  } catch (const std::exception& error) {
    QMessageBox::critical(nullptr, QStringLiteral("CardloomEdit"), QString::fromLocal8Bit(error.what()));
    return 1;
  }
}
