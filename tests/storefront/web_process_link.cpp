// The control panel tests' real-program starter, shared with the store integration tests.
#include "app/web_process.cpp"
