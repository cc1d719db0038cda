/*
 * Lets the interpreter lock go around engine work and takes it back, parking any thread that the
 * interpreter's exit left behind.
 */
#include "call_ticket.h"

#include <chrono>
#include <thread>

#include "interpreter_exit.h"

namespace selvarin::binding {

CallTicket release_interpreter() { return {PyEval_SaveThread()}; }

void take_interpreter_back(const CallTicket& call) {
  while (left_behind_by_exit()) std::this_thread::sleep_for(std::chrono::hours(1));
  PyEval_RestoreThread(call.released);
}

}  // namespace selvarin::binding
