#pragma once

// The program entry shared by every process.

namespace entry {

int main(int argc, char** argv);

}  // namespace entry
