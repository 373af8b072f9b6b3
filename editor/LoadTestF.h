// The load test window: converts the main window's source many times in a
// row for the default device and shows the conversions per second.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>

#include "EditorUi.h"

class QLabel;
class QPushButton;
class QSpinBox;

// The label text for a run of `count` conversions in `elapsedMs`
// milliseconds: the whole number of conversions per second, then " /sec".
QString FormatRate(int64_t count, int64_t elapsedMs);

class TFormLoadTest : public QDialog {
  Q_OBJECT

 public:
  explicit TFormLoadTest(IEditorUi& ui, QWidget* parent = nullptr);

  QSpinBox* CSpinEdit1 = nullptr;
  QPushButton* BitBtn2 = nullptr;
  QPushButton* BitBtn1 = nullptr;
  QLabel* Label1 = nullptr;

  // "Run": times RunConversions and shows the rate.
  void BitBtn2Click();
  // Converts the main window's source as often as the spin box says.
  void RunConversions();

 private:
  IEditorUi& ui_;
};

// The process-wide reference to the load test window, set at start-up.
extern TFormLoadTest* FormLoadTest;
