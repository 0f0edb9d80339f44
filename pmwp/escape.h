// The store's error line, "pmwp: PATH: REASON", written so that it stays
// one line and sends the terminal nothing but text: whatever could move
// the cursor, start a control sequence or reorder what is shown comes out
// as an escape. Nothing here allocates, so the line can still be written
// when memory has run out.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

// The most one character (a byte, or one UTF-8 sequence of four) takes
// once escaped.
constexpr std::size_t ESCAPE_MAX = 16;

// Escapes the start of text into out, whole characters only, as many as fit
// in size bytes (at least ESCAPE_MAX); drops what it escaped from text and
// returns the bytes written. "\", line feed and tab become "\\", "\n" and
// "\t"; other C0 controls, DEL, C1 controls (as bytes or as UTF-8), the
// line and paragraph separators (U+2028, U+2029), the direction marks and
// controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and every
// byte that is not part of valid UTF-8 become "\xHH", byte by byte. Any
// other UTF-8 is kept as it is.
std::size_t EscapeSome(std::string_view& text, char* out, std::size_t size);

// The length of the valid UTF-8 character that starts text (1 for ASCII),
// setting point to it; 0 when text starts with a byte that is not valid
// UTF-8 there. text must not be empty.
std::size_t DecodeUtf8(std::string_view text, char32_t& point);

// Whether point is a character EscapeSome writes as "\xHH" although it is
// valid: a C0 or C1 control, DEL, a separator or a direction control.
bool IsControlPoint(char32_t point);

// Writes "pmwp: PATH: REASON" and a line feed to fd, with PATH and REASON
// (given whole or in pieces) escaped, in one write(2) unless the line is
// very long.
void WriteErrorLine(int fd, std::string_view path, std::string_view reason);
void WriteErrorLine(int fd, std::string_view path, std::initializer_list<std::string_view> reason);

// Writes fields escaped as the error line escapes them, separated by tabs,
// and a line feed to fd, so that the line is one record whatever the
// fields hold. False when the write failed.
bool WriteRecord(int fd, std::initializer_list<std::string_view> fields);

// Writes "PATH: TEXT" and a line feed to fd, both escaped as the error line
// escapes them. False when the write failed.
bool WriteFinding(int fd, std::string_view path, std::string_view text);
