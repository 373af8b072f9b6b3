// The About window: program name, version and contact lines.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class TFormAbout : public QDialog {
  Q_OBJECT

 public:
  explicit TFormAbout(QWidget* parent = nullptr);

  QLabel* StaticText1 = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* LabelVersion = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label4 = nullptr;
  QPushButton* BitBtn1 = nullptr;
};

// The process-wide reference to the About window, set at start-up.
extern TFormAbout* FormAbout;
