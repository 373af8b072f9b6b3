// The Preferences window: a device box that nothing reads yet.
#pragma once

#include <QDialog>

class QComboBox;
class QLabel;

class TForm2 : public QDialog {
  Q_OBJECT

 public:
  explicit TForm2(QWidget* parent = nullptr);

  QLabel* Label1 = nullptr;
  QComboBox* ComboBox1 = nullptr;
};

// The process-wide reference to the Preferences window, set at start-up.
extern TForm2* Form2;
