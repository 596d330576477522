#include "http/response.h"
// scaffold: the real unit replaces this file
