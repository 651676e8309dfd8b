#pragma once

// The program entry shared by every process.

#include <functional>

namespace entry {

int main(int argc, char** argv);

// The "--cm" process's window, given by the application shell before main runs;
// its result is the exit status.
void set_cm_runner(std::function<int()> runner);

}  // namespace entry
