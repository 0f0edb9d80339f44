// The three menu commands. Each prompts for its names on the console, makes
// one shell call, writes the outcome and returns, whatever the outcome.
#pragma once

#include <cstddef>

constexpr std::size_t CLASS_NAME_SIZE = 50;   // 49 characters and the NUL
constexpr std::size_t MODULE_NAME_SIZE = 60;  // 59 characters and the NUL

// Asks for a class and creates an object of it, titled with its name, on the desktop.
void CreateObjectCommand();

// Asks for a DLL and a class name and registers the class as implemented by the DLL.
void RegisterClassCommand();

// Asks for a class name and removes the class's registration.
void DeregisterClassCommand();

// Where the commands take their name buffers from: std::malloc, which
// fails by returning null; a test may put a heap that runs out in its place.
extern void* (*CommandHeap)(std::size_t size);
