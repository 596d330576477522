#include "http/router.h"
// scaffold: the real unit replaces this file
