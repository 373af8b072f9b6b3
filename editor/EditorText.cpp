/*
 * Moves documents between files, editors and byte strings without changing their bytes. Files are
 * read and written whole through QFile, and editor text maps one Latin-1 character to each byte
 * with CR LF line ends. Small string_view helpers trim and split text without copying. Every file
 * failure becomes a std::runtime_error whose message names the action, the path and Qt's error
 * text.
 */
#include "EditorText.h"

#include <QFile>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <algorithm>
#include <stdexcept>

namespace {

std::string Describe(const char* what, const QString& path, const QFile& file) {
  return std::string(what) + " \"" + path.toStdString() + "\". " + file.errorString().toStdString();
}

bool IsControl(char c) {
  // Bytes 0 to 32 match, which covers the space and the ASCII control characters; the unsigned
  // cast keeps bytes 128 to 255 from comparing as negative.
  return static_cast<unsigned char>(c) <= 32;
}

}  // namespace

std::string ReadFileBytes(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(Describe("Cannot open file", path, file));
  std::string bytes;
  const qint64 size = file.size();
  // The size is only a reservation hint: the loop reads until read returns 0, so a file of unknown
  // or changing size is still read whole.
  if (size > 0) bytes.reserve(static_cast<size_t>(size));
  char block[65536];
  for (;;) {
    const qint64 got = file.read(block, sizeof block);
    if (got < 0) throw std::runtime_error(Describe("Cannot read file", path, file));
    if (got == 0) break;
    bytes.append(block, static_cast<size_t>(got));
  }
  return bytes;
}

void WriteFileBytes(const QString& path, std::string_view bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw std::runtime_error(Describe("Cannot create file", path, file));
  // A short write or a failed flush throws, and errors reported by close are caught by the error()
  // check that follows.
  if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()) ||
      !file.flush())
    throw std::runtime_error(Describe("Cannot write file", path, file));
  file.close();
  if (file.error() != QFileDevice::NoError)
    throw std::runtime_error(Describe("Cannot write file", path, file));
}

std::string EditorBytes(const QPlainTextEdit& edit) {
  // The raw text keeps every character as typed (plain text would turn
  // no-break spaces into blanks); blocks are separated by U+2029.
  const QString raw = edit.document()->toRawText();
  std::string bytes;
  // One byte per character plus one per block, because each block separator becomes two bytes.
  bytes.reserve(static_cast<size_t>(raw.size()) + static_cast<size_t>(edit.document()->blockCount()));
  for (const QChar ch : raw) {
    const char16_t u = ch.unicode();
    // Both paragraph and line separators become CR LF, so "a", a new block, then "b" gives
    // "a\r\nb".
    if (u == 0x2029 || u == 0x2028) {
      bytes += "\r\n";
    } else if (u <= 0xFF) {
      bytes += static_cast<char>(u);
    } else {
      bytes += '?';  // no 8-bit byte for it
    }
  }
  return bytes;
}

void SetEditorBytes(QPlainTextEdit& edit, std::string_view bytes) {
  edit.setPlainText(QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

std::string_view TrimControls(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsControl(text[begin])) ++begin;
  while (end > begin && IsControl(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string_view AfterFirstLine(std::string_view text) {
  const size_t end = text.find_first_of("\r\n");
  if (end == std::string_view::npos) return {};
  size_t next = end + 1;
  // For "a\r\nb": end is 1, next becomes 3, and the result is "b". A lone CR or LF skips just one
  // byte.
  if (text[end] == '\r' && next < text.size() && text[next] == '\n') ++next;
  return text.substr(next);
}

QString WmlFileNameFor(const QString& fileName) {
  // lastIndexOf gives -1 when a separator is missing. A dot before the last slash belongs to a
  // folder, so "v1.0/deck" gives "v1.0/deck.wml" and "deck.txt" gives "deck.wml".
  const qsizetype slash =
      std::max(fileName.lastIndexOf(QLatin1Char('/')), fileName.lastIndexOf(QLatin1Char('\\')));
  const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
  if (dot > slash) return fileName.left(dot) + QStringLiteral(".wml");
  return fileName + QStringLiteral(".wml");
}
