#include "console/console.h"

#include <poll.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t BLOCK_SIZE = std::size_t{1} << 17;
// The number reader looks at most two characters past the next one ("0x"
// and a digit) before it consumes anything.
constexpr std::size_t LOOKAHEAD = 2;
constexpr unsigned char CTRL_Z = 26;
constexpr int END = -1;

struct InputChannel {
  int fd;
  ConsoleInput status;
  bool atEnd;  // the system reported the end of the data after what is pending
  std::size_t pos;
  std::size_t len;
  // Input as delivered: carriage returns already dropped, Ctrl+Z kept as
  // the mark of an end of data.
  unsigned char pending[LOOKAHEAD + BLOCK_SIZE];
};

struct OutputChannel {
  int fd;
  bool failed;
};

InputChannel in;
OutputChannel out;

bool IsSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

int DigitValue(int c, unsigned radix) {
  int d = 99;
  if (c >= '0' && c <= '9') d = c - '0';
  if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
  return d < static_cast<int>(radix) ? d : -1;
}

// Waits until fd is ready after EAGAIN, for descriptors inherited in
// non-blocking mode. False when even that fails.
bool WaitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = poll(&p, 1, -1);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// Text mode: a carriage return is never delivered, the byte after it takes
// its place. Returns the new length.
std::size_t DropCarriageReturns(unsigned char* p, std::size_t n) {
  unsigned char* end = p + n;
  auto* cr = static_cast<unsigned char*>(std::memchr(p, '\r', n));
  if (cr == nullptr) return n;
  unsigned char* to = cr;
  for (unsigned char* from = cr + 1; from < end;) {
    auto* next =
        static_cast<unsigned char*>(std::memchr(from, '\r', static_cast<std::size_t>(end - from)));
    unsigned char* stop = next != nullptr ? next : end;
    std::memmove(to, from, static_cast<std::size_t>(stop - from));
    to += stop - from;
    if (next == nullptr) break;
    from = next + 1;
  }
  return static_cast<std::size_t>(to - p);
}

// Reads the next block behind the unconsumed pending bytes. False at the end
// of the data; a read error counts as that end.
bool Fetch() {
  if (in.atEnd) return false;
  std::size_t keep = in.len - in.pos;
  std::memmove(in.pending, in.pending + in.pos, keep);
  in.pos = 0;
  in.len = keep;
  for (;;) {
    ssize_t n = read(in.fd, in.pending + keep, BLOCK_SIZE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(in.fd, POLLIN)) continue;
    if (n <= 0) {
      in.atEnd = true;
      return false;
    }
    in.len = keep + DropCarriageReturns(in.pending + keep, static_cast<std::size_t>(n));
    if (in.len > keep) return true;
  }
}

// The character k places past the next one (k <= LOOKAHEAD), or END;
// consumes nothing, so "putting back" is never needed.
int Peek(std::size_t k) {
  while (in.len - in.pos <= k) {
    if (!Fetch()) return END;
  }
  unsigned char c = in.pending[in.pos + k];
  return c == CTRL_Z ? END : c;
}

// Hands the pending input, block by block, to take, which returns where in
// the block it stopped; then the next block, until take stops short of a
// block's end. Returns the character it stopped at, which stays pending, or
// END: an end of data that is used up, so that a later read goes on after the
// Ctrl+Z or asks the system again.
template <typename Take>
int Scan(Take take) {
  for (;;) {
    if (in.pos == in.len && !Fetch()) {
      in.atEnd = false;
      return END;
    }
    unsigned char* block = in.pending + in.pos;
    unsigned char* stop = take(block, in.pending + in.len);
    in.pos += static_cast<std::size_t>(stop - block);
    if (stop < in.pending + in.len) {
      if (*stop != CTRL_Z) return *stop;
      ++in.pos;
      return END;
    }
  }
}

#ifdef __SSE2__
// Each byte 0xFF where p[i] is white space, else 0.
__m128i Spaces16(const unsigned char* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Tab to carriage return: v - 9 is at most 4, unsigned.
  __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(9));
  return _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(4)), d),
                      _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
}

// Each byte 0xFF where p[i] is at most 32, as is every byte that ends a word.
__m128i Lows16(const unsigned char* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(32)), v);
}
#endif

// Whole blocks are scanned 64 bytes at a time where SSE2 is at hand, then 16
// near the place sought: a gigabyte of blanks or of one word costs little
// more than reading it.
unsigned char* SkipSpace(unsigned char* p, const unsigned char* end) {
#ifdef __SSE2__
  for (; end - p >= 64; p += 64) {
    __m128i all = _mm_and_si128(_mm_and_si128(Spaces16(p), Spaces16(p + 16)),
                                _mm_and_si128(Spaces16(p + 32), Spaces16(p + 48)));
    if (_mm_movemask_epi8(all) != 0xFFFF) break;
  }
  for (; end - p >= 16; p += 16) {
    unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(Spaces16(p))) & 0xFFFF;
    if (other != 0) return p + __builtin_ctz(other);
  }
#endif
  while (p < end && IsSpace(*p))
    ++p;
  return p;
}

bool EndsWord(unsigned char c) {
  return IsSpace(c) || c == 0 || c == CTRL_Z;
}

unsigned char* WordEnd(unsigned char* p, const unsigned char* end) {
#ifdef __SSE2__
  for (; end - p >= 64; p += 64) {
    __m128i any = _mm_or_si128(_mm_or_si128(Lows16(p), Lows16(p + 16)),
                               _mm_or_si128(Lows16(p + 32), Lows16(p + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
  for (; end - p >= 16; p += 16) {
    // A low byte may be an ordinary one (1 to 8, say): look closer.
    for (auto low = static_cast<unsigned>(_mm_movemask_epi8(Lows16(p))); low != 0; low &= low - 1) {
      unsigned char* q = p + __builtin_ctz(low);
      if (EndsWord(*q)) return q;
    }
  }
#endif
  while (p < end && !EndsWord(*p))
    ++p;
  return p;
}

unsigned char* LineEnd(unsigned char* p, const unsigned char* end) {
  auto n = static_cast<std::size_t>(end - p);
  auto* nl = static_cast<unsigned char*>(std::memchr(p, '\n', n));
  if (nl != nullptr) n = static_cast<std::size_t>(nl - p);
  auto* z = static_cast<unsigned char*>(std::memchr(p, CTRL_Z, n));
  return z != nullptr ? z : p + n;
}

// Skips the white space before an item. False, with the channel failed,
// when there can be no item.
bool Prepare() {
  if (in.status != INPUT_GOOD) return false;
  if (Scan(SkipSpace) != END) return true;
  in.status = INPUT_ENDED;
  return false;
}

void WriteAll(const char* p, std::size_t n) {
  while (n > 0 && !out.failed) {
    ssize_t r = write(out.fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(out.fd, POLLOUT)) continue;
    if (r <= 0) {
      out.failed = true;
      return;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

// Copies n bytes of text to `to` with every line feed as CR LF. Returns the
// end of the copy.
char* Translate(const char* text, std::size_t n, char* to) {
  for (const char* end = text + n;;) {
    const auto* nl =
        static_cast<const char*>(std::memchr(text, '\n', static_cast<std::size_t>(end - text)));
    const char* stop = nl != nullptr ? nl : end;
    std::memcpy(to, text, static_cast<std::size_t>(stop - text));
    to += stop - text;
    if (nl == nullptr) return to;
    *to++ = '\r';
    *to++ = '\n';
    text = nl + 1;
  }
}

}  // namespace

void ConsoleInit(int inFd, int outFd) {
  in.fd = inFd;
  in.status = INPUT_GOOD;
  in.atEnd = false;
  in.pos = in.len = 0;
  out.fd = outFd;
  out.failed = false;
}

void ConsoleWrite(const char* text) {
  if (text == nullptr || out.failed || *text == '\0') return;
  std::size_t n = std::strlen(text);
  // Translated, a text is at most twice as long.
  char local[1024];
  char* buf = n <= sizeof local / 2 ? local : static_cast<char*>(std::malloc(2 * n));
  if (buf != nullptr) {
    WriteAll(buf, static_cast<std::size_t>(Translate(text, n, buf) - buf));
    if (buf != local) std::free(buf);
    return;
  }
  // No memory for one write of the whole text: write it in pieces.
  for (std::size_t at = 0; at < n; at += sizeof local / 2) {
    std::size_t piece = std::min(sizeof local / 2, n - at);
    WriteAll(local, static_cast<std::size_t>(Translate(text + at, piece, local) - local));
  }
}

void ConsoleReadChoice(MenuChoice& choice) {
  if (!Prepare()) return;
  int c = Peek(0);
  bool negative = false;
  if (c == '+' || c == '-') {
    if (DigitValue(Peek(1), 10) < 0) {
      in.status = INPUT_FAILED;
      return;
    }
    negative = c == '-';
    ++in.pos;
    c = Peek(0);
  }
  unsigned radix = 10;
  if (c == '0') {
    // A lone "0x" is octal 0 with the "x" left pending.
    int x = Peek(1);
    radix = 8;
    if ((x == 'x' || x == 'X') && DigitValue(Peek(2), 16) >= 0) {
      radix = 16;
      in.pos += 2;
    }
  } else if (DigitValue(c, 10) < 0) {
    in.status = INPUT_FAILED;
    return;
  }

  std::uint32_t value = 0;
  bool overflow = false;
  Scan([&](unsigned char* p, const unsigned char* end) {
    for (int d; p < end && (d = DigitValue(*p, radix)) >= 0; ++p) {
      std::uint64_t next = std::uint64_t{value} * radix + static_cast<unsigned>(d);
      if (next > UINT32_MAX) overflow = true;
      value = static_cast<std::uint32_t>(next);
    }
    return p;
  });
  if (overflow || value > UINT16_MAX) {
    in.status = INPUT_FAILED;
    return;
  }
  choice = static_cast<MenuChoice>(negative ? 0x10000 - value : value);
}

void ConsoleReadWord(char* buffer, std::size_t capacity) {
  if (capacity > 0) buffer[0] = '\0';
  if (!Prepare()) return;
  std::size_t n = 0;
  bool tooLong = false;
  Scan([&](unsigned char* p, const unsigned char* end) {
    unsigned char* stop = WordEnd(p, end);
    auto run = static_cast<std::size_t>(stop - p);
    if (tooLong || n + run >= capacity) {
      tooLong = true;
    } else {
      std::memcpy(buffer + n, p, run);
      n += run;
    }
    return stop;
  });
  if (tooLong || n == 0) {
    // Never hand on part of a name: an over-long word is refused whole.
    if (capacity > 0) buffer[0] = '\0';
    in.status = INPUT_FAILED;
    return;
  }
  buffer[n] = '\0';
}

ConsoleInput ConsoleInputStatus() {
  return in.status;
}

bool ConsoleOutputFailed() {
  return out.failed;
}

void ConsoleClearInput() {
  if (in.status == INPUT_FAILED) in.status = INPUT_GOOD;
}

bool ConsoleSkipLine() {
  if (in.status == INPUT_ENDED) return false;
  if (Scan(LineEnd) == '\n') {
    ++in.pos;
    return true;
  }
  in.status = INPUT_ENDED;
  return false;
}
