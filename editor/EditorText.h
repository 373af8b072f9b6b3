// Text and file helpers of the editor. Documents are 8-bit text: every byte
// is shown as the Latin-1 character of the same value, and line ends are
// CR LF, so a file read and written again keeps its bytes.
#pragma once

#include <QString>
#include <string>
#include <string_view>

class QPlainTextEdit;

// The whole file, byte for byte. Throws std::runtime_error when it cannot be read.
std::string ReadFileBytes(const QString& path);
// Creates or replaces the file with these bytes. Throws std::runtime_error on failure.
void WriteFileBytes(const QString& path, std::string_view bytes);

// The text of an editor as bytes: Latin-1, with CR LF between lines.
std::string EditorBytes(const QPlainTextEdit& edit);
// Replaces the whole text of an editor with bytes shown as Latin-1.
void SetEditorBytes(QPlainTextEdit& edit, std::string_view bytes);

// The text without its leading and trailing bytes 0 to 32.
std::string_view TrimControls(std::string_view text);
// The text after its first line and that line's end (CR LF, LF or CR); empty
// when there is only one line.
std::string_view AfterFirstLine(std::string_view text);

// The name a converted deck is proposed under: the extension of the file
// part replaced by ".wml", or ".wml" appended when there is none.
QString WmlFileNameFor(const QString& fileName);
