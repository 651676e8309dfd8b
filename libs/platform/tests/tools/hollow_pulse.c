/* A libpulse-simple.so.0 with none of the entry points the program takes. */
int pt_hollow_pulse_marker(void) { return 0; }
