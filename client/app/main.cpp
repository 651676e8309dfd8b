#include "entry.h"
#include "shell.h"

int main(int argc, char** argv) {
  return entry::main(argc, argv, shell::hooks());
}
