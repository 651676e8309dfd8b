// A small program the instance tests run copies of, whatever its arguments: it
// says it runs with one byte on standard output, then waits until standard input
// closes.

#include <unistd.h>

int main() {
  if (::write(STDOUT_FILENO, "r", 1) != 1) return 1;
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
