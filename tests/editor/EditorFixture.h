// A main window under test: the questions, dialogs and the clock are answered
// by the test, files live in a temporary folder that is also the current
// directory, and the device configuration is a file of that folder.
#pragma once

#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cardloom_Main.h"
#include "EditorText.h"
#include "EditorUi.h"
#include "Xmldevice.h"

class FakeUi : public IEditorUi {
 public:
  // Answers, used front first. A question or dialog without an answer left
  // fails the test and is answered No / cancelled.
  std::deque<bool> yesNo;
  std::deque<QString> openAnswers;
  std::deque<QString> saveAnswers;
  std::deque<QDateTime> times;

  // What was shown.
  std::vector<QString> questions;
  std::vector<CFileDialog> openDialogs;
  std::vector<CFileDialog> saveDialogs;
  std::vector<QString> errors;
  std::vector<QDialog*> modals;

  bool AskYesNo(QWidget*, const QString& text) override {
    questions.push_back(text);
    if (yesNo.empty()) {
      ADD_FAILURE() << "unexpected question: " << text.toStdString();
      return false;
    }
    const bool answer = yesNo.front();
    yesNo.pop_front();
    return answer;
  }
  QString AskOpenFileName(QWidget*, const CFileDialog& dialog) override {
    openDialogs.push_back(dialog);
    return Take(openAnswers, "open dialog");
  }
  QString AskSaveFileName(QWidget*, const CFileDialog& dialog) override {
    saveDialogs.push_back(dialog);
    return Take(saveAnswers, "save dialog");
  }
  void ShowError(QWidget*, const QString& text) override { errors.push_back(text); }
  void ShowModal(QDialog* window) override { modals.push_back(window); }
  QDateTime Now() override {
    if (times.empty()) return QDateTime::currentDateTime();
    const QDateTime now = times.front();
    times.pop_front();
    return now;
  }

 private:
  static QString Take(std::deque<QString>& answers, const char* what) {
    if (answers.empty()) {
      ADD_FAILURE() << "unexpected " << what;
      return {};
    }
    QString answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

class EditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    previousDir_ = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir_.path()));
    SetConfigFilePath(ConfigPath().toStdString());
    form_ = std::make_unique<TForm1>(ui_);
    Form1 = form_.get();
    form_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
  }

  void TearDown() override {
    form_.reset();
    SetConfigFilePath(std::string());
    QDir::setCurrent(previousDir_);
  }

  QString Path(const QString& name) const { return dir_.filePath(name); }
  QString ConfigPath() const { return Path(QStringLiteral("CardloomEdit.cfg")); }

  QString WriteFile(const QString& name, const std::string& bytes) const {
    const QString path = Path(name);
    WriteFileBytes(path, bytes);
    return path;
  }
  std::string ReadFile(const QString& name) const { return ReadFileBytes(Path(name)); }
  bool Exists(const QString& name) const { return QFile::exists(Path(name)); }

  // Opens a file through the File menu's Open, answering its dialog.
  void OpenFile(const QString& path) {
    ui_.openAnswers.push_back(path);
    form_->Open1->trigger();
  }

  // Types into the source as the author would, which marks it modified.
  void Type(const QString& text) {
    form_->EditHtml->setFocus();
    form_->EditHtml->moveCursor(QTextCursor::End);
    QTest::keyClicks(form_->EditHtml, text);
  }

  // Selects a page by clicking its tab.
  void ClickTab(int index) {
    QTabBar* bar = form_->PageControl1->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(index).center());
  }

  QTemporaryDir dir_;
  QString previousDir_;
  FakeUi ui_;
  std::unique_ptr<TForm1> form_;
};
