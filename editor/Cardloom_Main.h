// The editor's main window: one document at a time, its source page and the
// page with the WML deck the engine makes of it for the typed user agent.
#pragma once

#include <QMainWindow>
#include <QString>
#include <string>
#include <string_view>

#include "EditorUi.h"

class QAction;
class QCloseEvent;
class QComboBox;
class QLabel;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QStatusBar;
class QTabWidget;
class QWidget;

// Named in the window caption together with the current file name.
extern const QString CaptionBase;

// The caption of the main window before any command has named a file.
extern const char kStartCaption[];
// The question asked before a modified document is closed.
extern const char kSaveChangesQuestion[];
// The two document templates of "&New ...".
extern const char kWmlTemplate[];
extern const char kHtmlTemplate[];

class TForm1 : public QMainWindow {
  Q_OBJECT

 public:
  explicit TForm1(IEditorUi& ui, QWidget* parent = nullptr);
  ~TForm1() override;

  // --- Controls ------------------------------------------------------------
  QStatusBar* StatusBar1 = nullptr;
  QWidget* PanelMain = nullptr;
  QWidget* Panel1 = nullptr;
  QLabel* Label1 = nullptr;
  QComboBox* UserAgents = nullptr;
  QTabWidget* PageControl1 = nullptr;
  QWidget* TabSheetHtml = nullptr;
  QWidget* TabSheetWml = nullptr;
  QPlainTextEdit* EditHtml = nullptr;
  QPlainTextEdit* EditWml = nullptr;

  QMenuBar* MainFileOpen = nullptr;
  QMenu* File1 = nullptr;
  QMenu* New1 = nullptr;
  QAction* Wml1 = nullptr;
  QAction* Html1 = nullptr;
  QAction* Open1 = nullptr;
  QAction* MenuClose = nullptr;
  QAction* MenuSave = nullptr;
  QAction* MenuSaveWml = nullptr;
  QAction* MenuSaveAs = nullptr;
  QAction* Close2 = nullptr;
  QMenu* Edit1 = nullptr;
  QAction* Undo1 = nullptr;
  QAction* Redo1 = nullptr;
  QAction* Delete1 = nullptr;
  QAction* Cut1 = nullptr;
  QAction* Copy1 = nullptr;
  QAction* Paste1 = nullptr;
  QAction* SelectAll1 = nullptr;
  QAction* Preferences1 = nullptr;
  QMenu* Test1 = nullptr;
  QAction* MenuLoadTest = nullptr;
  QMenu* Help1 = nullptr;
  QAction* About1 = nullptr;

  // The three file dialogs. The file name of OpenDialog1 is the current file
  // name; the file name of SaveDialogWml is the remembered WML file name.
  CFileDialog OpenDialog1;
  CFileDialog SaveDialogFile;
  CFileDialog SaveDialogWml;

  // --- Event handlers --------------------------------------------------------
  void FormCreate();
  void FormDestroy();
  void File1Click();
  void Edit1Click();
  void PageControl1Change();
  void Wml1Click();
  void Html1Click();
  void Open1Click();
  void MenuCloseClick();
  void MenuSaveClick();
  void MenuSaveWmlClick();
  void MenuSaveAsClick();
  void Close2Click();
  void Delete1Click();
  void Cut1Click();
  void Copy1Click();
  void Paste1Click();
  void SelectAll1Click();
  void About1Click();
  void MenuLoadTestClick();

  // Converts the source for the current user agent into the WML view.
  void ConvertDocument();

  // --- Document state --------------------------------------------------------
  bool IsDocumentOpen() const;
  bool IsModified() const;
  QString CurrentFileName() const { return OpenDialog1.fileName; }
  QString RememberedWmlFileName() const { return SaveDialogWml.fileName; }
  QString KindCaption() const;
  // The source text as bytes with CR LF line ends.
  std::string SourceText() const;
  // The text of the WML view as bytes.
  std::string WmlText() const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildControls();
  void BuildMenu();
  void SetFileCaption(const QString& fileName);
  void SetKindCaption(const QString& caption);
  QPlainTextEdit* ActiveView() const;

  // The commands proper. They throw when a file cannot be read or written;
  // the handlers catch at their boundary and show the error box.
  void CloseDocument();
  void SaveDocument();
  void NewDocument(const char* text, const QString& kind, const QString& defaultName);

  template <typename Command>
  void RunCommand(Command&& command);

  IEditorUi& ui_;
  std::string wml_;  // the bytes shown in EditWml
};

// The process-wide reference to the main window, set at start-up.
extern TForm1* Form1;
