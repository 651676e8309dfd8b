// Runs the cursor part of the input benchmark on its own.

#include "input_cursor.h"

int main() {
  run_cursor_bench();
  return 0;
}
