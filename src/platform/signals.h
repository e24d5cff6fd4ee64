// Console signals: the interrupt, quit, hang-up and termination signals that
// end a console run, taken synchronously by one waiting thread.
#pragma once

#include <string>

namespace platform {

// Blocks the console signals in the calling thread and every thread it starts
// afterwards, so only an explicit wait receives them. Call first thing in main.
void BlockConsoleSignals();

// Waits for one of the console signals and returns its number.
int WaitForConsoleSignal();

// "SIGINT (Interrupt)".
std::string SignalName(int sig);

}  // namespace platform
