#include "app/server.h"
#include "app/run_mode.h"
// scaffold: the real unit replaces this file
namespace lumaglot {
void runServer(const Config&) { exitProcess(1); }
}
