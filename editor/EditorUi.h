// The editor's seams to the outside world: message boxes, file dialogs,
// modal windows, the error box and the wall clock. The windows ask through
// IEditorUi, so the command logic runs unchanged under a test that answers
// the questions itself.
#pragma once

#include <QDateTime>
#include <QString>

class QDialog;
class QWidget;

// What a file dialog is set up with. The file name is also the dialog's
// memory: the window keeps its current and remembered names here.
struct CFileDialog {
  QString title;                  // window title of the dialog
  QString fileName;               // proposed name; the chosen name afterwards
  QString filter;                 // Qt name-filter list, empty for none
  QString initialDir;             // folder used when fileName names none
  bool openFile = false;          // an open dialog (else a save dialog)
  bool fileMustExist = false;     // only existing files can be chosen
  bool confirmOverwrite = false;  // ask before accepting an existing file
};

class IEditorUi {
 public:
  virtual ~IEditorUi() = default;

  // A confirmation box with the buttons Yes and No. Dismissing it counts as No.
  virtual bool AskYesNo(QWidget* parent, const QString& text) = 0;
  // Shows an open dialog; the chosen path, or an empty text when cancelled.
  virtual QString AskOpenFileName(QWidget* parent, const CFileDialog& dialog) = 0;
  // Shows a save dialog; the chosen path, or an empty text when cancelled.
  virtual QString AskSaveFileName(QWidget* parent, const CFileDialog& dialog) = 0;
  // The standard error box for a command that failed.
  virtual void ShowError(QWidget* parent, const QString& text) = 0;
  // Shows a window modally and waits until it is closed.
  virtual void ShowModal(QDialog* window) = 0;
  // Date and time of day, to the millisecond.
  virtual QDateTime Now() = 0;
};

// The real thing: Qt's message boxes and file dialogs, the system clock.
class CQtEditorUi : public IEditorUi {
 public:
  bool AskYesNo(QWidget* parent, const QString& text) override;
  QString AskOpenFileName(QWidget* parent, const CFileDialog& dialog) override;
  QString AskSaveFileName(QWidget* parent, const CFileDialog& dialog) override;
  void ShowError(QWidget* parent, const QString& text) override;
  void ShowModal(QDialog* window) override;
  QDateTime Now() override;
};
