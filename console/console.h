// The console: the tool's only channels to its user, standard input and
// standard output, or any pair of descriptors that ConsoleInit names.
#pragma once

#include <cstddef>
#include <cstdint>

// A menu selection as typed: 0 to 65535.
using MenuChoice = std::uint16_t;

// The input channel's status. A failed channel stays failed until
// ConsoleClearInput; an ended one for good.
enum ConsoleInput { INPUT_GOOD, INPUT_FAILED, INPUT_ENDED };

// Starts both channels afresh on these descriptors: good status, nothing
// pending. The descriptors stay the caller's.
void ConsoleInit(int inFd, int outFd);

// Writes text (nothing for a null pointer) with every line feed as CR LF, in
// one write(2) where it can, and returns only once it is all handed over. An
// error or a write that takes nothing fails the output channel for good;
// later writes are dropped.
void ConsoleWrite(const char* text);

// Reads one number: an optional sign, then decimal, octal after a "0" or
// hexadecimal after "0x". Stores it in choice on success; on failure (no
// number, over 65535, end of data) leaves choice alone and fails the channel.
void ConsoleReadChoice(MenuChoice& choice);

// Reads one word, up to white space, a NUL byte or the end of the data, into
// buffer as a string. A word of capacity or more characters is consumed and
// refused. On any failure the buffer gets the empty string.
void ConsoleReadWord(char* buffer, std::size_t capacity);

ConsoleInput ConsoleInputStatus();
bool ConsoleOutputFailed();

// Makes a failed input channel good again, unless its data has ended.
void ConsoleClearInput();

// Drops the pending input up to and including the next line feed. Returns
// false, with the channel ended, when the end of the data comes first.
bool ConsoleSkipLine();
