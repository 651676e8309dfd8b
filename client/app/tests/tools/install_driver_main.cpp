// Kept apart from the command core's headers, whose namespace is `main`.
int run_install_driver(int argc, char** argv);

int main(int argc, char** argv) { return run_install_driver(argc, argv); }
