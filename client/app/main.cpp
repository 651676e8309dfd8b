#include "entry.h"
#include "shell.h"

int main(int argc, char** argv) {
  shell::install();
  return entry::main(argc, argv);
}
