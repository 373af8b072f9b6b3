/*
 * Builds the About dialog, which shows a title line, a version row, three contact lines and an OK
 * button, all stacked in one vertical layout. The window has a fixed size and is centred on the
 * primary screen. The constructor creates every widget and stores each one in a public member. The
 * OK button closes the dialog through accept.
 */
#include "About.h"

#include <QFont>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

TFormAbout* FormAbout = nullptr;

namespace {

// Creates a label owned by parent, with the Latin-1 text and object name given. It copies the
// label's default font and changes only the pixel size and the weight.
QLabel* MakeLabel(QWidget* parent, const char* name, const char* text, int pixels, bool bold) {
  auto* label = new QLabel(QString::fromLatin1(text), parent);
  label->setObjectName(QString::fromLatin1(name));
  QFont font = label->font();
  font.setPixelSize(pixels);
  font.setBold(bold);
  label->setFont(font);
  return label;
}

}  // namespace

TFormAbout::TFormAbout(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormAbout"));
  setWindowTitle(QStringLiteral("About - CardloomEdit "));

  StaticText1 = MakeLabel(this, "StaticText1", "CardloomEdit", 19, false);
  Label1 = MakeLabel(this, "Label1", "Version:", 12, true);
  LabelVersion = MakeLabel(this, "LabelVersion", "Version: 1.0.2 (2002-11-03)", 12, false);
  Label3 = MakeLabel(this, "Label3", "Support and sales:", 12, true);
  Label2 = MakeLabel(this, "Label2", "The Cardloom developers", 13, false);
  Label4 = MakeLabel(this, "Label4", "See the project's README", 13, false);

  BitBtn1 = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), QStringLiteral("OK"), this);
  BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
  BitBtn1->setDefault(true);
  // Clicking OK accepts the dialog, so a modal show returns with the accepted result. Being the
  // default button, OK also answers Enter.
  connect(BitBtn1, &QPushButton::clicked, this, &QDialog::accept);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(4);
  layout->addWidget(StaticText1, 0, Qt::AlignHCenter);
  auto* versionLine = new QHBoxLayout;
  versionLine->setSpacing(4);
  versionLine->addWidget(Label1);
  versionLine->addWidget(LabelVersion, 1);
  layout->addLayout(versionLine);
  layout->addSpacing(6);
  layout->addWidget(Label3);
  layout->addWidget(Label2);
  layout->addWidget(Label4);
  // The stretch takes up all spare height, which keeps the OK button at the bottom edge of the
  // fixed frame.
  layout->addStretch(1);
  layout->addWidget(BitBtn1, 0, Qt::AlignHCenter);

  // A fixed dialog frame around a 264 by 185 client area, centred on the screen.
  setFixedSize(264, 185);
  // Removes the context-help button from the title bar.
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  // The dialog is centred only when a primary screen exists. rect() is already the fixed size at
  // this point, so its centre lines up with the centre of the screen's free area.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}
