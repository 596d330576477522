#include "http/request_parser.h"
// scaffold: the real unit replaces this file
