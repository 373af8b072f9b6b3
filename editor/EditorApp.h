// The editor's four windows, created at start-up in their order and kept
// until the program ends: the main window (whose creation loads the device
// configuration), the About window, the load test window and Preferences.
#pragma once

#include <QStringList>

#include "About.h"
#include "Cardloom_Main.h"
#include "Cardloom_Settings.h"
#include "EditorUi.h"
#include "LoadTestF.h"

// The command-line switch that shows the hidden Test menu.
extern const char kLoadTestSwitch[];

class CEditorWindows {
 public:
  // Creates the windows and sets the process-wide references to them.
  // `arguments` are the program's arguments (the program name first).
  CEditorWindows(IEditorUi& ui, const QStringList& arguments);
  ~CEditorWindows();
  CEditorWindows(const CEditorWindows&) = delete;
  CEditorWindows& operator=(const CEditorWindows&) = delete;

  TForm1 form1;
  TFormAbout formAbout;
  TFormLoadTest formLoadTest;
  TForm2 form2;
};
