/*
 * Builds the Preferences dialog, which has one row holding a label and an editable combo box and
 * is kept at the top of the window by a stretch beneath it, and defines the process-wide pointer,
 * which starts null.
 */
#include "Cardloom_Settings.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

TForm2* Form2 = nullptr;

TForm2::TForm2(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("Form2"));
  setWindowTitle(QStringLiteral("Preferences"));
  resize(620, 380);

  Label1 = new QLabel(QStringLiteral("WAP Device:"), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  ComboBox1 = new QComboBox(this);
  ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
  ComboBox1->setEditable(true);
  ComboBox1->setEditText(QStringLiteral("ComboBox1"));
  Label1->setBuddy(ComboBox1);

  auto* line = new QHBoxLayout;
  line->addWidget(Label1);
  // Stretch factor 1 lets the combo box take all the width the label leaves.
  line->addWidget(ComboBox1, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(line);
  layout->addStretch(1);
}
