#include "service/bridge_error.h"
// scaffold: the real unit replaces this file
