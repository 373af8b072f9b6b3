// The main window: start-up state, menus, and the document commands New,
// Open, Close, Save, Save As and Exit, with the questions they ask.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <cctype>

#include "About.h"
#include "Cardloom_Settings.h"
#include "EditorFixture.h"
#include "LoadTestF.h"

namespace {

// Text a new WML document must have. Each line ends in CRLF, and the quoted DTD location on the
// second DOCTYPE line is indented by exactly 21 spaces, built with std::string(21, ' ') so the
// count is plain. There is no line break after the closing tag.
const std::string kExpectedWmlTemplate =
    "<?xml version=\"1.0\"?>\r\n"
    "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\"\r\n" +
    std::string(21, ' ') +
    "\"http://www.wapforum.org/DTD/wml_1.1.xml\">\r\n"
    "<wml>\r\n<card id=\"card1\" title=\"\">\r\n<p>\r\n</p>\r\n</card>\r\n</wml>";

// Text a new HTML document must have. It uses CRLF line ends, a body carrying the card id, and no
// final line break.
const std::string kExpectedHtmlTemplate =
    "<html>\r\n<head>\r\n<title></title>\r\n</head>\r\n<body id=\"card1\">\r\n</body>\r\n</html>";

// Gives a menu's entry captions in order, with "-" for each separator, so a whole menu can be
// checked against one QStringList.
QStringList Captions(const QMenu* menu) {
  QStringList captions;
  for (const QAction* action : menu->actions())
    captions << (action->isSeparator() ? QStringLiteral("-") : action->text());
  return captions;
}

// Emits the File menu's aboutToShow without showing any menu. The window updates its entry states
// and its title on this signal, as FileMenuBeforeTheFirstDocumentNamesNoFile shows, so tests read
// those values after calling this.
void OpenFileMenu(TForm1& form) {
  emit form.File1->aboutToShow();
}

// A test name made of the letters and digits of a text, "_" for the rest.
std::string TestName(const char* text) {
  std::string name;
  // The char is cast to unsigned char before isalnum, because a byte above 127 would otherwise be
  // a negative value, which isalnum does not accept. For example, "deck.wml.txt" becomes
  // "deck_wml_txt", a name gtest allows for a parameter.
  for (const char* c = text; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

// Gives the case name shared by CloseTest and CloseControlTest. The answer is ignored when the
// document is unmodified, so each suite lists only one unmodified row and its three names stay
// distinct.
std::string AnswerName(bool modified, bool yes) {
  return !modified ? "Unmodified" : yes ? "ModifiedAnswerYes" : "ModifiedAnswerNo";
}

}  // namespace

// --- Start-up -----------------------------------------------------------------

TEST_F(EditorTest, StartsWithoutDocumentAndWithItsCaptions) {
  // State before any document: the Edit menu is disabled, the Test menu is hidden, and there is no
  // current file name. The title here differs from the one the File menu later sets.
  EXPECT_EQ(form_->windowTitle(), QStringLiteral("Cardloom Edit"));
  EXPECT_EQ(form_->size(), QSize(713, 451));
  EXPECT_FALSE(form_->IsDocumentOpen());
  EXPECT_FALSE(form_->Edit1->menuAction()->isEnabled());
  EXPECT_FALSE(form_->Test1->menuAction()->isVisible());
  EXPECT_EQ(form_->CurrentFileName(), QString());

  // Tabs sit at the bottom. Page 0 is the editable source and page 1 is the read-only converted
  // view.
  EXPECT_EQ(form_->PageControl1->tabPosition(), QTabWidget::South);
  EXPECT_EQ(form_->PageControl1->currentIndex(), 0);
  EXPECT_EQ(form_->PageControl1->tabText(0), QStringLiteral("    Html    "));
  EXPECT_EQ(form_->PageControl1->tabText(1), QStringLiteral("Validated  Wml"));
  EXPECT_TRUE(form_->EditWml->isReadOnly());
  EXPECT_FALSE(form_->EditHtml->isReadOnly());

  EXPECT_EQ(form_->Label1->text(), QStringLiteral("User Agent:"));
  EXPECT_TRUE(form_->UserAgents->isEditable());
  EXPECT_EQ(form_->UserAgents->count(), 0);
  EXPECT_EQ(form_->UserAgents->currentText(), QString());
  EXPECT_EQ(form_->statusBar(), form_->StatusBar1);
  EXPECT_EQ(form_->StatusBar1->currentMessage(), QString());
}

TEST_F(EditorTest, MenusHaveTheirEntriesInOrderAndOnlySaveHasAShortcut) {
  QStringList bar;
  // The menu bar's own actions are the four top-level menus, in order.
  for (const QAction* action : form_->MainFileOpen->actions()) bar << action->text();
  EXPECT_EQ(bar, (QStringList{"&File", "&Edit", "&Test", "&Help"}));
  EXPECT_EQ(Captions(form_->File1), (QStringList{"&New ...", "&Open", "&Close", "-", "&Save", "Save &Wml ...",
                                                 "Save &As ...", "-", "&Exit"}));
  EXPECT_EQ(Captions(form_->New1), (QStringList{"&Wml", "&Html"}));
  EXPECT_EQ(Captions(form_->Edit1), (QStringList{"&Undo", "&Redo", "-", "Copy &Validated Wml", "-", "&Cut",
                                                 "&Copy", "&Paste", "&Select All", "-", "&Preferences"}));
  EXPECT_EQ(Captions(form_->Test1), (QStringList{"&Load test"}));
  EXPECT_EQ(Captions(form_->Help1), (QStringList{"&About"}));

  // Ctrl+S on Save is the only shortcut. Every other QAction child of the window must have an
  // empty one, and a failure prints that action's caption.
  EXPECT_EQ(form_->MenuSave->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_S));
  for (QAction* action : form_->findChildren<QAction*>()) {
    if (action != form_->MenuSave) {
      EXPECT_TRUE(action->shortcut().isEmpty()) << action->text().toStdString();
    }
  }
}

// Open accepts only existing files. Save As asks before overwriting, but the WML save dialog does
// not, and neither save dialog has a filter.
TEST_F(EditorTest, FileDialogsAreSetUpAsTheCommandsNeed) {
  EXPECT_EQ(form_->OpenDialog1.filter,
            QStringLiteral("Html & Wml files (*.wml *.htm *.html *.asp);;All files (*.*)"));
  EXPECT_TRUE(form_->OpenDialog1.openFile);
  EXPECT_TRUE(form_->OpenDialog1.fileMustExist);
  EXPECT_FALSE(form_->SaveDialogFile.openFile);
  EXPECT_TRUE(form_->SaveDialogFile.confirmOverwrite);
  EXPECT_TRUE(form_->SaveDialogFile.filter.isEmpty());
  EXPECT_FALSE(form_->SaveDialogWml.openFile);
  EXPECT_FALSE(form_->SaveDialogWml.confirmOverwrite);
  EXPECT_TRUE(form_->SaveDialogWml.filter.isEmpty());
}

// Before any document, opening the File menu sets a title with an empty name. It disables Close,
// Save and Save As but leaves Save Wml enabled.
TEST_F(EditorTest, FileMenuBeforeTheFirstDocumentNamesNoFile) {
  OpenFileMenu(*form_);
  EXPECT_EQ(form_->windowTitle(), QStringLiteral("Cardloom Editor - "));
  EXPECT_FALSE(form_->MenuClose->isEnabled());
  EXPECT_FALSE(form_->MenuSave->isEnabled());
  EXPECT_FALSE(form_->MenuSaveAs->isEnabled());
  EXPECT_TRUE(form_->MenuSaveWml->isEnabled());
}

// --- New -------------------------------------------------------------------------

struct NewCase {
  // The objectName of the New submenu entry. `text` points at one of the expected templates above,
  // `kind` is the caption shown for the document, and `name` is the untitled file name it gets.
  const char* entry;
  const std::string* text;
  const char* kind;
  const char* name;
};
void PrintTo(const NewCase& c, std::ostream* os) {
  *os << c.entry;
}

// WithParamInterface keeps EditorTest as the fixture while adding the parameter.
class NewDocumentTest : public EditorTest, public ::testing::WithParamInterface<NewCase> {};

TEST_P(NewDocumentTest, PutsTheTemplateInPlace) {
  const NewCase& c = GetParam();
  // Finds the entry by objectName. The ASSERT ends the test when the entry is missing, before the
  // trigger call would dereference null.
  QAction* entry = form_->findChild<QAction*>(QString::fromLatin1(c.entry));
  ASSERT_NE(entry, nullptr);
  entry->trigger();

  // A new document opens on page 0, unmodified, with Edit enabled and its untitled name in the
  // title. No question is asked and no file is created.
  EXPECT_TRUE(form_->IsDocumentOpen());
  EXPECT_EQ(form_->SourceText(), *c.text);
  EXPECT_EQ(form_->KindCaption(), QString::fromLatin1(c.kind));
  EXPECT_EQ(form_->PageControl1->currentIndex(), 0);
  EXPECT_FALSE(form_->IsModified());
  EXPECT_TRUE(form_->Edit1->menuAction()->isEnabled());
  EXPECT_EQ(form_->CurrentFileName(), QString::fromLatin1(c.name));
  EXPECT_EQ(form_->windowTitle(), QStringLiteral("Cardloom Editor - ") + QString::fromLatin1(c.name));
  EXPECT_TRUE(ui_.questions.empty());
  EXPECT_FALSE(Exists(QString::fromLatin1(c.name)));
}

INSTANTIATE_TEST_SUITE_P(Templates, NewDocumentTest,
                         ::testing::Values(NewCase{"Wml1", &kExpectedWmlTemplate, "Wml", "untitled.wml"},
                                           NewCase{"Html1", &kExpectedHtmlTemplate, "Html", "untitled.htm"}),
                         [](const auto& test) { return std::string(test.param.entry); });

// New over an unmodified document asks nothing. After typing, it asks once, and the answer No
// writes nothing for the old document. The new template then replaces the text and clears the
// modified flag.
TEST_F(EditorTest, NewAsksAboutChangesOnlyWhenTheDocumentIsModified) {
  form_->Html1->trigger();
  form_->Wml1->trigger();  // unmodified: no question
  EXPECT_TRUE(ui_.questions.empty());

  Type(QStringLiteral("x"));
  ASSERT_TRUE(form_->IsModified());
  // One queued answer, No, taken by the "Save changes ?" question.
  ui_.yesNo = {false};
  form_->Html1->trigger();
  EXPECT_EQ(ui_.questions, (std::vector<QString>{QStringLiteral("Save changes ?")}));
  EXPECT_FALSE(Exists(QStringLiteral("untitled.wml")));
  EXPECT_EQ(form_->SourceText(), kExpectedHtmlTemplate);
  EXPECT_FALSE(form_->IsModified());
}

// --- Open --------------------------------------------------------------------------

struct OpenCase {
  const char* fileName;
  const char* kind;
};
void PrintTo(const OpenCase& c, std::ostream* os) {
  *os << c.fileName;
}

class OpenKindTest : public EditorTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenKindTest, LoadsTheFileAndLabelsItsKind) {
  // Bytes above 0x7F and a CRLF, which SourceText must give back unchanged. Loading therefore
  // changes neither the bytes nor the line ends.
  const std::string text = "<html><body>\xE9t\xE9 \xA0 caf\xE9</body></html>\r\nsecond line";
  const QString path = WriteFile(QString::fromLatin1(GetParam().fileName), text);
  // Leaves a WML document on page 1 with a remembered WML save name, so the test shows that Open
  // returns to page 0 and forgets that name.
  form_->Wml1->trigger();
  form_->PageControl1->setCurrentIndex(1);
  form_->SaveDialogWml.fileName = QStringLiteral("earlier.wml");

  OpenFile(path);

  EXPECT_TRUE(form_->IsDocumentOpen());
  EXPECT_EQ(form_->SourceText(), text);
  EXPECT_EQ(form_->KindCaption(), QString::fromLatin1(GetParam().kind));
  EXPECT_EQ(form_->CurrentFileName(), path);
  EXPECT_EQ(form_->windowTitle(), QStringLiteral("Cardloom Editor - ") + path);
  EXPECT_EQ(form_->RememberedWmlFileName(), QString());
  EXPECT_EQ(form_->PageControl1->currentIndex(), 0);
  EXPECT_FALSE(form_->IsModified());
  EXPECT_TRUE(form_->Edit1->menuAction()->isEnabled());
}

// The kind follows only the last extension, and the ".wml" check ignores case. "page.WML" is Wml,
// while "deck.wml.txt", ".asp" and a name without extension are all Html.
INSTANTIATE_TEST_SUITE_P(Extensions, OpenKindTest,
                         ::testing::Values(OpenCase{"page.wml", "Wml"}, OpenCase{"page.WML", "Wml"},
                                           OpenCase{"page.htm", "Html"}, OpenCase{"page.html", "Html"},
                                           OpenCase{"page.asp", "Html"}, OpenCase{"page", "Html"},
                                           OpenCase{"deck.wml.txt", "Html"}),
                         [](const auto& test) { return TestName(test.param.fileName); });

// Three lines, each holding every byte from 1 to 255 except CR and LF and ending in CRLF, then two
// empty lines and "last" with no line break. Reading equals the file and saving writes it back
// with "!" added, so neither step alters encoding or line ends.
TEST_F(EditorTest, OpenAndSaveKeepEveryByte) {
  std::string text;
  for (int line = 0; line < 3; ++line) {
    for (int byte = 1; byte < 256; ++byte)
      if (byte != '\r' && byte != '\n') text += static_cast<char>(byte);
    text += "\r\n";
  }
  text += "\r\n\r\nlast";
  const QString path = WriteFile(QStringLiteral("bytes.htm"), text);
  OpenFile(path);
  ASSERT_EQ(form_->SourceText(), text);

  Type(QStringLiteral("!"));
  form_->MenuSave->trigger();
  EXPECT_EQ(ReadFile(QStringLiteral("bytes.htm")), text + "!");
}

// The open dialog starts at the current file: empty for the first Open and the opened path for the
// second. The queued empty answer cancels the second Open.
TEST_F(EditorTest, OpenShowsTheDialogAtTheCurrentFile) {
  const QString first = WriteFile(QStringLiteral("first.htm"), "one");
  OpenFile(first);
  ui_.openAnswers.push_back(QString());
  form_->Open1->trigger();
  ASSERT_EQ(ui_.openDialogs.size(), 2u);
  EXPECT_EQ(ui_.openDialogs[0].fileName, QString());
  EXPECT_EQ(ui_.openDialogs[1].fileName, first);
}

// An empty answer cancels. A path that no longer exists is ignored too, with no question about the
// typed changes and no error. Text, modified flag, file name and title all stay as they were.
TEST_F(EditorTest, OpenCancelledOrOfAMissingFileChangesNothing) {
  const QString path = WriteFile(QStringLiteral("a.htm"), "a");
  OpenFile(path);
  Type(QStringLiteral("typed"));

  OpenFile(QString());                         // cancelled
  OpenFile(Path(QStringLiteral("gone.htm")));  // no longer there

  EXPECT_TRUE(ui_.questions.empty());
  EXPECT_TRUE(ui_.errors.empty());
  EXPECT_EQ(form_->SourceText(), "atyped");
  EXPECT_TRUE(form_->IsModified());
  EXPECT_EQ(form_->CurrentFileName(), path);
  EXPECT_EQ(form_->windowTitle(), QStringLiteral("Cardloom Editor - ") + path);
}

// Answering Yes saves the modified first document under its own name before the second loads. The
// second file itself is only read.
TEST_F(EditorTest, OpenOverAModifiedDocumentSavesItUnderItsOwnName) {
  const QString first = WriteFile(QStringLiteral("first.htm"), "first");
  const QString second = WriteFile(QStringLiteral("second.htm"), "second");
  OpenFile(first);
  Type(QStringLiteral(" changed"));

  ui_.yesNo = {true};
  OpenFile(second);

  EXPECT_EQ(ui_.questions.size(), 1u);
  EXPECT_EQ(ReadFile(QStringLiteral("first.htm")), "first changed");
  EXPECT_EQ(ReadFile(QStringLiteral("second.htm")), "second");
  EXPECT_EQ(form_->SourceText(), "second");
  EXPECT_EQ(form_->CurrentFileName(), second);
}

// A folder with a page's name cannot be read as a file. Exactly one error mentioning it is shown,
// and no file becomes current.
TEST_F(EditorTest, OpenOfAnUnreadableFileShowsTheError) {
  QDir(dir_.path()).mkdir(QStringLiteral("folder.htm"));
  OpenFile(Path(QStringLiteral("folder.htm")));
  ASSERT_EQ(ui_.errors.size(), 1u);
  EXPECT_TRUE(ui_.errors[0].contains(QStringLiteral("folder.htm"))) << ui_.errors[0].toStdString();
  EXPECT_EQ(form_->CurrentFileName(), QString());
}

// --- Close -------------------------------------------------------------------------

struct CloseCase {
  // Whether to type before closing, the queued answer used only when typed, and the file's
  // expected contents afterwards.
  bool modify;
  bool answerYes;
  const char* fileAfter;
};
void PrintTo(const CloseCase& c, std::ostream* os) {
  *os << AnswerName(c.modify, c.answerYes);
}

class CloseTest : public EditorTest, public ::testing::WithParamInterface<CloseCase> {};

// Close is triggered from page 1. Afterwards both views are empty, Edit is disabled and the flag
// is clear, yet the file name and title still name the closed file.
TEST_P(CloseTest, AsksOnlyForChangesAndSavesOnYes) {
  const CloseCase& c = GetParam();
  const QString path = WriteFile(QStringLiteral("doc.htm"), "doc");
  OpenFile(path);
  if (c.modify) {
    Type(QStringLiteral("+"));
    ui_.yesNo = {c.answerYes};
  }
  form_->PageControl1->setCurrentIndex(1);

  form_->MenuClose->trigger();

  // One question only when the document was changed. The file gains "+" only on Yes.
  EXPECT_EQ(ui_.questions.size(), c.modify ? 1u : 0u);
  EXPECT_EQ(ReadFile(QStringLiteral("doc.htm")), c.fileAfter);
  EXPECT_FALSE(form_->IsDocumentOpen());
  EXPECT_FALSE(form_->Edit1->menuAction()->isEnabled());
  EXPECT_TRUE(form_->EditHtml->toPlainText().isEmpty());
  EXPECT_TRUE(form_->EditWml->toPlainText().isEmpty());
  EXPECT_FALSE(form_->IsModified());
  EXPECT_EQ(form_->CurrentFileName(), path);
  EXPECT_EQ(form_->windowTitle(), QStringLiteral("Cardloom Editor - ") + path);
}

INSTANTIATE_TEST_SUITE_P(Answers, CloseTest,
                         ::testing::Values(CloseCase{false, false, "doc"}, CloseCase{true, true, "doc+"},
                                           CloseCase{true, false, "doc"}),
                         [](const auto& test) {
                           return AnswerName(test.param.modify, test.param.answerYes);
                         });

// After closing an untitled document, the File menu keeps its name in the title and disables
// Close, Save and Save As.
TEST_F(EditorTest, AfterCloseTheFileMenuDisablesDocumentEntriesAndSaveWritesNothing) {
  form_->Html1->trigger();
  form_->MenuClose->trigger();
  OpenFileMenu(*form_);
  EXPECT_EQ(form_->windowTitle(), QStringLiteral("Cardloom Editor - untitled.htm"));
  EXPECT_FALSE(form_->MenuClose->isEnabled());
  EXPECT_FALSE(form_->MenuSave->isEnabled());
  EXPECT_FALSE(form_->MenuSaveAs->isEnabled());
  EXPECT_TRUE(form_->MenuSaveWml->isEnabled());

  // Calls the Save handler directly and through Ctrl+S with no document open. Neither call may
  // create the untitled file.
  form_->MenuSaveClick();  // as Ctrl+S would before the menu is opened again
  QTest::keyClick(form_.get(), Qt::Key_S, Qt::ControlModifier);
  EXPECT_FALSE(Exists(QStringLiteral("untitled.htm")));
}

// Removing the folder makes saving fail. After Yes and New Wml, one error names the path, and the
// New is dropped: the old modified Html document stays with its text.
TEST_F(EditorTest, SaveFailureInsideCloseKeepsTheDocumentOpen) {
  QDir(dir_.path()).mkdir(QStringLiteral("sub"));
  const QString path = WriteFile(QStringLiteral("sub/doc.htm"), "doc");
  OpenFile(path);
  Type(QStringLiteral(" edited"));
  ASSERT_TRUE(QDir(Path(QStringLiteral("sub"))).removeRecursively());

  ui_.yesNo = {true};
  form_->Wml1->trigger();

  ASSERT_EQ(ui_.errors.size(), 1u);
  EXPECT_TRUE(ui_.errors[0].contains(path)) << ui_.errors[0].toStdString();
  EXPECT_TRUE(form_->IsDocumentOpen());
  EXPECT_EQ(form_->SourceText(), "doc edited");
  EXPECT_TRUE(form_->IsModified());
  EXPECT_EQ(form_->KindCaption(), QStringLiteral("Html"));
  EXPECT_EQ(form_->CurrentFileName(), path);
}

// --- Save and Save As ------------------------------------------------------------------

TEST_F(EditorTest, SaveWritesANewDocumentIntoTheCurrentFolderAndKeepsItModified) {
  // A longer file already holds the untitled name. After Ctrl+S it equals the template plus "x"
  // exactly, so the save replaces the whole file. No dialog is shown.
  WriteFile(QStringLiteral("untitled.htm"), "old contents that are longer than the template");
  form_->Html1->trigger();
  Type(QStringLiteral("x"));
  const QString caption = form_->windowTitle();

  QTest::keyClick(form_.get(), Qt::Key_S, Qt::ControlModifier);

  EXPECT_EQ(ReadFile(QStringLiteral("untitled.htm")), kExpectedHtmlTemplate + "x");
  EXPECT_TRUE(ui_.saveDialogs.empty());
  // Saving clears neither the modified flag nor the title, so a later Close still asks about
  // changes.
  EXPECT_TRUE(form_->IsModified());
  EXPECT_EQ(form_->windowTitle(), caption);

  ui_.yesNo = {false};
  form_->MenuClose->trigger();
  EXPECT_EQ(ui_.questions.size(), 1u);
}

// Save As opens at the current file with overwrite confirmation. It writes the text under the
// chosen name, which becomes current, and leaves the document modified and of kind Html.
TEST_F(EditorTest, SaveAsWritesUnderTheChosenNameWhichBecomesCurrent) {
  const QString original = WriteFile(QStringLiteral("a.htm"), "a");
  OpenFile(original);
  Type(QStringLiteral("b"));
  const QString chosen = Path(QStringLiteral("b.asp"));
  ui_.saveAnswers = {chosen};

  form_->MenuSaveAs->trigger();

  ASSERT_EQ(ui_.saveDialogs.size(), 1u);
  EXPECT_EQ(ui_.saveDialogs[0].fileName, original);
  EXPECT_TRUE(ui_.saveDialogs[0].confirmOverwrite);
  EXPECT_EQ(ReadFile(QStringLiteral("b.asp")), "ab");
  EXPECT_EQ(ReadFile(QStringLiteral("a.htm")), "a");
  EXPECT_EQ(form_->CurrentFileName(), chosen);
  EXPECT_EQ(form_->windowTitle(), QStringLiteral("Cardloom Editor - ") + chosen);
  EXPECT_TRUE(form_->IsModified());
  EXPECT_EQ(form_->KindCaption(), QStringLiteral("Html"));

  // A later Save writes to the chosen name, and the original file keeps its old contents.
  Type(QStringLiteral("c"));
  form_->MenuSave->trigger();
  EXPECT_EQ(ReadFile(QStringLiteral("b.asp")), "abc");
  EXPECT_EQ(ReadFile(QStringLiteral("a.htm")), "a");
}

// An empty answer cancels: the name, title and file stay, and the folder holds no new file.
TEST_F(EditorTest, SaveAsCancelledChangesNothing) {
  const QString original = WriteFile(QStringLiteral("a.htm"), "a");
  OpenFile(original);
  Type(QStringLiteral("b"));
  ui_.saveAnswers = {QString()};

  form_->MenuSaveAs->trigger();

  EXPECT_EQ(form_->CurrentFileName(), original);
  EXPECT_EQ(form_->windowTitle(), QStringLiteral("Cardloom Editor - ") + original);
  EXPECT_EQ(ReadFile(QStringLiteral("a.htm")), "a");
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files), QStringList{QStringLiteral("a.htm")});
}

// --- Exit and the window's close control ---------------------------------------------------

TEST_F(EditorTest, ExitAsksSavesAndClosesTheWindow) {
  // Exit asks once about the typed change, saves on Yes and hides the window.
  const QString path = WriteFile(QStringLiteral("doc.htm"), "doc");
  OpenFile(path);
  Type(QStringLiteral("!"));
  ui_.yesNo = {true};

  form_->Close2->trigger();

  EXPECT_EQ(ui_.questions.size(), 1u);
  EXPECT_EQ(ReadFile(QStringLiteral("doc.htm")), "doc!");
  EXPECT_FALSE(form_->isVisible());
}

// The same fields as CloseCase, used by the window close control suite.
struct CloseControlCase {
  bool modify;
  bool answerYes;
  const char* fileAfter;
};
void PrintTo(const CloseControlCase& c, std::ostream* os) {
  *os << AnswerName(c.modify, c.answerYes);
}

class CloseControlTest : public EditorTest, public ::testing::WithParamInterface<CloseControlCase> {};

// close() returns true in all three rows, including No, which leaves the file unsaved.
TEST_P(CloseControlTest, AsksAboutChangesBeforeTheWindowCloses) {
  const CloseControlCase& c = GetParam();
  const QString path = WriteFile(QStringLiteral("doc.htm"), "doc");
  OpenFile(path);
  if (c.modify) {
    Type(QStringLiteral("!"));
    ui_.yesNo = {c.answerYes};
  }

  EXPECT_TRUE(form_->close());

  EXPECT_EQ(ui_.questions.size(), c.modify ? 1u : 0u);
  EXPECT_EQ(ReadFile(QStringLiteral("doc.htm")), c.fileAfter);
  EXPECT_FALSE(form_->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Answers, CloseControlTest,
                         ::testing::Values(CloseControlCase{false, false, "doc"},
                                           CloseControlCase{true, true, "doc!"},
                                           CloseControlCase{true, false, "doc"}),
                         [](const auto& test) {
                           return AnswerName(test.param.modify, test.param.answerYes);
                         });

// A failing save during close makes close() return false. The window stays visible with its text
// and shows one error.
TEST_F(EditorTest, CloseControlKeepsTheWindowWhenTheSaveFails) {
  QDir(dir_.path()).mkdir(QStringLiteral("sub"));
  OpenFile(WriteFile(QStringLiteral("sub/doc.htm"), "doc"));
  Type(QStringLiteral("!"));
  ASSERT_TRUE(QDir(Path(QStringLiteral("sub"))).removeRecursively());
  ui_.yesNo = {true};

  EXPECT_FALSE(form_->close());

  EXPECT_EQ(ui_.errors.size(), 1u);
  EXPECT_TRUE(form_->isVisible());
  EXPECT_EQ(form_->SourceText(), "doc!");
}

// --- Edit menu and clipboard ---------------------------------------------------------------

TEST_F(EditorTest, PasteIsOfferedAndWorksOnlyOnTheSourcePage) {
  // On page 1, the Edit menu disables Paste, and calling its handler directly leaves the text
  // unchanged. On page 0, after Select All, Paste replaces the whole text with the clipboard.
  form_->Html1->trigger();
  form_->EditHtml->selectAll();
  QApplication::clipboard()->setText(QStringLiteral("PASTED"));

  ClickTab(1);
  emit form_->Edit1->aboutToShow();
  EXPECT_FALSE(form_->Paste1->isEnabled());
  form_->Paste1Click();
  EXPECT_EQ(form_->SourceText(), kExpectedHtmlTemplate);

  ClickTab(0);
  emit form_->Edit1->aboutToShow();
  EXPECT_TRUE(form_->Paste1->isEnabled());
  form_->SelectAll1->trigger();
  form_->Paste1->trigger();
  EXPECT_EQ(form_->SourceText(), "PASTED");
}

// Cut, Copy and Select All act on whichever view is shown.
TEST_F(EditorTest, ClipboardCommandsActOnTheActiveView) {
  form_->Html1->trigger();
  form_->EditHtml->setPlainText(QStringLiteral("source"));
  form_->EditWml->setPlainText(QStringLiteral("deck"));
  // Page changes normally run the conversion. Blocking the tab widget's signals shows page 1 while
  // keeping both texts as set above.
  form_->PageControl1->blockSignals(true);  // show the page without converting
  form_->PageControl1->setCurrentIndex(1);
  form_->PageControl1->blockSignals(false);

  form_->SelectAll1->trigger();
  // The deck view is read-only, so Cut only copies it, and the source view gets no selection.
  form_->Cut1->trigger();  // the deck view is read-only: cut copies
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("deck"));
  EXPECT_EQ(form_->EditWml->toPlainText(), QStringLiteral("deck"));
  EXPECT_EQ(form_->EditHtml->textCursor().selectedText(), QString());

  form_->PageControl1->setCurrentIndex(0);
  form_->SelectAll1->trigger();
  form_->Copy1->trigger();
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("source"));
  // On the source page, Cut empties the text and the clipboard keeps the cut text.
  form_->Cut1->trigger();
  EXPECT_EQ(form_->EditHtml->toPlainText(), QString());
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("source"));
}

// --- The other windows ----------------------------------------------------------------------

TEST_F(EditorTest, AboutAndLoadTestOpenModally) {
  // The global window pointers are set to local dialogs, then reset to nullptr before those
  // dialogs are destroyed. The fake UI records both modal runs in order.
  TFormAbout about;
  TFormLoadTest loadTest(ui_);
  FormAbout = &about;
  FormLoadTest = &loadTest;
  form_->About1->trigger();
  form_->MenuLoadTest->trigger();
  FormAbout = nullptr;
  FormLoadTest = nullptr;
  EXPECT_EQ(ui_.modals, (std::vector<QDialog*>{&about, &loadTest}));
}

// Builds the About and Preferences windows without the editor fixture. Clicking About's button
// hides the window and accepts it.
TEST(EditorWindows, AboutAndPreferencesShowTheirTexts) {
  TFormAbout about;
  EXPECT_EQ(about.windowTitle(), QStringLiteral("About - CardloomEdit "));
  EXPECT_EQ(about.StaticText1->text(), QStringLiteral("CardloomEdit"));
  EXPECT_EQ(about.StaticText1->font().pixelSize(), 19);
  EXPECT_EQ(about.Label1->text(), QStringLiteral("Version:"));
  EXPECT_TRUE(about.Label1->font().bold());
  EXPECT_EQ(about.LabelVersion->text(), QStringLiteral("Version: 1.0.2 (2002-11-03)"));
  EXPECT_EQ(about.Label3->text(), QStringLiteral("Support and sales:"));
  EXPECT_FALSE(about.Label2->text().isEmpty());
  EXPECT_FALSE(about.Label4->text().isEmpty());
  EXPECT_EQ(about.size(), QSize(264, 185));
  about.show();
  about.BitBtn1->click();
  EXPECT_FALSE(about.isVisible());
  EXPECT_EQ(about.result(), QDialog::Accepted);

  TForm2 preferences;
  EXPECT_EQ(preferences.windowTitle(), QStringLiteral("Preferences"));
  EXPECT_EQ(preferences.Label1->text(), QStringLiteral("WAP Device:"));
  EXPECT_TRUE(preferences.ComboBox1->isEditable());
  EXPECT_EQ(preferences.ComboBox1->count(), 0);
  // The editable combo box is empty but shows its object name as its text.
  EXPECT_EQ(preferences.ComboBox1->currentText(), QStringLiteral("ComboBox1"));
}
