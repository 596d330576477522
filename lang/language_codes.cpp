#include "lang/language_codes.h"
// scaffold: the real unit replaces this file
