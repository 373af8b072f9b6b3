#include "LoadTestF.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QVBoxLayout>
#include <climits>
#include <exception>
#include <string>

#include "Cardloom_Main.h"
#include "Pipeline.h"

TFormLoadTest* FormLoadTest = nullptr;

QString FormatRate(int64_t count, int64_t elapsedMs) {
  // No conversion ran: nothing was measured.
  if (count <= 0) return QStringLiteral("0 /sec");
  // A run shorter than the clock's resolution took at most one tick (1 ms):
  // the rate shown is the lowest one that reading allows.
  if (elapsedMs <= 0) elapsedMs = 1;
  return QString::number(count * 1000 / elapsedMs) + QStringLiteral(" /sec");
}

TFormLoadTest::TFormLoadTest(IEditorUi& ui, QWidget* parent) : QDialog(parent), ui_(ui) {
  setObjectName(QStringLiteral("FormLoadTest"));
  setWindowTitle(QStringLiteral("FormLoadTest"));
  resize(696, 480);

  CSpinEdit1 = new QSpinBox(this);
  CSpinEdit1->setObjectName(QStringLiteral("CSpinEdit1"));
  CSpinEdit1->setRange(INT_MIN, INT_MAX);
  CSpinEdit1->setSingleStep(1);
  CSpinEdit1->setValue(1000);

  BitBtn2 = new QPushButton(QStringLiteral("Run"), this);
  BitBtn2->setObjectName(QStringLiteral("BitBtn2"));
  BitBtn1 =
      new QPushButton(style()->standardIcon(QStyle::SP_DialogCloseButton), QStringLiteral("&Close"), this);
  BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
  Label1 = new QLabel(QStringLiteral("Label1"), this);
  Label1->setObjectName(QStringLiteral("Label1"));

  connect(BitBtn2, &QPushButton::clicked, this, &TFormLoadTest::BitBtn2Click);
  connect(BitBtn1, &QPushButton::clicked, this, &QDialog::reject);

  auto* top = new QHBoxLayout;
  top->addWidget(CSpinEdit1);
  top->addWidget(BitBtn2);
  top->addStretch(1);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  bottom->addWidget(BitBtn1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(Label1);
  layout->addStretch(1);
  layout->addLayout(bottom);
}

void TFormLoadTest::RunConversions() {
  // The source is trimmed and copied once for all repetitions; each one
  // converts that copy for the default device, writes the deck into a
  // scratch buffer and drops it. The configuration file is not looked at.
  const std::string source = Form1 ? Form1->SourceText() : std::string();
  cardloom::CLoadTest run(source);
  for (int counter = 0; counter < CSpinEdit1->value(); ++counter) run.RunOnce();
}

void TFormLoadTest::BitBtn2Click() {
  try {
    const QDateTime start = ui_.Now();
    RunConversions();
    const QDateTime stop = ui_.Now();
    Label1->setText(FormatRate(CSpinEdit1->value(), start.msecsTo(stop)));
  } catch (const std::exception& error) {
    ui_.ShowError(this, QString::fromLocal8Bit(error.what()));
  }
}
