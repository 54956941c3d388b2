/* Returns a fixed value that a caller can check for. */
int loader_probe_answer(void) { return 42; }
