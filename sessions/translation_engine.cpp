#include "sessions/translation_engine.h"
// scaffold: the real unit replaces this file
