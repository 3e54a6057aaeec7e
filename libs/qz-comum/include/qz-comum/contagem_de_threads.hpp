#pragma once
// A count of the threads the program starts through iniciar_thread and iniciar_thread_solta.
// Tests on virtual time install one, so that they move time only once every thread the code
// started is waiting on the clock, and free the clock only once those threads have ended.

namespace qz {

class ContagemDeThreads {
 public:
  virtual ~ContagemDeThreads() = default;
  // Called on the starting thread before the new one runs, and by the new one as its last act
  // (after its body and everything the body held are gone).
  virtual void comecou() = 0;
  virtual void acabou() = 0;
};

// Installs a count for the threads started from now on (nullptr: none). A thread reports its
// end to the count it started under.
void instalar_contagem_de_threads(ContagemDeThreads* c);

}  // namespace qz
