#include "EditorApp.h"

#include <QAction>
#include <QMenu>

const char kLoadTestSwitch[] = "--load-test";

CEditorWindows::CEditorWindows(IEditorUi& ui, const QStringList& arguments)
    : form1(ui), formAbout(), formLoadTest(ui), form2() {
  Form1 = &form1;
  FormAbout = &formAbout;
  FormLoadTest = &formLoadTest;
  Form2 = &form2;
  // A developer's way to the load test, which no menu shows otherwise.
  if (arguments.mid(1).contains(QString::fromLatin1(kLoadTestSwitch)))
    form1.Test1->menuAction()->setVisible(true);
}

CEditorWindows::~CEditorWindows() {
  Form2 = nullptr;
  FormLoadTest = nullptr;
  FormAbout = nullptr;
  Form1 = nullptr;
}
