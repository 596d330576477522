#include "lang/language_recognizer.h"
// scaffold: the real unit replaces this file
