#include "pmwp/escape.h"

#include <unistd.h>

#include <cerrno>

namespace {

// The length of the valid UTF-8 sequence of two bytes or more that starts
// text, or 0 if there is none (overlong forms, surrogates and code points
// past U+10FFFF are not valid), and the code point it encodes.
std::size_t Sequence(std::string_view text, char32_t& point) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong below
    if (lead == 0xed) high = 0x9f;  // surrogates above
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4;
    if (lead == 0xf0) low = 0x90;   // overlong below
    if (lead == 0xf4) high = 0x8f;  // past U+10FFFF above
  } else {
    return 0;
  }
  if (text.size() < n || byte(1) < low || byte(1) > high) return 0;
  point = lead & (0x7fu >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    point = (point << 6) | (byte(i) & 0x3fu);
  }
  return n;
}

std::size_t Hex(unsigned char byte, char* out) {
  const char* digits = "0123456789abcdef";
  out[0] = '\\';
  out[1] = 'x';
  out[2] = digits[byte >> 4];
  out[3] = digits[byte & 15];
  return 4;
}

// Escapes the character that starts text into out; returns the bytes of
// text it took.
std::size_t EscapeOne(std::string_view text, char* out, std::size_t& written) {
  auto byte = static_cast<unsigned char>(text[0]);
  written = 0;
  if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
    out[written++] = text[0];
    return 1;
  }
  if (byte == '\\' || byte == '\n' || byte == '\t') {
    out[written++] = '\\';
    out[written++] = byte == '\\' ? '\\' : byte == '\n' ? 'n' : 't';
    return 1;
  }
  char32_t point = 0;
  std::size_t n = byte >= 0x80 ? Sequence(text, point) : 0;
  if (n == 0) {
    written = Hex(byte, out);
    return 1;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (IsControlPoint(point)) {
      written += Hex(static_cast<unsigned char>(text[i]), out + written);
    } else {
      out[written++] = text[i];
    }
  }
  return n;
}

}  // namespace

std::size_t DecodeUtf8(std::string_view text, char32_t& point) {
  point = static_cast<unsigned char>(text[0]);
  return point < 0x80 ? 1 : Sequence(text, point);
}

bool IsControlPoint(char32_t point) {
  // Controls, the line and paragraph separators (which end a line for
  // some readers), and the marks and controls that embed, override or
  // isolate a direction: each can change what the rest of the line looks
  // like.
  return point < 0x20 || (point >= 0x7f && point <= 0x9f) || point == 0x061c || point == 0x200e ||
         point == 0x200f || (point >= 0x2028 && point <= 0x202e) ||
         (point >= 0x2066 && point <= 0x2069);
}

std::size_t EscapeSome(std::string_view& text, char* out, std::size_t size) {
  std::size_t used = 0;
  while (!text.empty() && size - used >= ESCAPE_MAX) {
    std::size_t written = 0;
    text.remove_prefix(EscapeOne(text, out + used, written));
    used += written;
  }
  return used;
}

namespace {

// One line of plain and escaped pieces, gathered in a buffer of its own so
// that it goes out in one write(2) unless it is very long, and nothing is
// allocated.
struct Line {
  int fd = -1;
  char text[8192];  // enough for any path SQLite takes, escaped, and a long reason
  std::size_t used = 0;
  bool failed = false;
};

// The whole of what is held, through partial writes and signals.
void Flush(Line& line) {
  for (std::size_t done = 0; done < line.used && !line.failed;) {
    ssize_t n = write(line.fd, line.text + done, line.used - done);
    if (n < 0 && errno == EINTR) continue;
    line.failed = n <= 0;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  line.used = 0;
}

void Plain(Line& line, std::string_view text) {
  if (sizeof line.text - line.used < text.size()) Flush(line);
  line.used += text.copy(line.text + line.used, text.size());
}

void Escaped(Line& line, std::string_view text) {
  while (!text.empty()) {
    if (sizeof line.text - line.used < ESCAPE_MAX) Flush(line);
    line.used += EscapeSome(text, line.text + line.used, sizeof line.text - line.used);
  }
}

}  // namespace

void WriteErrorLine(int fd, std::string_view path, std::initializer_list<std::string_view> reason) {
  // Nothing more can be done if standard error is gone too.
  Line line;
  line.fd = fd;
  Plain(line, "pmwp: ");
  Escaped(line, path);
  Plain(line, ": ");
  for (std::string_view piece : reason)
    Escaped(line, piece);
  Plain(line, "\n");
  Flush(line);
}

void WriteErrorLine(int fd, std::string_view path, std::string_view reason) {
  WriteErrorLine(fd, path, {reason});
}

bool WriteRecord(int fd, std::initializer_list<std::string_view> fields) {
  Line line;
  line.fd = fd;
  const char* separator = "";
  for (std::string_view field : fields) {
    Plain(line, separator);
    Escaped(line, field);
    separator = "\t";
  }
  Plain(line, "\n");
  Flush(line);
  return !line.failed;
}

bool WriteFinding(int fd, std::string_view path, std::string_view text) {
  Line line;
  line.fd = fd;
  Escaped(line, path);
  Plain(line, ": ");
  Escaped(line, text);
  Plain(line, "\n");
  Flush(line);
  return !line.failed;
}
