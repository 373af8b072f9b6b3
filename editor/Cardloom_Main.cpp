/*
 * Builds and drives the editor's main window, which holds at most one document. The document has
 * two pages: a source page that the user edits, and a read-only page showing the WML deck
 * converted from that source for the user agent typed in the combo box. Whether a document is open
 * is read from the visibility of PanelMain, and the current file name is kept in OpenDialog1, so
 * New, Open, Close, Save and Save As all meet in those two places. Menu handlers run their work
 * through RunCommand, which turns a thrown std::exception into an error box, and all dialogs and
 * questions go through the IEditorUi interface. Showing the deck page, saving the WML and copying
 * the WML back to the source each rerun the conversion, so wml_ always equals the text shown.
 */
#include "Cardloom_Main.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTextDocument>
#include <QVBoxLayout>
#include <exception>

#include "About.h"
#include "EditorText.h"
#include "LoadTestF.h"
#include "Xmldevice.h"
#include "cardloom.h"

const QString CaptionBase = QStringLiteral("Cardloom Editor");

const char kStartCaption[] = "Cardloom Edit";
const char kSaveChangesQuestion[] = "Save changes ?";

// Template placed on the source page by Wml1Click; its lines end in CR LF, like the bytes that
// SourceText returns.
const char kWmlTemplate[] =
    "<?xml version=\"1.0\"?>\r\n"
    "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\"\r\n"
    "                     \"http://www.wapforum.org/DTD/wml_1.1.xml\">\r\n"
    "<wml>\r\n"
    "<card id=\"card1\" title=\"\">\r\n"
    "<p>\r\n"
    "</p>\r\n"
    "</card>\r\n"
    "</wml>";

const char kHtmlTemplate[] =
    "<html>\r\n"
    "<head>\r\n"
    "<title></title>\r\n"
    "</head>\r\n"
    "<body id=\"card1\">\r\n"
    "</body>\r\n"
    "</html>";

// The destructor sets this back to null only when it still points at the window being destroyed.
TForm1* Form1 = nullptr;

namespace {

// Tab indexes in PageControl1. BuildControls adds the source page first and the deck page second.
constexpr int kSourcePage = 0;
constexpr int kWmlPage = 1;

QFont ArialPixels(int pixels, bool bold = false) {
  QFont font(QStringLiteral("Arial"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

// Both text views wrap at the widget width and never show scroll bars, and their text is forced to
// black.
QPlainTextEdit* MakeTextView(QWidget* parent, const char* name) {
  auto* view = new QPlainTextEdit(parent);
  view->setObjectName(QString::fromLatin1(name));
  view->setFont(ArialPixels(13));
  view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QPalette palette = view->palette();
  palette.setColor(QPalette::Text, Qt::black);
  view->setPalette(palette);
  return view;
}

QAction* AddEntry(QMenu* menu, const char* caption, const char* name) {
  QAction* action = menu->addAction(QString::fromLatin1(caption));
  action->setObjectName(QString::fromLatin1(name));
  return action;
}

// The object name is set on both the menu and its menu-bar action, so either one can be found by
// that name.
QMenu* AddMenu(QMenuBar* bar, const char* caption, const char* name) {
  QMenu* menu = bar->addMenu(QString::fromLatin1(caption));
  menu->setObjectName(QString::fromLatin1(name));
  menu->menuAction()->setObjectName(QString::fromLatin1(name));
  return menu;
}

}  // namespace

TForm1::TForm1(IEditorUi& ui, QWidget* parent) : QMainWindow(parent), ui_(ui) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QString::fromLatin1(kStartCaption));
  resize(713, 451);
  // Centred after the resize, so rect() is already 713 by 451 here. Its centre, (356, 225), is
  // subtracted from the centre of the screen's free area.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  BuildControls();
  BuildMenu();

  OpenDialog1.title = QStringLiteral("Open");
  OpenDialog1.filter = QStringLiteral("Html & Wml files (*.wml *.htm *.html *.asp);;All files (*.*)");
  // The web server's document root, where the pages usually live.
  OpenDialog1.initialDir = QStringLiteral("/var/www/html");
  OpenDialog1.openFile = true;
  OpenDialog1.fileMustExist = true;

  SaveDialogFile.title = QStringLiteral("Save As");
  SaveDialogFile.confirmOverwrite = true;

  SaveDialogWml.title = QStringLiteral("Save Wml");
  // Save Wml overwrites an existing file without asking, while Save As asks first.
  SaveDialogWml.confirmOverwrite = false;

  // Runs last, once every widget and dialog setting exists.
  FormCreate();
}

// Frees the device profiles loaded in FormCreate.
TForm1::~TForm1() {
  FormDestroy();
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::BuildControls() {
  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  setStatusBar(StatusBar1);

  auto* client = new QWidget(this);
  auto* clientLayout = new QVBoxLayout(client);
  clientLayout->setContentsMargins(0, 0, 0, 0);
  setCentralWidget(client);

  PanelMain = new QWidget(client);
  PanelMain->setObjectName(QStringLiteral("PanelMain"));
  clientLayout->addWidget(PanelMain);
  auto* mainLayout = new QVBoxLayout(PanelMain);
  mainLayout->setContentsMargins(0, 0, 0, 0);
  mainLayout->setSpacing(0);

  Panel1 = new QWidget(PanelMain);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  auto* stripLayout = new QHBoxLayout(Panel1);
  stripLayout->setContentsMargins(6, 4, 6, 4);
  Label1 = new QLabel(QStringLiteral("User Agent:"), Panel1);
  Label1->setObjectName(QStringLiteral("Label1"));
  UserAgents = new QComboBox(Panel1);
  UserAgents->setObjectName(QStringLiteral("UserAgents"));
  UserAgents->setEditable(true);
  UserAgents->setInsertPolicy(QComboBox::NoInsert);  // the list is not filled from typing
  UserAgents->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  Label1->setBuddy(UserAgents);
  stripLayout->addWidget(Label1);
  stripLayout->addWidget(UserAgents, 1);
  mainLayout->addWidget(Panel1);

  PageControl1 = new QTabWidget(PanelMain);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  PageControl1->setTabPosition(QTabWidget::South);
  PageControl1->tabBar()->setFont(ArialPixels(13, true));
  mainLayout->addWidget(PageControl1, 1);

  // The tab pages are created without a parent; addTab below reparents each one into the tab
  // widget.
  TabSheetHtml = new QWidget;
  TabSheetHtml->setObjectName(QStringLiteral("TabSheetHtml"));
  auto* htmlLayout = new QVBoxLayout(TabSheetHtml);
  htmlLayout->setContentsMargins(0, 0, 0, 0);
  EditHtml = MakeTextView(TabSheetHtml, "EditHtml");
  htmlLayout->addWidget(EditHtml);

  TabSheetWml = new QWidget;
  TabSheetWml->setObjectName(QStringLiteral("TabSheetWml"));
  auto* wmlLayout = new QVBoxLayout(TabSheetWml);
  wmlLayout->setContentsMargins(0, 0, 0, 0);
  EditWml = MakeTextView(TabSheetWml, "EditWml");
  // The deck page only shows conversion output, so it is read-only and tinted with the Midlight
  // colour.
  EditWml->setReadOnly(true);
  QPalette wmlPalette = EditWml->palette();
  wmlPalette.setColor(QPalette::Base, wmlPalette.color(QPalette::Midlight));
  EditWml->setPalette(wmlPalette);
  wmlLayout->addWidget(EditWml);

  PageControl1->addTab(TabSheetHtml, QStringLiteral("    Html    "));
  PageControl1->addTab(TabSheetWml, QStringLiteral("Validated  Wml"));
  PageControl1->setCurrentIndex(kSourcePage);
  // Connected only after the tabs exist and the source page is current, so building the tabs runs
  // no conversion. Every later tab switch reaches PageControl1Change.
  connect(PageControl1, &QTabWidget::currentChanged, this, [this](int) { PageControl1Change(); });

  // A hidden PanelMain is the "no document open" state that IsDocumentOpen reads. New and Open
  // show the panel, and CloseDocument hides it again.
  PanelMain->hide();
}

void TForm1::BuildMenu() {
  MainFileOpen = menuBar();
  MainFileOpen->setObjectName(QStringLiteral("MainFileOpen"));

  File1 = AddMenu(MainFileOpen, "&File", "File1");
  New1 = File1->addMenu(QStringLiteral("&New ..."));
  New1->setObjectName(QStringLiteral("New1"));
  New1->menuAction()->setObjectName(QStringLiteral("New1"));
  Wml1 = AddEntry(New1, "&Wml", "Wml1");
  Html1 = AddEntry(New1, "&Html", "Html1");
  Open1 = AddEntry(File1, "&Open", "Open1");
  MenuClose = AddEntry(File1, "&Close", "MenuClose");
  File1->addSeparator();
  MenuSave = AddEntry(File1, "&Save", "MenuSave");
  MenuSave->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
  MenuSaveWml = AddEntry(File1, "Save &Wml ...", "MenuSaveWml");
  MenuSaveAs = AddEntry(File1, "Save &As ...", "MenuSaveAs");
  File1->addSeparator();
  Close2 = AddEntry(File1, "&Exit", "Close2");

  Edit1 = AddMenu(MainFileOpen, "&Edit", "Edit1");
  Undo1 = AddEntry(Edit1, "&Undo", "Undo1");
  Redo1 = AddEntry(Edit1, "&Redo", "Redo1");
  Edit1->addSeparator();
  Delete1 = AddEntry(Edit1, "Copy &Validated Wml", "Delete1");
  Edit1->addSeparator();
  Cut1 = AddEntry(Edit1, "&Cut", "Cut1");
  Copy1 = AddEntry(Edit1, "&Copy", "Copy1");
  Paste1 = AddEntry(Edit1, "&Paste", "Paste1");
  SelectAll1 = AddEntry(Edit1, "&Select All", "SelectAll1");
  Edit1->addSeparator();
  Preferences1 = AddEntry(Edit1, "&Preferences", "Preferences1");
  // The Edit menu stays disabled until NewDocument or Open1Click enables it, and CloseDocument
  // disables it again.
  Edit1->menuAction()->setEnabled(false);

  Test1 = AddMenu(MainFileOpen, "&Test", "Test1");
  MenuLoadTest = AddEntry(Test1, "&Load test", "MenuLoadTest");
  // The Test menu is hidden, but its Load test entry is still wired to MenuLoadTestClick.
  Test1->menuAction()->setVisible(false);

  Help1 = AddMenu(MainFileOpen, "&Help", "Help1");
  About1 = AddEntry(Help1, "&About", "About1");

  // The File and Edit menus update their entries each time they are about to open, not on every
  // change to the document.
  connect(File1, &QMenu::aboutToShow, this, &TForm1::File1Click);
  connect(Edit1, &QMenu::aboutToShow, this, &TForm1::Edit1Click);
  connect(Wml1, &QAction::triggered, this, &TForm1::Wml1Click);
  connect(Html1, &QAction::triggered, this, &TForm1::Html1Click);
  connect(Open1, &QAction::triggered, this, &TForm1::Open1Click);
  connect(MenuClose, &QAction::triggered, this, &TForm1::MenuCloseClick);
  connect(MenuSave, &QAction::triggered, this, &TForm1::MenuSaveClick);
  connect(MenuSaveWml, &QAction::triggered, this, &TForm1::MenuSaveWmlClick);
  connect(MenuSaveAs, &QAction::triggered, this, &TForm1::MenuSaveAsClick);
  connect(Close2, &QAction::triggered, this, &TForm1::Close2Click);
  connect(Delete1, &QAction::triggered, this, &TForm1::Delete1Click);
  connect(Cut1, &QAction::triggered, this, &TForm1::Cut1Click);
  connect(Copy1, &QAction::triggered, this, &TForm1::Copy1Click);
  connect(Paste1, &QAction::triggered, this, &TForm1::Paste1Click);
  connect(SelectAll1, &QAction::triggered, this, &TForm1::SelectAll1Click);
  connect(MenuLoadTest, &QAction::triggered, this, &TForm1::MenuLoadTestClick);
  connect(About1, &QAction::triggered, this, &TForm1::About1Click);
}

// Runs one menu command and turns any std::exception it throws into an error box, so a failed read
// or write ends only that command. Any state the command changed before the throw is kept.
template <typename Command>
void TForm1::RunCommand(Command&& command) {
  try {
    command();
  } catch (const std::exception& error) {
    // The message from what() is decoded as local 8-bit text.
    ui_.ShowError(this, QString::fromLocal8Bit(error.what()));
  }
}

// --- Document state ------------------------------------------------------------

bool TForm1::IsDocumentOpen() const {
  // Uses isHidden rather than isVisible, so the answer depends only on the explicit show and hide
  // of PanelMain. It stays correct even while the main window itself is not yet shown.
  return !PanelMain->isHidden();
}

bool TForm1::IsModified() const {
  // Only the source page counts; the document of the deck view is never consulted.
  return EditHtml->document()->isModified();
}

QString TForm1::KindCaption() const {
  // The text of the source tab doubles as the document kind. It reads "Wml" or "Html" once a
  // document is open, and the padded start-up label before that.
  return PageControl1->tabText(kSourcePage);
}

std::string TForm1::SourceText() const {
  return EditorBytes(*EditHtml);
}

std::string TForm1::WmlText() const {
  return EditorBytes(*EditWml);
}

void TForm1::SetFileCaption(const QString& fileName) {
  setWindowTitle(CaptionBase + QStringLiteral(" - ") + fileName);
}

void TForm1::SetKindCaption(const QString& caption) {
  PageControl1->setTabText(kSourcePage, caption);
}

QPlainTextEdit* TForm1::ActiveView() const {
  // Any tab index other than the source page selects the deck view.
  return PageControl1->currentIndex() == kSourcePage ? EditHtml : EditWml;
}

// --- Start-up and shut-down ----------------------------------------------------

void TForm1::FormCreate() {
  LoadDeviceProfiles();
}

void TForm1::FormDestroy() {
  FreeDeviceProfiles();
}

void TForm1::closeEvent(QCloseEvent* event) {
  // Leaving through the window's own close control must not lose the
  // changes either: ask as Close does. A failed save keeps the window open.
  if (IsModified()) {
    try {
      CloseDocument();
    } catch (const std::exception& error) {
      ui_.ShowError(this, QString::fromLocal8Bit(error.what()));
      // Ignoring the close event keeps the window open with the document untouched.
      event->ignore();
      return;
    }
  }
  // An unmodified document closes without a question. When Close2Click gets here, CloseDocument
  // has already cleared the modified flag, so the user is asked only once.
  event->accept();
}

// --- Menus -----------------------------------------------------------------------

void TForm1::File1Click() {
  // Refreshes the caption from the current file name each time the File menu opens.
  SetFileCaption(OpenDialog1.fileName);
  const bool open = IsDocumentOpen();
  MenuClose->setEnabled(open);
  MenuSave->setEnabled(open);
  MenuSaveAs->setEnabled(open);
}

void TForm1::Edit1Click() {
  // Paste is enabled only on the source page, because the deck view is read-only.
  Paste1->setEnabled(PageControl1->currentIndex() == kSourcePage);
}

// --- Document commands -------------------------------------------------------------

void TForm1::CloseDocument() {
  // If the document has no changes, or the user answers No, the text is simply dropped. A Yes
  // answer saves under the current name first; if that save throws, nothing below runs and the
  // document stays open.
  if (IsModified() && ui_.AskYesNo(this, QString::fromLatin1(kSaveChangesQuestion))) SaveDocument();
  EditHtml->clear();
  // Cleared after clear(), so the empty, hidden document does not count as modified for closeEvent
  // or for the next command.
  EditHtml->document()->setModified(false);
  EditWml->clear();
  // wml_ is emptied together with the deck view so the two stay equal.
  wml_.clear();
  PanelMain->hide();
  Edit1->menuAction()->setEnabled(false);
}

void TForm1::SaveDocument() {
  // With no document open there is nothing to write. Otherwise the source bytes go to the current
  // file name without asking for a name.
  if (!IsDocumentOpen()) return;
  WriteFileBytes(OpenDialog1.fileName, SourceText());
}

void TForm1::NewDocument(const char* text, const QString& kind, const QString& defaultName) {
  // Closing first may ask to save the old document; if that save throws, the new document is not
  // created.
  CloseDocument();
  PanelMain->show();
  SetEditorBytes(*EditHtml, text);
  SetKindCaption(kind);
  PageControl1->setCurrentIndex(kSourcePage);
  // Reset after the text is set and the page switched, so the template counts as unchanged and
  // closing it at once asks nothing.
  EditHtml->document()->setModified(false);
  Edit1->menuAction()->setEnabled(true);
  // The default name becomes the current file name, so a plain Save writes untitled.wml or
  // untitled.htm without asking.
  OpenDialog1.fileName = defaultName;
  SetFileCaption(defaultName);
}

void TForm1::Wml1Click() {
  RunCommand([this] { NewDocument(kWmlTemplate, QStringLiteral("Wml"), QStringLiteral("untitled.wml")); });
}

void TForm1::Html1Click() {
  RunCommand([this] { NewDocument(kHtmlTemplate, QStringLiteral("Html"), QStringLiteral("untitled.htm")); });
}

void TForm1::Open1Click() {
  RunCommand([this] {
    const QString chosen = ui_.AskOpenFileName(this, OpenDialog1);
    // A cancelled dialog gives an empty name and a missing file fails the exists check. In both
    // cases the open document is left untouched.
    if (chosen.isEmpty() || !QFileInfo::exists(chosen)) return;
    // Close saves a modified document under its own name, not the chosen one.
    CloseDocument();
    PanelMain->show();
    // Forgets the remembered WML file name, so the next Save Wml derives a new one from this file.
    SaveDialogWml.fileName.clear();
    SetEditorBytes(*EditHtml, ReadFileBytes(chosen));
    OpenDialog1.fileName = chosen;
    SetFileCaption(chosen);
    // The kind follows the suffix, ignoring case: "deck.WML" gives Wml, while "page.htm" or
    // "page.asp" gives Html.
    const bool wml = QFileInfo(chosen).suffix().compare(QLatin1String("wml"), Qt::CaseInsensitive) == 0;
    SetKindCaption(wml ? QStringLiteral("Wml") : QStringLiteral("Html"));
    PageControl1->setCurrentIndex(kSourcePage);
    Edit1->menuAction()->setEnabled(true);
    // Reset last, after every text change, so the file just read counts as unchanged.
    EditHtml->document()->setModified(false);
  });
}

void TForm1::MenuCloseClick() {
  RunCommand([this] { CloseDocument(); });
}

void TForm1::MenuSaveClick() {
  RunCommand([this] { SaveDocument(); });
}

void TForm1::MenuSaveAsClick() {
  RunCommand([this] {
    // The dialog opens on the current file name, and a cancel returns before anything changes.
    SaveDialogFile.fileName = OpenDialog1.fileName;
    const QString chosen = ui_.AskSaveFileName(this, SaveDialogFile);
    if (chosen.isEmpty()) return;
    SaveDialogFile.fileName = chosen;
    // The chosen name becomes the current file name, so later Save commands write there too.
    OpenDialog1.fileName = chosen;
    WriteFileBytes(chosen, SourceText());
    SetFileCaption(chosen);
  });
}

void TForm1::Close2Click() {
  // closed stays false when CloseDocument throws, so a failed save leaves the window open.
  bool closed = false;
  RunCommand([&] {
    CloseDocument();
    closed = true;
  });
  if (closed) close();
}

// --- Conversion view -------------------------------------------------------------

void TForm1::ConvertDocument() {
  // Both views are emptied first. If the conversion throws, the deck view and wml_ stay empty
  // together instead of showing an older deck.
  EditWml->clear();
  wml_.clear();
  const std::string source = SourceText();
  // The current text of the combo box, whether typed or picked, is passed as Latin-1 bytes.
  // userAgent must outlive the call, because the string_view points into it.
  const QByteArray userAgent = UserAgents->currentText().toLatin1();
  std::string deck = cardloom::Convert(
      TrimControls(source), std::string_view(userAgent.constData(), static_cast<size_t>(userAgent.size())),
      cardloom::Profile::Editor);
  SetEditorBytes(*EditWml, deck);
  // Moved in only after the view is filled, so wml_ holds exactly the bytes shown.
  wml_ = std::move(deck);
}

void TForm1::PageControl1Change() {
  // Only a switch to the deck page converts; going back to the source page does nothing. Each
  // return to the deck page therefore reruns the conversion with the current source and user
  // agent.
  if (PageControl1->currentIndex() != kWmlPage) return;
  RunCommand([this] { ConvertDocument(); });
}

void TForm1::MenuSaveWmlClick() {
  RunCommand([this] {
    // A WML name is derived from the current file name only when none is remembered. After the
    // first save, the chosen name is offered again.
    if (SaveDialogWml.fileName.isEmpty()) SaveDialogWml.fileName = WmlFileNameFor(OpenDialog1.fileName);
    const QString chosen = ui_.AskSaveFileName(this, SaveDialogWml);
    if (chosen.isEmpty()) return;
    SaveDialogWml.fileName = chosen;
    // Converted afresh so the file matches the current source and user agent, not whatever the
    // deck view last showed.
    ConvertDocument();
    WriteFileBytes(chosen, wml_);
  });
}

void TForm1::Delete1Click() {
  RunCommand([this] {
    ConvertDocument();
    // The first line is the XML declaration that the conversion put first.
    SetEditorBytes(*EditHtml, AfterFirstLine(wml_));
    // Marked modified so the replaced source is offered for saving when the document closes.
    EditHtml->document()->setModified(true);
    // Switching to the source page triggers PageControl1Change, which returns at once because the
    // index is not the deck page.
    PageControl1->setCurrentIndex(kSourcePage);
  });
}

// --- Clipboard -----------------------------------------------------------------------

void TForm1::Cut1Click() {
  // The deck view is read-only: there a cut only copies.
  if (PageControl1->currentIndex() == kSourcePage)
    EditHtml->cut();
  else
    EditWml->copy();
}

void TForm1::Copy1Click() {
  ActiveView()->copy();
}

void TForm1::Paste1Click() {
  if (PageControl1->currentIndex() == kSourcePage) EditHtml->paste();
}

void TForm1::SelectAll1Click() {
  ActiveView()->selectAll();
}

// --- Other windows -------------------------------------------------------------------

void TForm1::About1Click() {
  // Shown only if the global FormAbout has been set; otherwise the menu entry does nothing.
  if (FormAbout) ui_.ShowModal(FormAbout);
}

void TForm1::MenuLoadTestClick() {
  // Shown only if FormLoadTest has been set; otherwise nothing happens.
  if (FormLoadTest) ui_.ShowModal(FormLoadTest);
}
