// The control panel tests' real-program starter, shared with the store integration tests.
#include "kit/web_process.cpp"
