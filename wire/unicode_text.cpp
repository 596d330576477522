#include "wire/unicode_text.h"
// scaffold: the real unit replaces this file
