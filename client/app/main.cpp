#include "entry.h"

int main(int argc, char** argv) { return entry::main(argc, argv); }
