// The conversion view: the deck on the "Validated  Wml" page, the user-agent
// box, "Save &Wml ..." and "Copy &Validated Wml".
#include <QAction>
#include <QComboBox>
#include <QLineEdit>

#include "EditorFixture.h"
#include "cardloom.h"

namespace {

// Uses CR LF line ends. The tests compare the view against Expected, so only the declaration line
// is checked as literal text.
const char kPage[] =
    "<html>\r\n<head><title>Menu</title></head>\r\n"
    "<body>\r\n<h1>Today</h1>\r\n<p>Soup<br>Bread</p>\r\n"
    "<table><tr><td>a</td><td>b</td></tr></table>\r\n</body>\r\n</html>";

// The second and third declarations differ in length, so switching between them in the file
// changes its size.
const char kDefaultDeclaration[] = "<?xml version=\"1.0\"?>";
const char kPhoneDeclaration[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
const char kOtherDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

std::string FirstLine(const std::string& text) {
  // Returns the text up to the first CR or LF, or the whole text when it has no line end.
  return text.substr(0, text.find_first_of("\r\n"));
}

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  // The search resumes one byte after each hit, so overlapping occurrences count too: "aa" in
  // "aaa" gives 2.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

std::string PhoneConfig(const char* declaration) {
  // Defines one device, PHONEA, that matches user agents starting with PhoneA and sets its own
  // declaration, with CR LF line ends.
  return std::string("DEVICE=PHONEA\r\nUSERAGENT=PhoneA*\r\nXMLVERSION=") + declaration + "\r\n";
}

class ConversionViewTest : public EditorTest {
 protected:
  // Opens kPage (or the given text) as page.htm.
  QString OpenPage(const std::string& text = kPage) {
    // Writes page.htm into the temporary folder and opens it through File Open, with the dialog
    // answer already queued.
    const QString path = WriteFile(QStringLiteral("page.htm"), text);
    OpenFile(path);
    return path;
  }
  void SetUserAgent(const QString& text) {
    // The edit is cleared first so the box ends up holding exactly this text, typed key by key as
    // a user would type it.
    form_->UserAgents->lineEdit()->clear();
    QTest::keyClicks(form_->UserAgents->lineEdit(), text);
  }
  // What the engine makes of the source for the editor's view.
  static std::string Expected(const std::string& source, std::string_view userAgent = {}) {
    // This is the reference result: the source with control bytes trimmed at both ends, converted
    // with the Editor profile for the given user agent.
    return cardloom::Convert(TrimControls(source), userAgent, cardloom::Profile::Editor);
  }
};

}  // namespace

TEST_F(ConversionViewTest, EverySwitchToTheDeckPageConvertsAgain) {
  OpenPage();
  ClickTab(1);
  const std::string first = form_->WmlText();
  EXPECT_EQ(FirstLine(first), kDefaultDeclaration);
  EXPECT_NE(first.find("<wml>"), std::string::npos);
  EXPECT_EQ(first, Expected(kPage));

  // Putting stale text in the view shows which tab switches convert: returning to page 0 leaves
  // the text alone, and entering page 1 replaces it.
  form_->EditWml->setPlainText(QStringLiteral("stale"));
  ClickTab(0);
  EXPECT_EQ(form_->EditWml->toPlainText(), QStringLiteral("stale"));  // page 0 converts nothing
  ClickTab(1);
  EXPECT_EQ(form_->WmlText(), first);
  EXPECT_TRUE(ui_.errors.empty());
}

TEST_F(ConversionViewTest, AnotherUserAgentShowsOnlyAfterSwitchingBack) {
  // The configuration is written before the first conversion, which picks it up.
  WriteFileBytes(ConfigPath(), PhoneConfig(kPhoneDeclaration));
  OpenPage();
  ClickTab(1);
  const std::string before = form_->WmlText();
  ASSERT_EQ(FirstLine(before), kDefaultDeclaration);

  SetUserAgent(QStringLiteral("PhoneA/1.0 (compatible)"));
  // Typing a user agent does not convert again; the deck stays as it was until page 1 is entered
  // again.
  EXPECT_EQ(form_->WmlText(), before);

  ClickTab(0);
  ClickTab(1);
  EXPECT_EQ(FirstLine(form_->WmlText()), kPhoneDeclaration);
  EXPECT_EQ(form_->WmlText(), Expected(kPage, "PhoneA/1.0 (compatible)"));
}

TEST_F(ConversionViewTest, EmptyAndUnknownUserAgentsConvertForTheDefaultDevice) {
  WriteFileBytes(ConfigPath(), PhoneConfig(kPhoneDeclaration));
  OpenPage();
  ClickTab(1);
  const std::string empty = form_->WmlText();
  ClickTab(0);
  // This user agent matches no device in PhoneConfig, so the deck is the same one the empty box
  // gave.
  SetUserAgent(QStringLiteral("Nokia7110/1.0"));
  ClickTab(1);
  EXPECT_EQ(form_->WmlText(), empty);
  EXPECT_EQ(FirstLine(empty), kDefaultDeclaration);
}

TEST_F(ConversionViewTest, AChangedConfigurationTakesEffectWithoutRestart) {
  WriteFileBytes(ConfigPath(), PhoneConfig(kPhoneDeclaration));
  OpenPage();
  SetUserAgent(QStringLiteral("PhoneA"));
  ClickTab(1);
  ASSERT_EQ(FirstLine(form_->WmlText()), kPhoneDeclaration);

  // A longer file: the size changes even where the time stamp is coarse.
  WriteFileBytes(ConfigPath(), PhoneConfig(kOtherDeclaration));
  ClickTab(0);
  ClickTab(1);
  EXPECT_EQ(FirstLine(form_->WmlText()), kOtherDeclaration);
}

TEST_F(ConversionViewTest, BlanksAroundTheSourceNeverReachTheParser) {
  // The blanks added around the page are all bytes up to 32, which TrimControls removes, so the
  // deck has to equal that of the plain page.
  OpenPage("\r\n\r\n \t " + std::string(kPage) + "  \r\n\r\n");
  ClickTab(1);
  const std::string padded = form_->WmlText();

  OpenPage(kPage);
  // Leaving page 1 and entering it again forces a fresh conversion of the reopened page.
  ClickTab(0);
  ClickTab(1);
  EXPECT_EQ(form_->WmlText(), padded);
}

TEST_F(ConversionViewTest, TheWmlTemplateKeepsOneDeclarationOfEachKind) {
  form_->Wml1->trigger();
  ClickTab(1);
  const std::string deck = form_->WmlText();
  // Exactly one of each: the conversion neither doubles a declaration carried by the template nor
  // drops it.
  EXPECT_EQ(Count(deck, "<?xml"), 1u);
  EXPECT_EQ(Count(deck, "<!DOCTYPE"), 1u);
  EXPECT_EQ(Count(deck, "<card"), 1u);
}

TEST_F(ConversionViewTest, AnEmptySourceStillGivesADeck) {
  form_->Html1->trigger();
  // After Html1, clearing the editor leaves an empty source; the conversion still wraps it in wml,
  // card and p elements.
  form_->EditHtml->clear();
  ClickTab(1);
  const std::string deck = form_->WmlText();
  EXPECT_EQ(FirstLine(deck), kDefaultDeclaration);
  EXPECT_NE(deck.find("<wml>"), std::string::npos);
  EXPECT_NE(deck.find("<card"), std::string::npos);
  EXPECT_NE(deck.find("<p"), std::string::npos);
}

// --- Save Wml ------------------------------------------------------------------------

TEST_F(ConversionViewTest, SaveWmlProposesTheSourceNameUntilAChoiceIsMade) {
  const QString page = OpenPage();
  // The first save picks chosen.wml and the second is cancelled. The second dialog proposing
  // chosen.wml shows that the choice is remembered, and opening another file resets it to
  // other.wml.
  ui_.saveAnswers = {Path(QStringLiteral("chosen.wml")), QString()};
  form_->MenuSaveWml->trigger();
  form_->MenuSaveWml->trigger();

  const QString other = WriteFile(QStringLiteral("other.asp"), kPage);
  OpenFile(other);
  ui_.saveAnswers = {QString()};
  form_->MenuSaveWml->trigger();

  ASSERT_EQ(ui_.saveDialogs.size(), 3u);
  EXPECT_EQ(ui_.saveDialogs[0].fileName, Path(QStringLiteral("page.wml")));
  EXPECT_FALSE(ui_.saveDialogs[0].confirmOverwrite);
  EXPECT_EQ(ui_.saveDialogs[1].fileName, Path(QStringLiteral("chosen.wml")));
  EXPECT_EQ(ui_.saveDialogs[2].fileName, Path(QStringLiteral("other.wml")));
}

TEST_F(ConversionViewTest, SaveWmlOfANewDocumentProposesUntitledWml) {
  form_->Html1->trigger();
  ui_.saveAnswers = {QString()};
  form_->MenuSaveWml->trigger();
  ASSERT_EQ(ui_.saveDialogs.size(), 1u);
  // A new document has no path, so the proposal is untitled.wml, and it is remembered even though
  // the dialog was cancelled.
  EXPECT_EQ(ui_.saveDialogs[0].fileName, QStringLiteral("untitled.wml"));
  EXPECT_EQ(form_->RememberedWmlFileName(), QStringLiteral("untitled.wml"));
}

TEST_F(ConversionViewTest, SaveWmlWritesTheFreshDeckAndLeavesTheDocumentAlone) {
  const QString page = OpenPage();
  // Typing marks the document modified, so the checks below show that saving the deck neither
  // saves nor resets the source.
  Type(QStringLiteral(" "));
  // The 50000-byte file has to be replaced whole without a question, because the proposal does not
  // ask to confirm an overwrite.
  WriteFile(QStringLiteral("out.wml"), std::string(50000, 'x'));  // replaced without asking
  ui_.saveAnswers = {Path(QStringLiteral("out.wml"))};

  form_->MenuSaveWml->trigger();

  // The deck is built from the current, typed source and not from the file on disk.
  const std::string deck = Expected(form_->SourceText());
  EXPECT_EQ(ReadFile(QStringLiteral("out.wml")), deck);
  EXPECT_EQ(form_->WmlText(), deck);
  EXPECT_TRUE(ui_.questions.empty());
  EXPECT_EQ(form_->PageControl1->currentIndex(), 0);
  EXPECT_TRUE(form_->IsModified());
  EXPECT_EQ(form_->CurrentFileName(), page);
  EXPECT_EQ(form_->windowTitle(), QStringLiteral("Cardloom Editor - ") + page);
  EXPECT_EQ(ReadFile(QStringLiteral("page.htm")), kPage);
}

TEST_F(ConversionViewTest, SaveWmlCancelledConvertsAndWritesNothing) {
  OpenPage();
  // The view keeps its earlier text, which shows a cancelled dialog converts nothing. The folder
  // listing shows nothing was written.
  form_->EditWml->setPlainText(QStringLiteral("earlier result"));
  ui_.saveAnswers = {QString()};
  form_->MenuSaveWml->trigger();
  EXPECT_EQ(form_->EditWml->toPlainText(), QStringLiteral("earlier result"));
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files), QStringList{QStringLiteral("page.htm")});
}

TEST_F(ConversionViewTest, SaveWmlToAFolderThatIsGoneReportsAndKeepsTheChoice) {
  OpenPage();
  // The folder does not exist, so the write fails. The error names the target, the choice is still
  // remembered, and the view already holds the converted deck.
  const QString target = Path(QStringLiteral("missing/out.wml"));
  ui_.saveAnswers = {target};
  form_->MenuSaveWml->trigger();
  ASSERT_EQ(ui_.errors.size(), 1u);
  EXPECT_TRUE(ui_.errors[0].contains(target)) << ui_.errors[0].toStdString();
  EXPECT_EQ(form_->RememberedWmlFileName(), target);
  EXPECT_EQ(form_->WmlText(), Expected(kPage));
}

TEST_F(ConversionViewTest, SaveWmlWithoutADocumentConvertsTheEmptyView) {
  ui_.saveAnswers = {Path(QStringLiteral("empty.wml"))};
  form_->MenuSaveWml->trigger();
  ASSERT_EQ(ui_.saveDialogs.size(), 1u);
  // With no document, the proposal derives from an empty name, giving ".wml", and the empty source
  // is converted.
  EXPECT_EQ(ui_.saveDialogs[0].fileName, QStringLiteral(".wml"));
  EXPECT_EQ(ReadFile(QStringLiteral("empty.wml")), Expected(std::string()));
  EXPECT_FALSE(form_->IsDocumentOpen());
}

// --- Copy Validated Wml ----------------------------------------------------------------

TEST_F(ConversionViewTest, CopyValidatedWmlReplacesTheSourceWithoutTheDeclarationLine) {
  const QString page = OpenPage();
  ClickTab(1);
  const std::string deck = form_->WmlText();
  ASSERT_EQ(FirstLine(deck), kDefaultDeclaration);

  // Delete1 replaces the source with the deck minus its first line; find("\r\n") + 2 skips the
  // declaration and its CR LF.
  form_->Delete1->trigger();

  EXPECT_EQ(form_->SourceText(), deck.substr(deck.find("\r\n") + 2));
  EXPECT_EQ(form_->PageControl1->currentIndex(), 0);
  EXPECT_TRUE(form_->IsModified());
  // The document stays an Html document under its old file name; only its text and modified flag
  // change.
  EXPECT_EQ(form_->KindCaption(), QStringLiteral("Html"));
  EXPECT_EQ(form_->CurrentFileName(), page);

  // Converting the copied deck puts a declaration back at the top.
  ClickTab(1);
  EXPECT_EQ(FirstLine(form_->WmlText()), kDefaultDeclaration);
  EXPECT_EQ(Count(form_->WmlText(), "<?xml"), 1u);

  // Answering yes to "Save changes ?" writes the copied deck, not the original page, to page.htm.
  ui_.yesNo = {true};
  form_->MenuClose->trigger();
  EXPECT_EQ(ui_.questions, (std::vector<QString>{QStringLiteral("Save changes ?")}));
  EXPECT_EQ(ReadFile(QStringLiteral("page.htm")), deck.substr(deck.find("\r\n") + 2));
}
