/*
 * Implements IEditorUi with Qt. The yes/no question and the error box are static QMessageBox
 * calls. Both file-name questions share one QFileDialog helper, and only the CFileDialog settings
 * tell them apart. ShowModal runs the dialog's own event loop, and Now reads the local clock.
 */
#include "EditorUi.h"

#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

namespace {

// The folder a dialog opens in: the proposed name's own folder when it has
// one, else the configured initial folder when it exists, else the current
// directory.
QString StartFolder(const CFileDialog& dialog) {
  if (!dialog.fileName.isEmpty()) {
    const QFileInfo info(dialog.fileName);
    // A folder is used only when the name contains '/' and that folder exists, so bare names and
    // backslash paths fall through.
    if (dialog.fileName.contains(QLatin1Char('/')) && info.dir().exists()) return info.absolutePath();
  }
  if (!dialog.initialDir.isEmpty() && QDir(dialog.initialDir).exists()) return dialog.initialDir;
  return QDir::currentPath();
}

QString RunFileDialog(QWidget* parent, const CFileDialog& dialog) {
  QFileDialog box(parent, dialog.title, StartFolder(dialog));
  box.setAcceptMode(dialog.openFile ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
  box.setFileMode(dialog.fileMustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  // The Qt option is the inverse, so confirmOverwrite false disables the overwrite question.
  box.setOption(QFileDialog::DontConfirmOverwrite, !dialog.confirmOverwrite);
  box.setOption(QFileDialog::ReadOnly, false);
  box.setSizeGripEnabled(true);
  if (!dialog.filter.isEmpty()) box.setNameFilter(dialog.filter);
  // Only the file part is preselected, because its folder already chose where the dialog starts.
  if (!dialog.fileName.isEmpty()) box.selectFile(QFileInfo(dialog.fileName).fileName());
  // Cancel or close gives an empty string.
  if (box.exec() != QDialog::Accepted) return {};
  const QStringList chosen = box.selectedFiles();
  return chosen.isEmpty() ? QString() : chosen.first();
}

}  // namespace

bool CQtEditorUi::AskYesNo(QWidget* parent, const QString& text) {
  // Yes is the default button. Any other result, including Escape, counts as No.
  return QMessageBox::question(parent, QStringLiteral("Confirm"), text, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::Yes) == QMessageBox::Yes;
}

QString CQtEditorUi::AskOpenFileName(QWidget* parent, const CFileDialog& dialog) {
  return RunFileDialog(parent, dialog);
}

QString CQtEditorUi::AskSaveFileName(QWidget* parent, const CFileDialog& dialog) {
  return RunFileDialog(parent, dialog);
}

void CQtEditorUi::ShowError(QWidget* parent, const QString& text) {
  QMessageBox::critical(parent, QStringLiteral("Error"), text);
}

void CQtEditorUi::ShowModal(QDialog* window) {
  // A null window is ignored.
  if (window) window->exec();
}

QDateTime CQtEditorUi::Now() {
  return QDateTime::currentDateTime();
}
