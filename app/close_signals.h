// SIGTERM, SIGINT and SIGHUP (a logout, a shutdown, Ctrl+C in the terminal) close the program
// as the window's close box does, so the shutdown still stops the worker and saves the state.
#pragma once

// Installs the handlers for the three signals. From then on a signal only marks the close;
// one that comes again during the shutdown changes nothing. One ignored at start stays ignored.
void catch_close_signals();

// Whether one of them came. The frame loop asks each frame.
bool close_signal_received();
